// libFuzzer target for the text and hex forms of the line's record, which
// a far end feeds with anything it likes. The input is a script: a form,
// then blocks, each a direction, a step of the clock and bytes. The record
// the blocks make whole is the reference; the same bytes cut at points the
// input chooses (each piece with its block's time) must make the same
// record, byte for byte. A text record's lines each begin with a stamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comdrv/record/line_log_format.h"
#include "fuzz_reader.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct piece {
    line_direction direction;
    std::string bytes;
    long long ms;
    std::vector<size_t> cuts;  // lengths of the pieces it is cut into
};

constexpr long long t0 = 1797835862137LL;

std::string record(log_format form, const std::vector<piece>& pieces, bool cut)
{
    log_form_state s;
    s.form = form;
    std::string out;
    // As the tap hands them on: never an empty block.
    auto form_bytes = [&](line_direction d, const uint8_t* bytes, size_t n, long long ms) {
        if (n > 0)
            log_form_bytes(s, out, d, bytes, n, ms);
    };
    for (const piece& p : pieces) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(p.bytes.data());
        if (!cut) {
            form_bytes(p.direction, bytes, p.bytes.size(), p.ms);
            continue;
        }
        size_t at = 0;
        for (size_t length : p.cuts) {
            size_t n = std::min(length, p.bytes.size() - at);
            form_bytes(p.direction, bytes + at, n, p.ms);
            at += n;
        }
        if (at < p.bytes.size())
            form_bytes(p.direction, bytes + at, p.bytes.size() - at, p.ms);
    }
    log_form_end_line(s, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setenv("TZ", "UTC", 1);
    reader in{data, size};
    log_format form = in.next() & 1 ? log_format::hex : log_format::text;
    std::vector<piece> pieces;
    long long ms = t0;
    while (in.more() && pieces.size() < 64) {
        uint8_t head = in.next();
        piece p;
        p.direction = head & 1 ? line_direction::sent : line_direction::received;
        // Most steps stay within a line's pause; some go past it.
        ms += (head >> 1 & 7) == 7 ? 1500 : (head >> 1 & 7) * 100;
        p.ms = ms;
        size_t length = in.next();
        for (size_t i = 0; i < length && in.more(); ++i)
            p.bytes += static_cast<char>(in.next());
        for (size_t cut = in.next() & 7; cut > 0; --cut)
            p.cuts.push_back(in.next() % 32);
        pieces.push_back(p);
    }
    std::string whole = record(form, pieces, false);
    std::string cut = record(form, pieces, true);
    check(whole == cut);
    // Every line is "STAMP M ...": nothing a far end sends makes another.
    for (size_t at = 0; at < whole.size();) {
        size_t end = whole.find('\n', at);
        check(end != std::string::npos);
        check(end - at >= 26 && whole[at + 4] == '-' && whole[at + 23] == ' ' &&
              whole[at + 25] == ' ');
        at = end + 1;
    }
    return 0;
}
