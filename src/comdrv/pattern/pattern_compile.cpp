// The pattern's compiler (pattern_match.h): a parse into a tree, then the
// program, its repeats spelled out, within pattern_program_max.
#include "comdrv/pattern/pattern_match.h"

namespace {

// ---- the parse ----

enum node_kind : uint8_t {
    n_empty,
    n_byte,
    n_set,
    n_any,
    n_assert,
    n_concat,
    n_alt,
    n_group,
    n_repeat
};

// Nodes name their parts by index into the shared vector, so the links stay valid when add makes
// it grow. A part is added before the node that holds it.
struct node {
    node_kind kind = n_empty;
    uint8_t value = 0;            // the byte, the assertion
    uint32_t index = 0;           // the set, the group
    int least = 0, most = 0;      // a repeat's bounds, most -1: no bound
    std::vector<uint32_t> parts;  // the nodes it is made of
};

// Bounds a single count only. Nested repeats multiply, and the limit on the program's size catches
// those.
constexpr int repeat_max = 255;
// Each open group costs several nested calls here and again in emit, so this keeps nested groups
// from using up the stack.
constexpr int depth_max = 200;

// One parser serves one pattern. The nodes and sets it adds to are shared by all patterns of a
// compile, while its position, group count and depth start from zero.
struct parser {
    const std::string& text;
    size_t at = 0;
    std::vector<node>& nodes;
    std::vector<uint64_t>& sets;
    int groups = 0;
    int depth = 0;
    std::string error;

