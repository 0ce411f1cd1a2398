/*
 * Feeds terminal bytes to the key decoder and compares the key bytes it queues. An ordinary key
 * comes out as one byte, an extended one as 0 followed by a scan code. The decoder is a set of
 * free functions with no handle, so its state is shared by the whole program and each test resets
 * it first. Time is an argument in milliseconds, which lets the tests place bytes on either side
 * of the escape wait without sleeping. The table cases run through decode_split; the other tests
 * call feed, settle and pop themselves to check timing, erase characters, the bytes of unknown
 * sequences and a full queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/key_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// Passed to key_decoder_reset as the terminal's erase character. While it is set, an incoming 0x7F
// comes out as 0x08.
constexpr uint8_t del = 0x7F;
// Stands after a 0 where a scan code would, for a sequence that matches no PC key.
constexpr uint8_t unk = key_scan_unknown;

// The argument is built from a C string, so it would stop at a NUL. Inputs that hold a 0 byte are
// written as brace lists instead.
bytes b(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

// Empties the queue, which also leaves it ready for the next feed in a test that does not reset in
// between.
bytes pop_all()
{
    bytes out;
    // The end is a negative value, not zero: 0 is itself a key byte, the first half of an extended
    // key.
    for (int k = key_decoder_pop(); k >= 0; k = key_decoder_pop())
        out.push_back(static_cast<uint8_t>(k));
    return out;
}

// Feeds `in` in pieces starting at the given offsets, all at one moment,
// then lets any pending ESC settle.
bytes decode_split(const bytes& in, const std::vector<size_t>& cuts)
{
    key_decoder_reset(del);
    size_t from = 0;
    // There is one piece more than there are cuts, the last running to the end of the input. With
    // no cuts the loop runs once and feeds everything; with the cut {1} a three-byte input goes in
    // as one byte and then two.
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t to = i < cuts.size() ? cuts[i] : in.size();
        // The same time is given for all pieces, so a split alone can never look like a pause that
        // ends a sequence.
        key_decoder_feed(in.data() + from, to - from, 1000);
        from = to;
    }
    // Exactly the wait after the last feed is already enough to end what is pending. Without this
    // call a closing ESC or a half sequence would not be among the popped keys.
    key_decoder_settle(1000 + key_escape_wait_ms);
    return pop_all();
}

// One input and the key bytes it must give. In keys, {0, 59} is a single key, F1, while {0x1B,
// 'x'} is two.
struct key_case {
    const char* what;
    bytes in;
    bytes keys;
};

// In the xterm forms the number after the semicolon is 1 plus a sum of bits: Shift 1, Alt 2, Ctrl
// 4, Meta 8. So ;8 is 7, all of the first three, and gives Alt-F1 (104); ;6 is 5, Shift and Ctrl,
// and gives Ctrl-F1 (94); ;4 is 3, Shift and Alt, and on F5 gives Alt-F5 (108). With ;17 the sum
// is 16, a bit outside these, and the key is unknown. A new row needs no code: the test below runs
// it with its splits.
const std::vector<key_case> key_cases = {
    // xterm, VTE, tmux, screen
    {"F1-F4 SS3", b("\eOP\eOQ\eOR\eOS"), {0, 59, 0, 60, 0, 61, 0, 62}},
    {"F5-F12",
     b("\e[15~\e[17~\e[18~\e[19~\e[20~\e[21~\e[23~\e[24~"),
     {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68, 0, 133, 0, 134}},
    {"F1-F5 VT220", b("\e[11~\e[12~\e[13~\e[14~\e[15~"), {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
    {"F1-F5 Linux console", b("\e[[A\e[[B\e[[C\e[[D\e[[E"), {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
    {"arrows CSI", b("\e[A\e[B\e[C\e[D"), {0, 72, 0, 80, 0, 77, 0, 75}},
    {"arrows SS3", b("\eOA\eOB\eOC\eOD"), {0, 72, 0, 80, 0, 77, 0, 75}},
    {"Home End CSI", b("\e[H\e[F"), {0, 71, 0, 79}},
    {"Home End SS3", b("\eOH\eOF"), {0, 71, 0, 79}},
    {"Home End VT220", b("\e[1~\e[4~"), {0, 71, 0, 79}},
    {"Home End rxvt", b("\e[7~\e[8~"), {0, 71, 0, 79}},
    {"Insert Delete PgUp PgDn", b("\e[2~\e[3~\e[5~\e[6~"), {0, 82, 0, 83, 0, 73, 0, 81}},
    // modified keys read as the PC's keys for them
    {"Shift-F1 CSI", b("\e[1;2P"), {0, 84}},
    {"Shift-F1 old xterm, Konsole", b("\eO2P"), {0, 84}},
    {"Shift-F1 older VTE", b("\eO1;2P"), {0, 84}},
    {"Shift-F4 CSI", b("\e[1;2S"), {0, 87}},
    {"Ctrl-F1", b("\e[1;5P"), {0, 94}},
    {"Alt-F1", b("\e[1;3P"), {0, 104}},
    {"Meta-F1 reads as Alt", b("\e[1;9P"), {0, 104}},
    {"Shift-F5", b("\e[15;2~"), {0, 88}},
    {"Shift-F10", b("\e[21;2~"), {0, 93}},
    {"Ctrl-F5", b("\e[15;5~"), {0, 98}},
    {"Ctrl-F10", b("\e[21;5~"), {0, 103}},
    {"Alt-F10", b("\e[21;3~"), {0, 113}},
    {"Shift-F11 Shift-F12", b("\e[23;2~\e[24;2~"), {0, 135, 0, 136}},
    {"Ctrl-F11 Ctrl-F12", b("\e[23;5~\e[24;5~"), {0, 137, 0, 138}},
    {"Alt-F11 Alt-F12", b("\e[23;3~\e[24;3~"), {0, 139, 0, 140}},
    {"Alt before Ctrl before Shift", b("\e[1;8P\e[1;6P\e[15;4~"), {0, 104, 0, 94, 0, 108}},
    {"Ctrl-Home Ctrl-End", b("\e[1;5H\e[1;5F"), {0, 119, 0, 117}},
    {"Ctrl-Home Ctrl-End VT220", b("\e[1;5~\e[4;5~"), {0, 119, 0, 117}},
    {"Ctrl-Left Ctrl-Right", b("\e[1;5D\e[1;5C"), {0, 115, 0, 116}},
    {"Ctrl-PgUp Ctrl-PgDn", b("\e[5;5~\e[6;5~"), {0, 132, 0, 118}},
    {"Ctrl-Up Ctrl-Down", b("\e[1;5A\e[1;5B"), {0, 141, 0, 145}},
    {"Ctrl-Insert Ctrl-Delete", b("\e[2;5~\e[3;5~"), {0, 146, 0, 147}},
    {"Alt-Home Alt-End Alt-PgUp Alt-PgDn",
     b("\e[1;3H\e[1;3F\e[5;3~\e[6;3~"),
     {0, 151, 0, 159, 0, 153, 0, 161}},
    {"Alt arrows", b("\e[1;3A\e[1;3B\e[1;3D\e[1;3C"), {0, 152, 0, 160, 0, 155, 0, 157}},
    {"Alt-Insert Alt-Delete", b("\e[2;3~\e[3;3~"), {0, 162, 0, 163}},
    {"Ctrl-Alt-End is Alt-End", b("\e[1;7F"), {0, 159}},
    {"old xterm Ctrl-Up", b("\e[5A\eO5A"), {0, 141, 0, 141}},
    {"Shift leaves cursor keys", b("\e[1;2A\e[1;2H\e[5;2~\e[3;2~"), {0, 72, 0, 71, 0, 73, 0, 83}},
    {"Super names no PC key", b("\e[1;17P\e[15;18~\e[1;17A"), {0, unk, 0, unk, 0, unk}},
    {"modifier on a key the PC lacks", b("\e[99;5~\e[1;5E"), {0, unk, 0, unk}},
    {"rxvt Shift-F1, same as F11", b("\e[23~"), {0, 133}},
    {"rxvt Shift-F3..F10",
     b("\e[25~\e[26~\e[28~\e[29~\e[31~\e[32~\e[33~\e[34~"),
     {0, 86, 0, 87, 0, 88, 0, 89, 0, 90, 0, 91, 0, 92, 0, 93}},
    {"rxvt Ctrl-F1", b("\e[11^"), {0, 94}},
    {"rxvt Shift-F1 marked", b("\e[11$"), {0, 84}},
    {"rxvt Ctrl-Shift-F10", b("\e[21@"), {0, 103}},
    {"rxvt Ctrl-Shift-F3", b("\e[25^"), {0, 96}},
    {"rxvt Shift-F11", b("\e[23$"), {0, 135}},
    {"rxvt Ctrl-Home Ctrl-End", b("\e[7^\e[8^"), {0, 119, 0, 117}},
    {"rxvt Ctrl-PgUp", b("\e[5^"), {0, 132}},
    {"rxvt Ctrl-Up Ctrl-Left", b("\eOa\eOd"), {0, 141, 0, 115}},
    {"rxvt Shift-Down", b("\e[b"), {0, 80}},
    {"Shift-Tab", b("\e[Z"), {0, 15}},
    // sequences naming no PC key
    {"unknown tilde code", b("\e[99~x"), {0, unk, 'x'}},
    {"private CSI", b("\e[?1;2cx"), {0, unk, 'x'}},
    {"CSI with intermediate", b("\e[1 qx"), {0, unk, 'x'}},
    {"keypad 5", b("\e[E\eOE"), {0, unk, 0, unk}},
    {"Linux console unknown", b("\e[[Z"), {0, unk}},
    {"bracketed paste", b("\e[200~hi\r\e[201~"), {0, unk, 'h', 'i', '\r', 0, unk}},
    // ESC and then a key are two keys
    {"Alt-x", b("\ex"), {0x1B, 'x'}},
    {"ESC then editor commands", b("\ei\e:"), {0x1B, 'i', 0x1B, ':'}},
    {"Alt-P is no string", b("\ePab"), {0x1B, 'P', 'a', 'b'}},
    {"Alt-Backspace", {0x1B, del}, {0x1B, 0x08}},
    {"Alt-Ctrl-A", {0x1B, 0x01}, {0x1B, 0x01}},
    {"Alt-[ settles", b("\e["), {0x1B, '['}},
    {"Alt-O settles", b("\eO"), {0x1B, 'O'}},
    {"ESC O then CR", b("\eO\r"), {0x1B, 'O', '\r'}},
    {"ESC [ then ESC", b("\e[\e"), {0x1B, '[', 0x1B}},
    // ESC
    {"lone ESC settles", {0x1B}, {0x1B}},
    {"ESC ESC", {0x1B, 0x1B}, {0x1B, 0x1B}},
    {"ESC then arrow", b("\e\e[A"), {0x1B, 0, 72}},
    {"ESC then multi-byte char", {0x1B, 0xC3, 0xA9}, {0x1B, 0xC3, 0xA9}},
    {"cut short settles", b("\e[1"), {0, unk}},
    {"cut short by CR", b("\e[1\r"), {0, unk, '\r'}},
    {"cut short by ESC", b("\e[1\e[B"), {0, unk, 0, 80}},
    {"ESC O then NUL", {0x1B, 'O', 0}, {0x1B, 'O', 0, 3}},
    {"CSI cut short by NUL", {0x1B, '[', '1', 0}, {0, unk, 0, 3}},
    // ordinary bytes
    {"erase reads as BS", {'a', del, 'b'}, {'a', 0x08, 'b'}},
    {"BS stays BS", {0x08}, {0x08}},
    {"control keys", {0x03, 0x13, 0x1A, 0x0D, 0x09}, {0x03, 0x13, 0x1A, 0x0D, 0x09}},
    {"high bytes", {0x80, 0x9B, 0xC3, 0xA9, 0xFF}, {0x80, 0x9B, 0xC3, 0xA9, 0xFF}},
    {"Ctrl-@", {'a', 0, 'b'}, {'a', 0, 3, 'b'}},
};

// How a read happens to divide the bytes must not change the keys. Each case is decoded whole, one
// byte at a time, and in two pieces for each inner offset, always against the same expected keys.
TEST(key_decoder, decodes_whole_byte_by_byte_and_split_anywhere)
{
    for (const key_case& c : key_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_split(c.in, {}), c.keys);
        // Cuts at 1 up to size - 1 make pieces of one byte. A one-byte input gets no cuts, so it
        // is simply decoded whole again.
        std::vector<size_t> every;
        for (size_t i = 1; i < c.in.size(); i++)
            every.push_back(i);
        EXPECT_EQ(decode_split(c.in, every), c.keys);
        for (size_t i = 1; i < c.in.size(); i++)
            EXPECT_EQ(decode_split(c.in, {i}), c.keys) << "split at " << i;
    }
}

// The input is ESC [, forty '1' and 'A', 43 bytes. The first 32, ESC [ and thirty '1', become one
// unknown key; the other ten '1' and the 'A' are plain keys. The 'A' must not complete the
// sequence as an arrow.
TEST(key_decoder, overlong_sequence_ends_and_what_follows_is_ordinary)
{
    bytes in = b("\e[");
    in.insert(in.end(), 40, '1');
    in.push_back('A');
    bytes keys = {0, unk};
    keys.insert(keys.end(), 40 - 30, '1');  // the sequence ends at 32 bytes
    keys.push_back('A');
    EXPECT_EQ(decode_split(in, {}), keys);
}

// Follows one ESC through its wait: no key is offered while it could still start a sequence, and
// settle returns the milliseconds left, or -1 when nothing is pending.
TEST(key_decoder, lone_esc_waits_then_is_the_esc_key)
{
    key_decoder_reset(del);
    EXPECT_EQ(key_decoder_settle(0), -1);
    // The vector made by b lives until the end of this statement, so the test relies on feed
    // having taken the byte in by then.
    key_decoder_feed(b("\e").data(), 1, 100);
    EXPECT_EQ(key_decoder_has_key(), 0);
    // The ESC came at 100, so at 110 ten milliseconds of its wait are used up.
    EXPECT_EQ(key_decoder_settle(110), key_escape_wait_ms - 10);
    EXPECT_EQ(key_decoder_has_key(), 0);
    EXPECT_EQ(key_decoder_settle(100 + key_escape_wait_ms), -1);
    EXPECT_EQ(pop_all(), bytes{0x1B});
}

// The wait is also applied by feed, from the times it is given, so a caller that reads late and
// has not called settle still gets the right keys.
TEST(key_decoder, byte_after_the_wait_follows_an_esc_key_even_unsettled)
{
    key_decoder_reset(del);
    key_decoder_feed(b("\e").data(), 1, 0);
    // A gap equal to the wait already separates them: ESC, '[' and 'A' are three keys.
    key_decoder_feed(b("[A").data(), 2, key_escape_wait_ms);
    EXPECT_EQ(pop_all(), (bytes{0x1B, '[', 'A'}));

    key_decoder_feed(b("\e").data(), 1, 1000);
    // One millisecond less and the same bytes are the up arrow, 0 and 72.
    key_decoder_feed(b("[A").data(), 2, 1000 + key_escape_wait_ms - 1);
    EXPECT_EQ(pop_all(), (bytes{0, 72}));
}

// The wait counts from the latest byte, not from the ESC. The bytes come at 0, 40 and 80; at 60
// the '1' is 20 old, so the wait less 20 remains. The figures need key_escape_wait_ms to be more
// than 40, or the sequence would end between its bytes.
TEST(key_decoder, sequence_wait_restarts_with_each_byte)
{
    key_decoder_reset(del);
    key_decoder_feed(b("\e[").data(), 2, 0);
    key_decoder_feed(b("1").data(), 1, 40);
    EXPECT_EQ(key_decoder_settle(60), key_escape_wait_ms - 20);
    key_decoder_feed(b("~").data(), 1, 80);
    EXPECT_EQ(pop_all(), (bytes{0, 71}));
}

// The change to 0x08 belongs to the erase character given at reset, not to 0x7F as such: with
// another erase character 0x7F passes through unchanged.
TEST(key_decoder, other_erase_characters)
{
    key_decoder_reset(0x08);
    key_decoder_feed(bytes{0x08, del}.data(), 2, 0);
    EXPECT_EQ(pop_all(), (bytes{0x08, del}));

    key_decoder_reset(0);  // erase disabled: NUL is still Ctrl-@
    // Here 0 means that there is no erase character. Were it compared with the input like any
    // other, the NUL would come out as 0x08 instead of the pair 0, 3.
    key_decoder_feed(bytes{0, del}.data(), 2, 0);
    EXPECT_EQ(pop_all(), (bytes{0, 3, del}));
}

// Gives the reference result for decode_filling: the queue is emptied after each 100 bytes, so it
// stays far from full.
bytes decode_drained(const bytes& in)
{
    key_decoder_reset(del);
    bytes out;
    for (size_t i = 0; i < in.size(); i += 100) {
        // The time stays 0 throughout, so a sequence that straddles two pieces is still joined.
        key_decoder_feed(in.data() + i, std::min<size_t>(100, in.size() - i), 0);
        bytes part = pop_all();
        out.insert(out.end(), part.begin(), part.end());
    }
    key_decoder_settle(key_escape_wait_ms);
    bytes part = pop_all();
    out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Feeds exactly room() bytes at a time and empties the queue only once
// room() reaches zero.
bytes decode_filling(const bytes& in, int* fills)
{
    key_decoder_reset(del);
    bytes out;
    size_t fed = 0;
    *fills = 0;
    while (fed < in.size()) {
        // The last piece may be smaller than the room, which keeps the read inside the input.
        size_t n = std::min(key_decoder_room(), in.size() - fed);
        key_decoder_feed(in.data() + fed, n, 0);
        fed += n;
        // Emptying the queue here also keeps the loop moving: with no room n would be 0 and fed
        // would stand still.
        if (key_decoder_room() == 0) {
            ++*fills;
            bytes part = pop_all();
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    key_decoder_settle(key_escape_wait_ms);
    bytes part = pop_all();
    out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Each key_scan_unknown taken gives the bytes of its own sequence as the
// terminal sent them: answers to a host's queries, a key no PC has, a
// sequence cut short by a pause or by a byte that cannot belong to it.
TEST(key_decoder, a_sequence_that_names_no_key_keeps_its_bytes)
{
    // In the expected keys "\xff" stands for a key the decoder could name, here the up arrow. No
    // input holds that byte, so the mark cannot be mistaken for a typed one.
    struct {
        const char* what;
        std::string in;
        std::vector<std::string> keys;  // each key: its byte, or its sequence as "\0" + bytes
    } cases[] = {
        {"cursor position report", "\e[24;80R", {std::string("\0", 1) + "\e[24;80R"}},
        {"device attributes", "\e[?1;2c", {std::string("\0", 1) + "\e[?1;2c"}},
        {"secondary attributes", "\e[>0;276;0c", {std::string("\0", 1) + "\e[>0;276;0c"}},
        {"bracketed paste around text",
         "\e[200~hi\e[201~",
         {std::string("\0", 1) + "\e[200~", "h", "i", std::string("\0", 1) + "\e[201~"}},
        {"cut short by a pause", "\e[12", {std::string("\0", 1) + "\e[12"}},
        {"cut short by a byte", "\e[12\x01x", {std::string("\0", 1) + "\e[12", "\x01", "x"}},
        {"between keys",
         "a\e[6;1Rb\e[Ac",
         {"a", std::string("\0", 1) + "\e[6;1R", "b", "\xff", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        key_decoder_reset(del);
        key_decoder_feed(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), 1000);
        key_decoder_settle(1000 + key_escape_wait_ms);
        std::vector<std::string> got;
        for (int k = key_decoder_pop(); k >= 0; k = key_decoder_pop()) {
            // Each turn takes one whole key: a nonzero byte is complete, and a 0 calls for a
            // second pop to get its scan code.
            if (k != 0) {
                got.emplace_back(1, static_cast<char>(k));
                continue;
            }
            int scan = key_decoder_pop();
            if (scan != unk) {
                got.emplace_back(1, static_cast<char>(0xFF));  // a named key
                continue;
            }
            const uint8_t* seq = nullptr;
            // Asked right after the scan code is popped and before the next pop, since the answer
            // belongs to the key just taken. In the paste case two unknown keys are queued and
            // each must give its own bytes.
            size_t n = key_decoder_unnamed(&seq);
            // The length 1 is needed: without it the string would end at the NUL and be empty.
            got.push_back(std::string("\0", 1) +
                          std::string(reinterpret_cast<const char*>(seq), n));
        }
        EXPECT_EQ(got, c.keys);
    }
}

// Adds whole patterns, so the result can run past size: a seven-byte pattern asked for 20000 gives
// 2858 copies, 20006 bytes. An empty pattern would loop for ever if head is shorter than size.
bytes repeat(const bytes& head, const bytes& pattern, size_t size)
{
    bytes in = head;
    while (in.size() < size)
        in.insert(in.end(), pattern.begin(), pattern.end());
    return in;
}

// NUL yields two key bytes, the most a byte can; one that breaks a pending
// sequence adds the sequence's two.
TEST(key_decoder, feeding_room_bytes_never_loses_keys)
{
    key_decoder_reset(del);
    // An empty queue promises 4096 bytes, because that many NULs would make 8192 key bytes.
    EXPECT_EQ(key_decoder_room(), 8192u / 2);
    const std::vector<bytes> inputs = {
        repeat({}, {0}, 20000),
        repeat(b("\e["), {0}, 20000),
        repeat(b("\eO1"), {0}, 20000),
        repeat(b("\e"), {0}, 20000),
        repeat({}, {0, 0, 0x1B, '[', 0, 0x1B, 0x1B, 0, 0x1B, 'x', 0, 0x1B, 'O', 0, 0x1B}, 20000),
        repeat({}, b("\e[?1;2c"), 20000),
        repeat({}, b("\e[1234;5678;9R"), 20000),
    };
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(i);
        int fills = 0;
        // Both results come from the same decoder, so this comparison finds lost or altered keys
        // at a full queue, not wrong decoding; the table above covers that.
        bytes expected = decode_drained(inputs[i]);
        EXPECT_EQ(decode_filling(inputs[i], &fills), expected);
        // Shows that the queue really ran full, more than once. For the repeated "\e[?1;2c" the
        // key bytes alone would not do it: 2858 sequences make 5716, less than 8192. To pass,
        // room() must therefore reckon with more than the free key bytes.
        EXPECT_GE(fills, 2);
    }
}

}  // namespace
