// Matching a regular expression against the bytes a line brings, in time
// linear in the bytes: the pattern is compiled to a small program, and the
// bytes are run through it once each, all ways of matching at once (a Pike
// machine), so that no pattern a script or a person gives can make the
// work per byte larger than the program's size.
//
// The patterns are POSIX extended regular expressions over bytes, in the C
// locale: literals, `.`, bracket expressions (ranges, negation, [:alpha:]
// and the other classes, [.c.] and [=c=] of one byte), * + ? {m} {m,}
// {m,n} (at most 255), |, (), ^ and $, \ before a byte that is not a
// letter or digit for that byte, and \w \W \s \S \b \B \< \>.
// Back-references (\1 to \9) need a search of unbounded work and are
// refused. `.` and a negated bracket never match a line feed; `^` matches
// at the start of the data and after CR or LF, `$` before CR or LF and at
// the end of the data once the caller says the data ends there for now.
//
// The match is the leftmost, and of those the longest, as POSIX has it;
// with several patterns, the first pattern's when two give the same text.
// A group's text is that of the first way found, trying alternatives from
// the left and each repeat as often as it goes.
//
// A search is fed the bytes as they come, in any cuts; it holds a match
// until no later byte could give a longer or earlier one, so the result
// never depends on how the bytes were cut. With a window, no match is
// longer than it: a way open since longer ago is given up (it stands for
// every later start that reached the same place, so a match is then
// looked for from the starts that come after).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most instructions a compiled program may have, its repeats spelled
// out: the bound on the work per byte.
constexpr size_t pattern_program_max = 10000;

// The instructions, and the assertions of op_assert.
enum pattern_op : uint8_t {
    op_byte,
    op_set,
    op_any,
    op_split,
    op_jump,
    op_save,
    op_assert,
    op_match
};

enum pattern_assertion : uint8_t {
    at_line_start,
    at_line_end,
    at_word_edge,
    not_at_word_edge,
    at_word_start,
    at_word_end,
};

inline bool pattern_word_byte(int c)
{
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct pattern_inst {
    uint8_t op = 0;
    uint8_t arg8 = 0;  // the byte, the assertion, the group's edge
    uint32_t x = 0;    // a jump's target, a split's first way, a set's index, a match's pattern
    uint32_t y = 0;    // a split's second way
};

struct pattern_program {
    std::vector<pattern_inst> code;
    std::vector<uint64_t> sets;  // four words (256 bits) a bracket expression
    int patterns = 0;
};

// Compiles `patterns` (at least one) into one program that tells which
// matched; `group` (0: none) is the parenthesised group whose text is
// wanted, and each pattern must have that many. False with a one-line
// reason in `error`.
bool pattern_compile(const std::vector<std::string>& patterns, int group, pattern_program& program,
                     std::string& error);

struct pattern_thread {
    uint32_t pc;
    uint64_t start;        // where its match began, in the search's count
    uint64_t group_start;  // the wanted group's edges, no_position when unset
    uint64_t group_end;
};

constexpr uint64_t no_position = ~uint64_t{0};

struct pattern_result {
    uint64_t start = 0;  // in the count the search began with
    uint64_t end = 0;
    int pattern = 0;  // from 0
    uint64_t group_start = no_position;
    uint64_t group_end = no_position;
};

struct pattern_search {
    const pattern_program* program = nullptr;
    uint64_t at = 0;                      // the position of the next byte
    int before = -1;                      // the byte before it, -1 at the start of the data
    uint64_t window = 0;                  // the longest a match may be, 0: no bound
    std::vector<pattern_thread> threads;  // waiting for the byte at `at`
    std::vector<pattern_thread> next;
    std::vector<pattern_thread> stack;
    std::vector<uint32_t> seen;  // per instruction, the round it was last reached
    uint32_t round = 0;
    bool has_best = false;
    pattern_result best;
    bool done = false;  // `best` is final
};

// Begins a search with `program` (kept by reference) at position `at`,
// after byte `before` (-1: the data starts there, `^` matches).
void pattern_search_begin(pattern_search& s, const pattern_program& program, uint64_t at,
                          int before, uint64_t window);

// Feeds bytes until they are all taken, the match is final (s.done), or
// about `budget` steps of work are spent (taken from it); the count of
// bytes taken.
size_t pattern_feed(pattern_search& s, const uint8_t* bytes, size_t n, long long& budget);

// The data ends here for now (the line is quiet): `$` matches at the end,
// and a match that waits is final. True when s.done; the search goes on
// with the next byte otherwise, as though this had not been asked.
bool pattern_data_ends(pattern_search& s, long long& budget);

// Whether nothing can match any more from what was fed: no way is still
// open (a new match may still begin with the next byte).
bool pattern_search_idle(const pattern_search& s);

// The whole search over one run of bytes that ends there (for a window
// looked at at once): true with the match in `result`.
bool pattern_find(const pattern_program& program, const uint8_t* bytes, size_t n, int before,
                  pattern_result& result);