    uint32_t add(node n)
    {
        nodes.push_back(std::move(n));
        return static_cast<uint32_t>(nodes.size() - 1);
    }
    bool more() const { return at < text.size(); }
    char peek() const { return text[at]; }
    // Returns false so that a caller can fail and return in one statement. The first message
    // stays: for a{300} parse_count names the limit, and the general message parse_interval adds
    // afterwards is ignored.
    bool fail(const std::string& why)
    {
        if (error.empty())
            error = why;
        return false;
    }
};

uint32_t new_set(parser& p)
{
    // A set is four 64-bit words, one bit per byte value. The index returned counts sets, not
    // words, hence the factor 4 wherever a set is reached.
    p.sets.insert(p.sets.end(), 4, 0);
    return static_cast<uint32_t>(p.sets.size() / 4 - 1);
}

void set_add(parser& p, uint32_t set, unsigned c)
{
    // For 'a', 97, this is word 1 of the set, bit 33.
    p.sets[set * 4 + c / 64] |= uint64_t{1} << (c % 64);
}

// A class by its name, in the C locale.
bool in_class(const std::string& name, unsigned c, bool& known)
{
    // Depends on the name alone, so a call with any byte tells whether the class exists. Bytes
    // from 0x80 up belong to no class.
    known = true;
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool print = c >= 0x20 && c < 0x7f;
    if (name == "alpha")
        return upper || lower;
    if (name == "digit")
        return digit;
    if (name == "alnum")
        return upper || lower || digit;
    if (name == "upper")
        return upper;
    if (name == "lower")
        return lower;
    if (name == "space")
        return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "punct")
        return print && c != ' ' && !upper && !lower && !digit;
    if (name == "print")
        return print;
    if (name == "graph")
        return print && c != ' ';
    if (name == "cntrl")
        return c < 0x20 || c == 0x7f;
    if (name == "xdigit")
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// One byte of a bracket expression, [.c.] and [=c=] too; -1 when wrong.
int bracket_byte(parser& p)
{
    // Looks at the current byte without a check, so the caller must have made sure that one is
    // left.
    if (p.peek() == '[' && p.at + 1 < p.text.size() &&
        (p.text[p.at + 1] == '.' || p.text[p.at + 1] == '=')) {
        char kind = p.text[p.at + 1];
        // Five bytes in all: in [.-.] the byte meant is at offset 2, and the closing mark and
        // bracket at 3 and 4. A longer name such as [.space.] fails here.
        if (p.at + 4 < p.text.size() && p.text[p.at + 3] == kind && p.text[p.at + 4] == ']') {
            int c = static_cast<unsigned char>(p.text[p.at + 2]);
            p.at += 5;
            return c;
        }
        p.fail(std::string("[") + kind + " " + kind + "] takes one byte here");
        return -1;
    }
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xff would come back as -1 and
    // look like an error.
    return static_cast<unsigned char>(p.text[p.at++]);
}

// Starts just after the opening bracket and leaves the position after the closing one. A backslash
// has no special meaning inside: [\w] takes a backslash or a w.
bool parse_bracket(parser& p, uint32_t& out)
{
    uint32_t set = new_set(p);
    bool negated = p.more() && p.peek() == '^';
    if (negated)
        ++p.at;
    bool first = true;
    for (;;) {
        if (!p.more())
            return p.fail("an unmatched [");
        // A ] in first place, also after ^, is an ordinary byte: []a] takes ] or a. Only a later
        // one closes the set.
        if (p.peek() == ']' && !first) {
            ++p.at;
            break;
        }
        first = false;
        if (p.peek() == '[' && p.at + 1 < p.text.size() && p.text[p.at + 1] == ':') {
            size_t end = p.text.find(":]", p.at + 2);
            if (end == std::string::npos)
                return p.fail("an unmatched [:");
            std::string name = p.text.substr(p.at + 2, end - p.at - 2);
            bool known = false;
            for (unsigned c = 0; c < 256; ++c)
                if (in_class(name, c, known))
                    set_add(p, set, c);
            in_class(name, 0, known);
            if (!known)
                return p.fail("no class [:" + name + ":]");
            p.at = end + 2;
            continue;
        }
        int low = bracket_byte(p);
        if (low < 0)
            return false;
        int high = low;
        // A - just before the closing ] is no range: in [a-] the a is added alone, and the next
        // round takes the - as a byte. In [a-c] low is 97 and high 99, and all three are added.
        if (p.at + 1 < p.text.size() && p.peek() == '-' && p.text[p.at + 1] != ']') {
            ++p.at;
            high = bracket_byte(p);
            if (high < 0)
                return false;
            if (high < low)
                return p.fail("a range that ends before it begins");
        }
        for (int c = low; c <= high; ++c)
            set_add(p, set, static_cast<unsigned>(c));
    }
    if (negated) {
        for (int w = 0; w < 4; ++w)
            p.sets[set * 4 + w] = ~p.sets[set * 4 + w];
        // Turning the bits over has let the newline in; it is taken out again so that [^a] does
        // not run across a line end.
        p.sets[set * 4 + '\n' / 64] &= ~(uint64_t{1} << ('\n' % 64));
    }
    node n;
    n.kind = n_set;
    n.index = set;
    out = p.add(std::move(n));
    return true;
}

uint32_t class_node(parser& p, bool word, bool negated)
{
    uint32_t set = new_set(p);
    for (unsigned c = 0; c < 256; ++c) {
        bool known;
        bool in = word ? pattern_word_byte(static_cast<int>(c)) : in_class("space", c, known);
        // Unlike a negated bracket, \W and \S get the plain complement, with no special case for
        // the newline.
        if (in != negated)
            set_add(p, set, c);
    }
    node n;
    n.kind = n_set;
    n.index = set;
    return p.add(std::move(n));
}

bool parse_escape(parser& p, uint32_t& out)
{
    if (!p.more())
        return p.fail("a backslash at the end");
    char c = p.text[p.at++];
    node n;
    switch (c) {
    case 'w': out = class_node(p, true, false); return true;
    case 'W': out = class_node(p, true, true); return true;
    case 's': out = class_node(p, false, false); return true;
    case 'S': out = class_node(p, false, true); return true;
    case 'b': n.kind = n_assert, n.value = at_word_edge; break;
    case 'B': n.kind = n_assert, n.value = not_at_word_edge; break;
    case '<': n.kind = n_assert, n.value = at_word_start; break;
    case '>': n.kind = n_assert, n.value = at_word_end; break;
    default:
        if (c >= '1' && c <= '9')
            return p.fail(std::string("a back-reference (\\") + c +
                          ") is not taken: it has no bound on its work");
        // A byte that pattern_word_byte counts and that has no meaning above is refused rather
        // than taken as itself. Others stand for themselves, which is how a special character such
        // as * is written literally.
        if (pattern_word_byte(c))
            return p.fail(std::string("\\") + c + " is no escape of a pattern");
        n.kind = n_byte;
        n.value = static_cast<uint8_t>(c);
    }
    out = p.add(std::move(n));
    return true;
}

bool parse_alternatives(parser& p, uint32_t& out);

// Needs at least one byte left, since it takes one unchecked; parse_alternatives sees to that, and
// keeps | for itself, so there is no case for it here.
bool parse_atom(parser& p, uint32_t& out)
{
    char c = p.text[p.at++];
    node n;
    switch (c) {
    case '(': {
        if (++p.depth > depth_max)
            return p.fail("groups nested too deeply");
        // Numbered before the inside is parsed, so groups count by their opening parenthesis: in
        // ((a)b) the outer one is 1 and the inner one 2.
        int index = ++p.groups;
        uint32_t inner;
        if (!parse_alternatives(p, inner))
            return false;
        if (!p.more() || p.peek() != ')')
            return p.fail("an unmatched (");
        ++p.at;
        // Not undone on the failing returns above, as a failure ends the whole parse.
        --p.depth;
        n.kind = n_group;
        n.index = static_cast<uint32_t>(index);
        n.parts.push_back(inner);
        break;
    }
    case ')': return p.fail("an unmatched )");
    case '.': n.kind = n_any; break;
    case '^': n.kind = n_assert, n.value = at_line_start; break;
    case '$': n.kind = n_assert, n.value = at_line_end; break;
    case '[': return parse_bracket(p, out);
    case '\\': return parse_escape(p, out);
    // parse_piece takes the repeats that follow an atom, so one met here stands at the start of a
    // pattern, a group or an alternative. A lone ] or } falls to the default and is an ordinary
    // byte.
    case '*':
    case '+':
    case '?':
    case '{': return p.fail(std::string("nothing to repeat before ") + c);
    default: n.kind = n_byte, n.value = static_cast<uint8_t>(c);
    }
    out = p.add(std::move(n));
    return true;
}

// A bound of {m,n}: digits, at most repeat_max.
bool parse_count(parser& p, int& value)
{
    size_t begin = p.at;
    value = 0;
    while (p.more() && p.peek() >= '0' && p.peek() <= '9') {
        value = value * 10 + (p.peek() - '0');
        // Checked at each digit, so a long row of digits stops early and cannot overflow the int.
        if (value > repeat_max)
            return p.fail("a repeat of more than " + std::to_string(repeat_max));
        ++p.at;
    }
    // False without a message when there was no digit; the caller supplies one.
    return p.at > begin;
}

// Starts after the {. {3} gives 3 and 3, {2,} gives 2 and -1, {2,5} gives 2 and 5; {,5} is
// refused, because the first count needs a digit.
bool parse_interval(parser& p, int& least, int& most)
{
    const char* wrong = "a { that is not {m}, {m,} or {m,n}";
    if (!parse_count(p, least))
        return p.fail(wrong);
    most = least;
    if (p.more() && p.peek() == ',') {
        ++p.at;
        most = -1;
        if (p.more() && p.peek() != '}' && !parse_count(p, most))
            return p.fail(wrong);
    }
    if (!p.more() || p.peek() != '}')
        return p.fail(wrong);
    ++p.at;
    if (most >= 0 && most < least)
        return p.fail("a repeat {m,n} with n less than m");
    return true;
}

bool parse_piece(parser& p, uint32_t& out)
{
    if (!parse_atom(p, out))
        return false;
    // Repeats stack, each wrapping what came before: a+? is an optional a+, not a reluctant one.
    while (p.more()) {
        char c = p.peek();
        int least, most;
        if (c == '*')
            least = 0, most = -1, ++p.at;
        else if (c == '+')
            least = 1, most = -1, ++p.at;
        else if (c == '?')
            least = 0, most = 1, ++p.at;
        else if (c == '{') {
            ++p.at;
            if (!parse_interval(p, least, most))
                return false;
        } else
            break;
        node n;
        n.kind = n_repeat;
        n.least = least;
        n.most = most;
        n.parts.push_back(out);
        out = p.add(std::move(n));
    }
    return true;
}

// Parses up to the end or a ) and leaves that ) unread: parse_atom takes it as the end of its
// group, and pattern_compile reports it as unmatched at the top level.
bool parse_alternatives(parser& p, uint32_t& out)
{
    node alt;
    alt.kind = n_alt;
    for (;;) {
        node seq;
        seq.kind = n_concat;
        while (p.more() && p.peek() != '|' && p.peek() != ')') {
            uint32_t piece;
            if (!parse_piece(p, piece))
                return false;
            seq.parts.push_back(piece);
        }
        // An alternative may have no parts and then matches nothing at all: a| takes an a or the
        // empty string.
        alt.parts.push_back(p.add(std::move(seq)));
        if (!p.more() || p.peek() != '|')
            break;
        ++p.at;
    }
    out = alt.parts.size() == 1 ? alt.parts[0] : p.add(std::move(alt));
    return true;
}

// ---- the program ----

struct emitter {
    const std::vector<node>& nodes;
    pattern_program& program;
    int group;
    bool too_large = false;

