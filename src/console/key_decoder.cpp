// Terminal key sequences to PC key bytes. The tables cover what xterm and
// its family (VTE, tmux, screen), the Linux console and rxvt send, in both
// cursor-key modes, so no terminfo is needed and TERM may be unset. A key
// sent with a modifier reads as the PC's key for it (Shift-F1 is not F1).
#include "console/key_decoder.h"

#include "pc/chars.h"
#include "pc/scan_codes.h"

namespace {

constexpr size_t queue_size = 8192;
// Longer than any key sequence a terminal sends; a longer one is broken
// and is ended here so that it cannot swallow what follows.
constexpr size_t seq_max = 32;
// What a pending sequence may still put out when it ends (an extended key).
constexpr size_t pending_allowance = 2;

uint8_t queue[queue_size];
size_t queue_head;
size_t queue_count;

uint8_t seq[seq_max];
size_t seq_len;
long long seq_last_ms;

uint8_t erase_char;

// The bytes of each sequence that named no PC key, in the order of their
// key_scan_unknown in the queue: a length, then the bytes. When its key
// is taken, a sequence moves to `taken`, for a keyboard that sends such
// sequences on as typed (keys=vt).
constexpr size_t unnamed_size = 8192;
uint8_t unnamed[unnamed_size];
size_t unnamed_head;
size_t unnamed_count;
uint8_t taken[seq_max];
size_t taken_len;
bool popped_zero;  // the last key byte taken began an extended key

size_t unnamed_free()
{
    return unnamed_size - unnamed_count;
}

size_t queue_free()
{
    return queue_size - queue_count;
}

void put_byte(uint8_t b)
{
    queue[(queue_head + queue_count) % queue_size] = b;
    queue_count++;
}

// Bytes beyond the room promised by key_decoder_room() are dropped, a
// whole key at a time, so the queue never holds half an extended key.
void emit_key(uint8_t b)
{
    if (queue_free() >= 1)
        put_byte(b);
}

void emit_extended(uint8_t scan)
{
    if (queue_free() >= 2) {
        put_byte(0);
        put_byte(scan);
    }
}

// xterm's modifier parameter is 1 plus these bits; rxvt marks Shift with
// a final '$', Ctrl with '^' and both with '@'.
constexpr unsigned mod_shift = 1;
constexpr unsigned mod_alt = 2;
constexpr unsigned mod_ctrl = 4;
constexpr unsigned mod_meta = 8;  // Alt, on a PC keyboard
constexpr unsigned mod_none = 0;

unsigned modifier_bits(int param)
{
    return param <= 1 ? mod_none : static_cast<unsigned>(param - 1);
}

// The PC key for `plain` held with the modifiers, or key_scan_unknown when
// the PC has no such key (a modifier it lacks, such as Super).
uint8_t modified(uint8_t plain, unsigned bits)
{
    if (plain == key_scan_unknown || bits == mod_none)
        return plain;
    if (bits & ~(mod_shift | mod_alt | mod_ctrl | mod_meta))
        return key_scan_unknown;
    key_modifier mod = key_shift;
    if (bits & (mod_alt | mod_meta))
        mod = key_alt;
    else if (bits & mod_ctrl)
        mod = key_ctrl;
    if (plain >= KEY_F1 && plain <= KEY_F10)
        return function_key_scan(plain - KEY_F1 + 1, mod);
    if (plain == KEY_F11 || plain == KEY_F12)
        return function_key_scan(plain - KEY_F11 + 11, mod);
    if (plain == KEY_SHIFT_TAB)
        return mod == key_shift ? KEY_SHIFT_TAB : key_scan_unknown;
    uint8_t scan = cursor_key_scan(plain, mod);
    return scan != 0 ? scan : key_scan_unknown;
}

// The key of a VT220-style code (ESC [ code ~); *bits gets the Shift that
// a code of its own implies.
uint8_t scan_for_tilde(int code, unsigned* bits)
{
    switch (code) {
    case 1: return KEY_HOME;  // VT220 Find, sent for Home by tmux, screen, Linux console
    case 2: return KEY_INSERT;
    case 3: return KEY_DELETE;
    case 4: return KEY_END;  // VT220 Select
    case 5: return KEY_PGUP;
    case 6: return KEY_PGDN;
    case 7: return KEY_HOME;  // rxvt
    case 8: return KEY_END;   // rxvt
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return static_cast<uint8_t>(KEY_F1 + code - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return static_cast<uint8_t>(KEY_F6 + code - 17);
    case 23: return KEY_F11;  // also Shift-F1 on rxvt and the Linux console
    case 24:
        return KEY_F12;  // also Shift-F2 there
    // F13-F20, which rxvt and the Linux console send for Shift-F3..F10
    case 25:
    case 26:
    case 28:
    case 29:
    case 31:
    case 32:
    case 33:
    case 34: {
        static constexpr uint8_t f13_f20[] = {3, 4, 0, 5, 6, 0, 7, 8, 9, 10};
        *bits |= mod_shift;
        return static_cast<uint8_t>(KEY_F1 + f13_f20[code - 25] - 1);
    }
    default: return key_scan_unknown;  // 200/201 bracketed paste among them
    }
}

// Final letters shared by the CSI and SS3 forms.
uint8_t scan_for_letter(uint8_t final)
{
    switch (final) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'F': return KEY_END;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return static_cast<uint8_t>(KEY_F1 + final - 'P');
    default: return key_scan_unknown;
    }
}

// rxvt's arrows in lower case: shifted after CSI, with Ctrl after SS3.
uint8_t scan_for_rxvt_arrow(uint8_t final)
{
    return final >= 'a' && final <= 'd' ? scan_for_letter(static_cast<uint8_t>(final - 'a' + 'A'))
                                        : key_scan_unknown;
}

// The decimal parameters of seq[from, to): how many there are (an empty
// one counts, as 0), the first two in p[0] and p[1]; -1 when they hold
// anything but digits and ';' (private markers, ':').
int params(size_t from, size_t to, int p[2])
{
    p[0] = p[1] = 0;
    int count = from < to ? 1 : 0;
    for (size_t i = from; i < to; i++) {
        uint8_t c = seq[i];
        if (c == ';') {
            count++;
        } else if (c >= '0' && c <= '9') {
            if (count <= 2 && p[count - 1] < 1000)
                p[count - 1] = p[count - 1] * 10 + (c - '0');
        } else {
            return -1;
        }
    }
    return count;
}

// seq holds ESC [ params final.
uint8_t scan_for_csi()
{
    uint8_t final = seq[seq_len - 1];
    if (seq_len == 4 && seq[2] == '[')  // Linux console F1-F5: ESC [ [ A..E
        return final >= 'A' && final <= 'E' ? static_cast<uint8_t>(KEY_F1 + final - 'A')
                                            : key_scan_unknown;
    int p[2];
    int count = params(2, seq_len - 1, p);
    if (count < 0)
        return key_scan_unknown;
    if (final == 'Z')
        return count == 0 ? KEY_SHIFT_TAB : key_scan_unknown;
    if (final == '~' || final == '$' || final == '^' || final == '@') {
        unsigned bits = count >= 2 ? modifier_bits(p[1]) : mod_none;
        if (final == '$' || final == '@')
            bits |= mod_shift;
        if (final == '^' || final == '@')
            bits |= mod_ctrl;
        uint8_t plain = scan_for_tilde(p[0], &bits);
        return modified(plain, bits);
    }
    if (final >= 'a' && final <= 'd')
        return count == 0 ? modified(scan_for_rxvt_arrow(final), mod_shift) : key_scan_unknown;
    // ESC [ 1 ; m final, or the older ESC [ m final.
    if (count >= 2 && p[0] > 1)
        return key_scan_unknown;
    unsigned bits = count >= 2 ? modifier_bits(p[1]) : count == 1 ? modifier_bits(p[0]) : mod_none;
    return modified(scan_for_letter(final), bits);
}

// seq holds ESC O [[1;]modifier] final.
uint8_t scan_for_ss3()
{
    uint8_t final = seq[seq_len - 1];
    int p[2];
    int count = params(2, seq_len - 1, p);
    if (count < 0)
        return key_scan_unknown;
    if (final >= 'a' && final <= 'd')
        return count == 0 ? modified(scan_for_rxvt_arrow(final), mod_ctrl) : key_scan_unknown;
    unsigned bits = count >= 2 ? modifier_bits(p[1]) : count == 1 ? modifier_bits(p[0]) : mod_none;
    return modified(scan_for_letter(final), bits);
}

// A sequence that names no key of ours keeps its bytes beside its key.
void emit_unnamed()
{
    if (queue_free() < 2 || unnamed_free() < seq_len + 1)
        return;
    emit_extended(key_scan_unknown);
    unnamed[(unnamed_head + unnamed_count++) % unnamed_size] = static_cast<uint8_t>(seq_len);
    for (size_t i = 0; i < seq_len; i++)
        unnamed[(unnamed_head + unnamed_count++) % unnamed_size] = seq[i];
}

// The sequence behind a key_scan_unknown just taken.
void take_unnamed()
{
    taken_len = 0;
    if (unnamed_count == 0)
        return;
    size_t n = unnamed[unnamed_head];
    for (size_t i = 0; i < n; i++)
        taken[i] = unnamed[(unnamed_head + 1 + i) % unnamed_size];
    taken_len = n;
    unnamed_head = (unnamed_head + n + 1) % unnamed_size;
    unnamed_count -= n + 1;
}

void end_sequence(uint8_t scan)
{
    if (scan == key_scan_unknown)
        emit_unnamed();
    else
        emit_extended(scan);
    seq_len = 0;
}

// ESC and one more byte that went no further were two keys (Alt-[ and
// Alt-O come that way, and ESC then O or [ typed quickly); a longer
// sequence that ends without its final byte still names some key, just
// not one of ours.
void settle_now()
{
    if (seq_len >= 1 && seq_len <= 2) {
        emit_key(ESC);
        if (seq_len == 2)
            emit_key(seq[1]);
    } else if (seq_len > 2) {
        emit_unnamed();
    }
    seq_len = 0;
}

void ground_byte(uint8_t b, long long now_ms)
{
    if (b == ESC) {
        seq[0] = ESC;
        seq_len = 1;
        seq_last_ms = now_ms;
    } else if (b == 0) {
        emit_extended(KEY_CTRL_AT);
    } else if (b == erase_char) {
        emit_key(BS);
    } else {
        emit_key(b);
    }
}

void feed_byte(uint8_t b, long long now_ms)
{
    if (seq_len == 0) {
        ground_byte(b, now_ms);
        return;
    }
    seq_last_ms = now_ms;

    if (seq_len == 1) {
        if (b == ESC) {
            emit_key(ESC);  // the second ESC starts afresh
        } else if (b == '[' || b == 'O') {
            seq[seq_len++] = b;
        } else {
            // ESC and then a key: how a terminal sends Alt with it (ESC x,
            // ESC DEL), and what a quick typist leaving an editor's insert
            // mode types. Both are the two keys. String introducers (ESC
            // P, ESC ]) too: nothing here asks the terminal for a reply
            // that would send one.
            emit_key(ESC);
            seq_len = 0;
            ground_byte(b, now_ms);
        }
        return;
    }

    bool is_csi = seq[1] == '[';
    bool linux_fkey = is_csi && seq_len == 3 && seq[2] == '[';
    bool param = b >= 0x30 && b <= 0x3F;
    bool intermediate = b >= 0x20 && b <= 0x2F;
    bool final;
    if (linux_fkey)
        final = b >= 0x20 && b <= 0x7E;
    else if (is_csi)
        final = (b >= 0x40 && b <= 0x7E) || b == '$';
    else
        final = b >= 0x20 && b <= 0x7E && !param;

    if (final && b == '[' && seq_len == 2) {
        seq[seq_len++] = b;  // ESC [ [: the Linux console's F1-F5 follow
        return;
    }
    if (final) {
        seq[seq_len++] = b;
        end_sequence(is_csi ? scan_for_csi() : scan_for_ss3());
        return;
    }
    if (param || (is_csi && intermediate)) {
        seq[seq_len++] = b;
        if (seq_len == seq_max)
            end_sequence(key_scan_unknown);
        return;
    }
    // A byte that cannot belong to a sequence ends it and counts afresh.
    settle_now();
    ground_byte(b, now_ms);
}

}  // namespace

