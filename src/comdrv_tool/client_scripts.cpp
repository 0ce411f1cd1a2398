// The arguments of send, expect and watch, and the answer they share.
#include "comdrv_tool/client_scripts.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "comdrv/table/entry_text.h"
#include "comdrv_tool/client_sessions.h"
#include "comdrv_tool/tool_errors.h"

namespace {

// The escapes of a text to send: \r \n \t \e \xNN \\. With `keep_others`
// (a pattern) any other backslash pair is left as it is, for the regular
// expression, and \\ stays \\; else it is an error. "" in `error` when
// fine.
std::string unescape(const std::string& in, bool keep_others, std::string& error)
{
    // Works byte by byte in one pass, so the result is never longer than the input. Every error
    // returns an empty string, which means callers have to look at `error` before they judge the
    // text.
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // No second character to look at. A pattern passes the backslash on, so the regular
        // expression is what judges it.
        if (i + 1 == in.size()) {
            if (keep_others) {
                out += '\\';
                continue;
            }
            error = "a lone backslash at the end (\\\\ is a backslash)";
            return {};
        }
        char c = in[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case 'x': {
            // Each digit's position is checked before it is read, so \x4 at the end of the text
            // gives lo = -1 and the error, not a read past the end. For \x1b, hi is 1 and lo is
            // 11, which makes byte 27.
            int hi = i + 1 < in.size() ? entry_text::hex_value(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? entry_text::hex_value(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x takes two hex digits, as in \\x03";
                return {};
            }
            // In a pattern the byte goes in bare: \x2e reaches the regular expression as a plain
            // dot, with a dot's meaning.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        // A pattern keeps both backslashes, since a single one would escape whatever follows it
        // there.
        case '\\': out += keep_others ? "\\\\" : "\\"; break;
        default:
            if (!keep_others) {
                error = std::string("unknown escape \\") + c +
                        " (the escapes are \\r \\n \\t \\e \\xNN \\\\)";
                return {};
            }
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Seconds as a person writes them: 10, 2.5, 0 (no limit).
bool parse_seconds(const std::string& text, long long& ms)
{
    // Without a dot `dot` is npos, and substr then takes the whole text.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    // The size limits also keep std::stoll from throwing on overflow. ".5" passes with an empty
    // whole part, while "5." and "." do not.
    if ((whole.empty() && part.empty()) || whole.size() > 6 || part.size() > 3 ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos ||
        (dot != std::string::npos && part.empty()))
        return false;
    // Zeros are added on the right so that the digits count milliseconds: "2.5" has part "5",
    // which becomes "500", and ms is 2 * 1000 + 500 = 2500.
    while (part.size() < 3)
        part += '0';
    ms = (whole.empty() ? 0 : std::stoll(whole)) * 1000 + std::stoll(part);
    return true;
}

int prepare_send(const std::vector<std::string>& words, script_plan& plan)
{
    // words[0] is the verb, so reading starts at 1. The words are sorted first and judged after
    // the loop, so --file is recognised on either side of a TEXT, and the last --file wins.
    std::vector<std::string> rest;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--file") {
            if (i + 1 == words.size())
                return tool_usage("send --file needs a file name");
            plan.file = words[++i];
            plan.from_file = true;
        } else {
            rest.push_back(words[i]);
        }
    }
    if (plan.from_file && !rest.empty())
        return tool_usage("send takes TEXT or --file F, not both");
    if (plan.from_file)
        return 0;
    if (rest.size() != 1)
        return tool_usage("send takes one TEXT (quote it), --file F, or - for standard input");
    // Standard input takes the same way as --file from here on; script_send reads descriptor 0 for
    // the name "-".
    if (rest[0] == "-") {
        plan.file = "-";
        plan.from_file = true;
        return 0;
    }
    std::string error;
    plan.text = unescape(rest[0], false, error);
    if (!error.empty())
        return tool_usage("send: " + error);
    // Tested after `error`, because a failed unescape gives an empty text too and would be
    // reported wrongly.
    if (plan.text.empty())
        return tool_usage("send: no text");
    return 0;
}

// A count within `most`: digits only.
bool parse_count(const std::string& text, long long most, long long& value)
{
    // Nine digits always fit a long long, so std::stoll cannot throw here.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(text);
    // `value` is already written when this is false, so a caller must not go on with it; those
    // here return a usage error.
    return value <= most;
}

int prepare_expect(const std::vector<std::string>& words, script_plan& plan)
{
    // `given` collects the patterns after -e and `rest` the bare words. Only one of the two may be
    // filled, and `given` ends up holding the patterns either way.
    std::vector<std::string> rest, given;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool has_value = i + 1 < words.size();
        long long n = 0;
        if (w == "--timeout") {
            // parse_seconds alone would let 999999.999 through. The limit is seven days: 604800
            // passes and 604801 is refused.
            if (!has_value || !parse_seconds(words[i + 1], plan.timeout_ms) ||
                plan.timeout_ms > 7LL * 24 * 3600 * 1000)
                return tool_usage("expect --timeout takes seconds, as in 10 or 2.5 (0: no limit)");
            ++i;
        } else if (w == "--quiet") {
            if (!has_value || !parse_count(words[i + 1], 3600 * 1000, plan.quiet_ms))
                return tool_usage("expect --quiet takes milliseconds, as in 100 (at most 3600000)");
            ++i;
        } else if (w == "--print") {
            // Goes through `n` because parse_count fills a long long and print_group is an int;
            // the bound of 255 makes the cast lossless.
            if (!has_value || !parse_count(words[i + 1], 255, n))
                return tool_usage(
                    "expect --print takes a group's number, 0 to 255 (0: the whole match)");
            plan.print_group = static_cast<int>(n);
            ++i;
        } else if (w == "-e") {
            if (!has_value)
                return tool_usage("expect -e takes a PATTERN");
            // The next word is taken whatever it looks like, so a pattern that starts with a dash
            // can be given this way.
            given.push_back(words[++i]);
        } else if (w == "--backlog") {
            plan.backlog = true;
        } else if (w == "--through-loss") {
            plan.through_loss = true;
        } else if (w == "--") {
            // Everything after -- is a bare word, even if it is spelled like an option.
            rest.insert(rest.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        } else {
            // A dashed word that matches no option lands here as well. Next to a real pattern it
            // makes two words and is refused below; alone it is the pattern.
            rest.push_back(w);
        }
    }
    if (!given.empty() && !rest.empty())
        return tool_usage("expect takes one PATTERN, or each after -e, not both");
    if (given.empty() && rest.size() != 1)
        return tool_usage("expect takes one PATTERN (quote it), or several, each after -e");
    if (given.empty())
        given = rest;
    if (given.size() > 16)
        return tool_usage("expect takes at most 16 patterns");
    // The limits apply to the text with its escapes done: \r counts as one byte. The order of the
    // command line is kept in plan.patterns.
    for (const std::string& text : given) {
        std::string error;
        std::string pattern = unescape(text, true, error);
        if (!error.empty())
            return tool_usage("expect: " + error);
        if (pattern.empty())
            return tool_usage("expect: an empty pattern");
        // An argument of the command line cannot carry a NUL itself, so it can only come from the
        // escape.
        if (pattern.find('\0') != std::string::npos)
            return tool_usage("expect: a pattern holds a NUL byte (\\x00)");
        if (pattern.size() > 4096)
            return tool_usage("expect: a pattern is longer than 4096 bytes");
        plan.patterns.push_back(pattern);
    }
    return 0;
}

int prepare_watch(const std::vector<std::string>& words, script_plan& plan)
{
    // Ports are compared as text, so "7" and "07" count as two. No port at all is accepted here
    // and leaves plan.ports empty.
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--both")
            plan.both = true;
        else if (words[i] == "--hex")
            plan.hex = true;
        else if (words[i] == "--stamp")
            plan.stamp = true;
        else if (words[i].rfind("--stamp=", 0) == 0) {
            // 8 is the length of "--stamp=". What follows has to be a form that stamp_form_named
            // knows; an empty one is passed to it too.
            if (!stamp_form_named(std::string_view(words[i]).substr(8), plan.stamp_as))
                return tool_usage(std::string("watch --stamp=FORM: FORM is ") + stamp_form_words);
            plan.stamp = true;
        } else if (words[i] == "--backlog")
            plan.backlog = true;
        else if (words[i] == "--prefix")
            plan.prefix = true;
        else if (words[i].empty() || words[i][0] == '-')
            return tool_usage(
                "watch takes ports, --both, --hex, --stamp[=FORM], --backlog and --prefix");
        else if (std::find(plan.ports.begin(), plan.ports.end(), words[i]) != plan.ports.end())
            return tool_usage("watch: port " + control_printable(words[i]) + " is named twice");
        else
            plan.ports.push_back(words[i]);
    }
    return 0;
}

int prepare_attach(const std::vector<std::string>& words, script_plan& plan)
{
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--read-only") {
            plan.read_only = true;
        } else if (words[i] == "--typed") {
            plan.typed = true;
        } else if (words[i] == "--replay") {
            // `i` moves on only when there is a next word; otherwise `n` is null and the usage is
            // shown.
            const std::string* n = i + 1 < words.size() ? &words[++i] : nullptr;
            if (n == nullptr || n->empty() || n->size() > 5 ||
                n->find_first_not_of("0123456789") != std::string::npos)
                return tool_usage("attach --replay takes a count of lines, as in 20");
            // At most five digits get here, so the count is 0 to 99999 and std::stol cannot
            // overflow.
            plan.replay = std::stol(*n);
        } else {
            return tool_usage("attach takes --read-only, --typed and --replay N");
        }
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (plan.read_only && plan.typed)
        return tool_usage("attach: --typed and --read-only go not together");
    return 0;
}

}  // namespace