    uint32_t here() const { return static_cast<uint32_t>(program.code.size()); }
    uint32_t put(uint8_t op, uint8_t arg8 = 0, uint32_t x = 0, uint32_t y = 0)
    {
        // When full, the index returned lies just past the code, so the patch functions ignore it
        // and callers need no check of their own.
        if (program.code.size() >= pattern_program_max) {
            too_large = true;
            return here();
        }
        pattern_inst i;
        i.op = op;
        i.arg8 = arg8;
        i.x = x;
        i.y = y;
        program.code.push_back(i);
        return here() - 1;
    }
    void patch_y(uint32_t at, uint32_t to)
    {
        if (at < program.code.size())
            program.code[at].y = to;
    }
    void patch_x(uint32_t at, uint32_t to)
    {
        if (at < program.code.size())
            program.code[at].x = to;
    }
};

void emit(emitter& e, uint32_t index, int depth);

// In each split written here x leads into another round and y leaves the repeat.
void emit_repeat(emitter& e, const node& n, int depth)
{
    uint32_t part = n.parts[0];
    // Writes all required copies but the last, which is left for below, where it can serve as the
    // loop's body. a{3,} becomes 0: a, 1: a, 2: a, 3: split 2, 4.
    for (int i = 0; i + 1 < n.least && !e.too_large; ++i)
        emit(e, part, depth);
    if (n.most < 0) {
        if (n.least >= 1) {
            // L: part; split L, out
            uint32_t loop = e.here();
            emit(e, part, depth);
            // here() is read before put appends, so it is the split's own index, and one more is
            // the step after it.
            e.put(op_split, 0, loop, e.here() + 1);
        } else {
            // L: split body, out; body; jump L
            uint32_t split = e.put(op_split);
            // a* becomes 0: split 1, 3, 1: a, 2: jump 0, and goes on at 3. The exit is only known
            // once the body is written, so y is patched last.
            e.patch_x(split, e.here());
            emit(e, part, depth);
            e.put(op_jump, 0, split);
            e.patch_y(split, e.here());
        }
        return;
    }
    if (n.least >= 1)
        emit(e, part, depth);
    // Each optional copy has its own split, and all of them leave to the same end, since skipping
    // one copy skips the rest. a{2,4} becomes a, a, 2: split 3, 6, a, 4: split 5, 6, a. With {0}
    // nothing is written.
    std::vector<uint32_t> splits;
    for (int i = n.least; i < n.most && !e.too_large; ++i) {
        uint32_t split = e.put(op_split);
        e.patch_x(split, e.here());
        splits.push_back(split);
        emit(e, part, depth);
    }
    for (uint32_t s : splits)
        e.patch_y(s, e.here());
}

void emit(emitter& e, uint32_t index, int depth)
{
    // Stops the expansion as soon as the program is full; nested repeats would otherwise go on
    // walking copies that can no longer be stored.
    if (e.too_large)
        return;
    const node& n = e.nodes[index];
    switch (n.kind) {
    case n_empty: break;
    case n_byte: e.put(op_byte, n.value); break;
    case n_set: e.put(op_set, 0, n.index); break;
    case n_any: e.put(op_any); break;
    case n_assert: e.put(op_assert, n.value); break;
    case n_concat:
        for (uint32_t part : n.parts)
            emit(e, part, depth + 1);
        break;
    case n_alt: {
        // split a, next; a; jump out; next: split b, next2; b; jump out; ...
        std::vector<uint32_t> jumps;
        // a|b becomes 0: split 1, 3, 1: a, 2: jump 4, 3: b, and goes on at 4. The last alternative
        // needs neither split nor jump, as it runs on into what follows.
        for (size_t k = 0; k < n.parts.size(); ++k) {
            uint32_t split = 0;
            bool last = k + 1 == n.parts.size();
            if (!last) {
                split = e.put(op_split);
                e.patch_x(split, e.here());
            }
            emit(e, n.parts[k], depth + 1);
            if (!last) {
                jumps.push_back(e.put(op_jump));
                e.patch_y(split, e.here());
            }
        }
        for (uint32_t j : jumps)
            e.patch_x(j, e.here());
        break;
    }
    case n_group:
        // Only the group asked for records its ends; groups count from 1, so 0 records none.
        // Inside a repeat each copy has its own pair of saves, so (a){2} writes them twice.
        if (static_cast<int>(n.index) == e.group)
            e.put(op_save, 0);
        emit(e, n.parts[0], depth + 1);
        if (static_cast<int>(n.index) == e.group)
            e.put(op_save, 1);
        break;
    case n_repeat: emit_repeat(e, n, depth + 1); break;
    }
}

}  // namespace

