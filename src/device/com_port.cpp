#include "device/com_port.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pc/chars.h"
#include "services/serial.h"

int8_t port_no = 0;

namespace {

int last_send_timed_out;

// The service takes the port number as 16 bits, sign-extended: port -1
// reaches it as 0xFFFF, port 300 (kept to its low 8 bits, 44) as 44.
uint16_t port_dx(int8_t port)
{
    return static_cast<uint16_t>(static_cast<int16_t>(port));
}

int received_byte(int ch)
{
    return ch == DEL ? BS : ch;
}

// DEL is rare in text: found by a scan rather than tested byte by byte.
void dels_as_bs(uint8_t* buf, size_t n)
{
    for (uint8_t* del = buf; (del = static_cast<uint8_t*>(std::memchr(del, DEL, n - (del - buf))));)
        *del++ = BS;
}

// The CRs and DELs among the sixteen bytes at `at`, a bit each from the
// lowest (0: none): one comparison of all sixteen where the processor has
// one.
inline unsigned cr_or_del_bits(const uint8_t* at)
{
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(CR)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(DEL))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
    unsigned bits = 0;
    for (unsigned i = 0; i < 16; i++)
        bits |= static_cast<unsigned>(at[i] == CR || at[i] == DEL) << i;
    return bits;
#endif
}

// Copies text from `in` to `out` with an LF after each CR and DEL as BS:
// while fewer than `limit` bytes are out, up to `*n` bytes in. Returns the
// count out (at most limit + 1); *n becomes the count taken.
size_t copy_lines(const uint8_t* in, size_t* n, uint8_t* out, size_t limit)
{
    const uint8_t* from = in;
    const uint8_t* in_end = in + *n;
    uint8_t* to = out;
    uint8_t* out_end = out + limit;
    while (in < in_end && to < out_end) {
        // Sixteen at first (a short line ends in them), then thirty-two
        // and sixteen at a time while they fit on both sides and hold
        // neither CR nor DEL; those with the first of them are copied
        // whole and used up to it. Else a byte.
        size_t room = std::min<size_t>(in_end - in, out_end - to);
        unsigned bits = 0;
        if (room >= 16 && (bits = cr_or_del_bits(in)) == 0) {
            std::memcpy(to, in, 16);
            in += 16;
            to += 16;
            for (room -= 16; room >= 32; room -= 32) {
                bits = cr_or_del_bits(in) | cr_or_del_bits(in + 16) << 16;
                std::memcpy(to, in, 32);
                if (bits != 0)
                    break;
                in += 32;
                to += 32;
            }
            if (bits == 0 && room >= 16 && (bits = cr_or_del_bits(in)) == 0) {
                std::memcpy(to, in, 16);
                in += 16;
                to += 16;
                continue;
            }
        }
        if (bits != 0)
            std::memcpy(to, in, 16);
        size_t run = 1;
        if (bits != 0)
            run += static_cast<size_t>(std::countr_zero(bits));
        else if (room > 0)
            *to = *in;
        else
            continue;
        in += run;
        to += run;
        if (to[-1] == CR)
            *to++ = LF;
        else if (to[-1] == DEL)
            to[-1] = BS;
    }
    *n = static_cast<size_t>(in - from);
    return static_cast<size_t>(to - out);
}

}  // namespace

int com_present(int8_t port)
{
    return serial_present(port_dx(port));
}

int com_installed(int8_t port)
{
    return serial_installed(port_dx(port));
}

long com_port_named(const char* name)
{
    return serial_port_named(name);
}

const char* com_name_hidden(const char* name)
{
    return serial_name_hidden(name);
}

const char* com_absent_reason(int8_t port)
{
    return serial_absent_reason(port_dx(port));
}

int com_getc()
{
    return received_byte(serial_take(port_dx(port_no)));
}

size_t com_arrived(const uint8_t** bytes)
{
    return serial_received(port_dx(port_no), bytes);
}

void com_take_run(uint8_t* buf, size_t n)
{
    const uint8_t* bytes = nullptr;
    size_t waiting = serial_received(port_dx(port_no), &bytes);
    if (n > waiting)
        n = waiting;
    std::memcpy(buf, bytes, n);
    dels_as_bs(buf, n);
    serial_taken(port_dx(port_no), n);
}

size_t com_take_lines(uint8_t* buf, size_t n, size_t limit, int cr_lf)
{
    const uint8_t* bytes = nullptr;
    size_t waiting = serial_received(port_dx(port_no), &bytes);
    if (n > waiting)
        n = waiting;
    size_t taken = n;
    size_t count = 0;
    if (cr_lf) {
        count = copy_lines(bytes, &taken, buf, limit);
    } else {
        taken = count = n < limit ? n : limit;
        std::memcpy(buf, bytes, count);
        dels_as_bs(buf, count);
    }
    serial_taken(port_dx(port_no), taken);
    return count;
}

void com_putc(int ch)
{
    uint16_t port = port_dx(port_no);
    // Until the port can transmit (THR empty and CTS up), wait for room and
    // ask again.
    while ((serial_status(port) & transmit_ready_mask) != transmit_ready_mask)
        serial_wait_room(port);
    last_send_timed_out = serial_send(port, static_cast<uint8_t>(ch)) ? 0 : 1;
}

int com_timed_out()
{
    return last_send_timed_out;
}

int com_gone()
{
    return serial_gone(port_dx(port_no));
}

size_t com_script_text(const uint8_t** bytes)
{
    return serial_script_text(port_dx(port_no), bytes);
}

const int* com_script_flag()
{
    return serial_script_flag();
}

size_t com_script_taken(size_t n, int refused)
{
    return serial_script_taken(port_dx(port_no), n, refused);
}

const char* com_charset()
{
    return serial_charset(port_dx(port_no));
}

long long com_arrival(size_t taken)
{
    return serial_arrival(port_dx(port_no), taken);
}

static_assert(com_stamp_max == serial_stamp_max);

size_t com_stamp(long long ms, char* out)
{
    return serial_stamp(port_dx(port_no), ms, out);
}

void com_stamp_sent()
{
    serial_stamp_sent(port_dx(port_no));
}

int com_hex_width()
{
    return serial_hex_width(port_dx(port_no));
}

int com_settings()
{
    return serial_terminal(port_dx(port_no));
}

int com_zmodem_begun()
{
    return serial_zmodem_begun(port_dx(port_no));
}

void com_zmodem_release()
{
    serial_zmodem_release(port_dx(port_no));
}

std::string com_zmodem_dir()
{
    return serial_zmodem_dir(port_dx(port_no));
}