bool is_script_verb(const std::string& word)
{
    return word == "send" || word == "expect" || word == "watch" || word == "attach";
}

int script_prepare(const std::vector<std::string>& words, script_plan& plan)
{
    // `words` must hold at least the verb; it is read without a check.
    plan.verb = words[0];
    if (plan.verb == "send")
        return prepare_send(words, plan);
    if (plan.verb == "expect")
        return prepare_expect(words, plan);
    if (plan.verb == "attach")
        return prepare_attach(words, plan);
    // Any verb not matched above is taken for watch, so a verb added to is_script_verb needs its
    // own branch here.
    return prepare_watch(words, plan);
}

int script_answer(int fd, const std::string& request, bool line_end)
{
    // Writes the whole request, then reads until the other end closes. `fd` stays open and is the
    // caller's to close.
    size_t at = 0;
    while (at < request.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could
        // end the program before the answer is read.
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the session may have answered already (busy)
        at += static_cast<size_t>(n);
    }
    std::string reply;
    for (;;) {
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // An error ends the reading just as a close does, and what arrived before it is still
        // judged below.
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    if (reply.empty() || reply[0] < '0' || reply[0] > '3') {
        std::fprintf(stderr, "comdrv: the session gave no answer (it ended, or was ended)\n");
        return 2;
    }
    // The first byte is the status and the rest is the message: "0abc" writes abc to standard
    // output and returns 0.
    int status = reply[0] - '0';
    FILE* to = status == 0 ? stdout : stderr;
    // Written by length, so NUL bytes in the answer come through.
    std::fwrite(reply.data() + 1, 1, reply.size() - 1, to);
    if (status == 0 && line_end && reply.size() > 1)
        std::fputc('\n', to);
    return status;
}