// Compiles all patterns into one program, and a single bad pattern fails the whole call. An empty
// list succeeds with a program that has no steps.
bool pattern_compile(const std::vector<std::string>& patterns, int group, pattern_program& program,
                     std::string& error)
{
    program = pattern_program{};
    std::vector<node> nodes;
    std::vector<uint32_t> roots;
    for (const std::string& text : patterns) {
        parser p{text, 0, nodes, program.sets, 0, 0, {}};
        uint32_t root;
        bool parsed = parse_alternatives(p, root);
        // A parse that succeeds stops only at the end or at a ), so anything left over is a ) that
        // no group opened.
        if (parsed && p.more())
            parsed = p.fail("an unmatched )");
        if (!parsed) {
            error = p.error;
            return false;
        }
        // The groups are counted for each pattern on its own, so every pattern must have the group
        // asked for.
        if (group > p.groups) {
            error = "it has " + std::to_string(p.groups) + " group" + (p.groups == 1 ? "" : "s") +
                    ", not " + std::to_string(group);
            return false;
        }
        roots.push_back(root);
    }
    // split p1, next; p1; match 0; next: split p2, next2; p2; match 1; ...
    emitter e{nodes, program, group, false};
    for (size_t k = 0; k < roots.size(); ++k) {
        uint32_t split = 0;
        bool last = k + 1 == roots.size();
        if (!last) {
            split = e.put(op_split);
            e.patch_x(split, e.here());
        }
        emit(e, roots[k], 0);
        // Carries the pattern's place in the list, which tells the patterns apart. For a and b: 0:
        // split 1, 3, 1: a, 2: match 0, 3: b, 4: match 1.
        e.put(op_match, 0, static_cast<uint32_t>(k));
        if (!last)
            e.patch_y(split, e.here());
    }
    // Looked at once, after everything is emitted. By then steps are missing and jumps may lack
    // their targets, so the partial program is thrown away.
    if (e.too_large) {
        error = "too large: more than " + std::to_string(pattern_program_max) +
                " steps once its repeats are spelled out";
        program = pattern_program{};
        return false;
    }
    program.patterns = static_cast<int>(patterns.size());
    return true;
}