void key_decoder_reset(uint8_t erase)
{
    queue_head = 0;
    queue_count = 0;
    unnamed_head = unnamed_count = taken_len = 0;
    popped_zero = false;
    seq_len = 0;
    seq_last_ms = 0;
    // 0 is how termios marks a disabled erase character; an ESC could not
    // be erase without breaking every key sequence.
    erase_char = erase == ESC ? 0 : erase;
}

// Every input byte yields at most two key bytes, counting a sequence as
// the bytes it took, and at most two bytes kept of a sequence that names
// no key (its bytes and their length); the sequence pending now may still
// add its share.
size_t key_decoder_room()
{
    size_t reserve = seq_len > 0 ? pending_allowance : 0;
    size_t free_bytes = queue_free();
    size_t room = free_bytes > reserve ? (free_bytes - reserve) / 2 : 0;
    size_t kept_reserve = seq_len > 0 ? seq_len + 1 : 0;
    size_t kept_free = unnamed_free();
    size_t kept_room = kept_free > kept_reserve ? (kept_free - kept_reserve) / 2 : 0;
    return room < kept_room ? room : kept_room;
}

void key_decoder_feed(const uint8_t* bytes, size_t n, long long now_ms)
{
    // An ESC left waiting past its time was the ESC key, even if the
    // caller has not settled it yet.
    if (seq_len > 0 && now_ms - seq_last_ms >= key_escape_wait_ms)
        settle_now();
    for (size_t i = 0; i < n; i++)
        feed_byte(bytes[i], now_ms);
}

int key_decoder_settle(long long now_ms)
{
    if (seq_len == 0)
        return -1;
    long long waited = now_ms - seq_last_ms;
    if (waited < 0)
        waited = 0;
    if (waited < key_escape_wait_ms)
        return static_cast<int>(key_escape_wait_ms - waited);
    settle_now();
    return -1;
}

int key_decoder_pending()
{
    return seq_len > 0 ? 1 : 0;
}

int key_decoder_has_key()
{
    return queue_count > 0 ? 1 : 0;
}

int key_decoder_pop()
{
    if (queue_count == 0)
        return -1;
    uint8_t b = queue[queue_head];
    queue_head = (queue_head + 1) % queue_size;
    queue_count--;
    // Only a scan code follows a zero byte: a typed NUL is an extended key.
    bool scan = popped_zero;
    popped_zero = !scan && b == 0;
    if (scan && b == key_scan_unknown)
        take_unnamed();
    return b;
}

size_t key_decoder_unnamed(const uint8_t** bytes)
{
    *bytes = taken;
    return taken_len;
}
