// The console on a POSIX terminal: raw mode for the session, keys decoded
// into the PC's key bytes, and one output buffer shared by every output
// path so that their bytes keep the order they were produced in.
#include "console/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/key_decoder.h"
#include "console/screen_glyphs.h"
#include "console/terminal_fds.h"
#include "os/event_wait.h"
#include "os/hot_path.h"
#include "os/signals.h"
#include "pc/device_info.h"

namespace {

constexpr size_t out_capacity = 16 * 1024;  // a terminal takes a few KiB per write
// Received text fills the buffer only up to this much short of its end:
// the echo of keys typed while the screen is full, and a message, still
// fit without a wait.
constexpr size_t echo_room = 512;
// A wait for room for received text lasts until this much more fits.
constexpr size_t receive_room_min = 2048;
// Bytes shown between looks during a burst (a few hundredths of a
// millisecond at full speed), so that a typed key never waits long behind
// received text.
constexpr int keyboard_look_interval = 2048;
constexpr int exit_drain_ms = 1000;

bool initialised;
int in_fd = 0;
bool in_nonblocking;  // in_fd is our own non-blocking descriptor
bool in_is_tty;
bool in_closed;
int out_fd = 1;
bool out_nonblocking;
bool out_is_tty;
// The terminal whose modes the session sets: standard output's, or
// standard input's when only the keyboard is a terminal; -1 for none.
int raw_fd = -1;

bool raw;
bool have_found;
termios before_raw;  // the terminal as found when raw mode was set
bool released;       // raw mode handed back while a child has the terminal
bool out_crlf;       // text output needs LF written as CR LF

char out_buf[out_capacity];
size_t out_count;
// The terminal took less than offered at the last write: it is full, and
// what waits is written when a wait sees it take more, not tried at once.
bool out_blocked;
// How much must fit in the buffer before a wait for room ends.
size_t room_wanted = 1;

// Bytes still to show before the terminal is asked again during a burst
// (of received bytes, or of an upload's echo). At most 0 while a decoded key
// waits or an escape sequence is pending, so that a key status costs one
// test; set to 0 when a status query refills the driver's buffer from the
// port, and after a wait that did not watch the keyboard.
int look_countdown = 0;

void look_soon()
{
    look_countdown = 0;
}

// After the terminal was looked at.
void restart_countdown()
{
    look_countdown =
        key_decoder_has_key() || key_decoder_pending() || in_closed ? 0 : keyboard_look_interval;
}

// After the decoder may have completed a key.
void note_keys()
{
    if (key_decoder_has_key())
        look_countdown = 0;
}

bool needs_crlf(int fd)
{
    termios t;
    if (!console_is_terminal(fd) || tcgetattr(fd, &t) != 0)
        return false;
    return !((t.c_oflag & OPOST) && (t.c_oflag & ONLCR));
}

// Writes what the terminal takes now; with a blocking descriptor, all of it.
void push_output()
{
    size_t done = 0;
    out_blocked = false;
    while (done < out_count) {
        size_t want = out_count - done;
        ssize_t n = write(out_fd, out_buf + done, want);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // A terminal that takes part of a write on a non-blocking
            // descriptor is full: asking again now would only be refused.
            if (out_nonblocking && static_cast<size_t>(n) < want) {
                out_blocked = true;
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            out_blocked = true;
            break;
        }
        done = out_count;  // the console is gone: nothing more can show
        break;
    }
    if (done > 0) {
        std::memmove(out_buf, out_buf + done, out_count - done);
        out_count -= done;
    }
}

void drain_output(int limit_ms)
{
    long long deadline = now_ms() + limit_ms;
    push_output();
    while (out_count > 0) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd p{out_fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        push_output();
    }
}

// ev_key for a wait that watches the keyboard until a key is whole (and
// so sees a key typed while the screen takes nothing), else nothing.
unsigned keys_to_watch();

void append(const char* bytes, size_t n)
{
    while (n > 0) {
        if (out_count == out_capacity) {
            if (!out_blocked)
                push_output();
            if (out_count == out_capacity)
                event_wait(ev_console_room | keys_to_watch());
        }
        size_t room = out_capacity - out_count;
        size_t run = n < room ? n : room;
        std::memcpy(out_buf + out_count, bytes, run);
        out_count += run;
        bytes += run;
        n -= run;
    }
}

// Text mode: hands `put` the text in runs, with each LF given as CR LF
// when `crlf` says the terminal will not do it itself.
template <typename Put>
void put_text(const char* text, size_t n, bool crlf, Put put)
{
    size_t start = 0;
    for (size_t i = 0; crlf && i < n; ++i) {
        if (text[i] != '\n')
            continue;
        put(text + start, i - start);
        put("\r\n", 2);
        start = i + 1;
    }
    put(text + start, n - start);
}

// Writes all of it straight to a blocking descriptor.
void write_all(int fd, const char* p, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

[[noreturn]] void keyboard_gone()
{
    // No key can ever come now: what waits for one ends the session as
    // F10 would (a terminal that hung up as its hang-up signal would).
    std::exit(in_is_tty ? 128 + 1 : 0);
}

// Nothing more will come: a sequence cut short by the end is settled now,
// as a pause would settle it.
void input_ended()
{
    in_closed = true;
    key_decoder_settle(now_ms() + key_escape_wait_ms);
    note_keys();
}

// The end of input reached, and every key read before it taken.
bool keys_ended()
{
    return in_closed && !key_decoder_has_key() && !key_decoder_pending();
}

void read_keys()
{
    if (in_closed)
        return;
    size_t room = key_decoder_room();
    if (room == 0)
        return;
    uint8_t buf[4096];
    if (room > sizeof buf)
        room = sizeof buf;
    if (!in_nonblocking) {
        pollfd p{in_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
    }
    ssize_t n = read(in_fd, buf, room);
    if (n > 0) {
        key_decoder_feed(buf, static_cast<size_t>(n), now_ms());
        note_keys();
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    input_ended();
}

int key_waiting()
{
    if (key_decoder_has_key())
        return 1;
    if (key_decoder_pending()) {
        key_decoder_settle(now_ms());
        note_keys();
    }
    return key_decoder_has_key();
}

unsigned keys_to_watch()
{
    return in_closed || key_waiting() ? 0 : ev_key;
}

void make_raw(termios& t)
{
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void enter_raw()
{
    if (raw || raw_fd < 0)
        return;
    if (!have_found) {
        if (tcgetattr(raw_fd, &before_raw) != 0)
            return;
        have_found = true;
    }
    termios t = before_raw;
    make_raw(t);
    drain_output(exit_drain_ms);
    if (tcsetattr(raw_fd, TCSANOW, &t) == 0)
        raw = true;
    out_crlf = needs_crlf(out_fd);
}

// Back to the terminal as it was found; `for_good` forgets it, so that a
// later raw mode starts from the terminal as it is then.
void leave_raw(bool for_good)
{
    if (!raw)
        return;
    drain_output(exit_drain_ms);
    tcsetattr(raw_fd, TCSANOW, &before_raw);
    raw = false;
    if (for_good)
        have_found = false;
    out_crlf = needs_crlf(out_fd);
}

// From the crash handler: async-signal-safe calls only.
void crash_restore()
{
    if (raw)
        tcsetattr(raw_fd, TCSANOW, &before_raw);
}

void at_exit()
{
    drain_output(exit_drain_ms);
    leave_raw(true);
}

// The console as something the program's waits look after.
unsigned source_ready(unsigned want)
{
    unsigned got = 0;
    if (out_count > 0 && !out_blocked)
        push_output();
    if ((want & ev_key) && key_waiting())
        got |= ev_key;
    if ((want & ev_console_room) && out_count + room_wanted <= out_capacity)
        got |= ev_console_room;
    if ((want & ev_drained) && out_count == 0)
        got |= ev_drained;
    if ((want & ev_keys_ended) && keys_ended())
        got |= ev_keys_ended;
    return got;
}

int source_setup(pollfd* fds, int max, unsigned want)
{
    int n = 0;
    bool keys = (want & ev_key) && !in_closed && key_decoder_room() > 0;
    bool output = out_count > 0 && out_nonblocking;
    if (!keys)
        look_countdown = 0;  // a wait that does not watch the keyboard: ask it afterwards
    if (keys && n < max)
        fds[n++] = pollfd{in_fd, POLLIN, 0};
    if (output && n < max) {
        if (n > 0 && fds[0].fd == out_fd)
            fds[0].events |= POLLOUT;
        else
            fds[n++] = pollfd{out_fd, POLLOUT, 0};
    }
    return n;
}

void source_result(const pollfd* fds, int n)
{
    for (int i = 0; i < n; ++i) {
        if ((fds[i].events & POLLIN) && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            read_keys();
        // The terminal was just looked at; a pending escape sequence still
        // needs every pass to see its clock.
        if (fds[i].events & POLLIN)
            restart_countdown();
        if ((fds[i].events & POLLOUT) && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)))
            push_output();
    }
}

int source_timeout(unsigned want)
{
    if (!(want & ev_key))
        return -1;
    int ms = key_decoder_settle(now_ms());
    note_keys();
    return ms;
}

const wait_source console_source = {source_ready, source_setup, source_result, source_timeout};

}  // namespace

void term_init()
{
    if (initialised)
        return;
    initialised = true;

    console_fds fds = console_fds_find();
    in_fd = fds.in_fd;
    in_nonblocking = fds.in_nonblocking;
    in_is_tty = fds.in_is_tty;
    out_fd = fds.out_fd;
    out_nonblocking = fds.out_nonblocking;
    out_is_tty = fds.out_is_tty;
    out_crlf = needs_crlf(1);
    // With standard output a pipe (a log, tee) the keyboard still wants
    // raw mode: keys one at a time, unechoed.
    raw_fd = out_is_tty ? out_fd : in_is_tty ? in_fd : -1;

    uint8_t erase = 0x7F;
    termios t;
    if (in_is_tty && tcgetattr(0, &t) == 0 && t.c_cc[VERASE] != _POSIX_VDISABLE)
        erase = t.c_cc[VERASE];
    key_decoder_reset(erase);
    glyph_reset();

    wait_register(&console_source);
    std::atexit(at_exit);
    signals_install();
    signals_on_crash(crash_restore);
}

namespace {

[[gnu::noinline]] uint8_t input_status_slow()
{
    if (key_decoder_has_key())
        return 0xFF;
    signals_check();
    read_keys();
    if (keys_ended()) {
        if (in_is_tty)
            keyboard_gone();
        return 0xFF;  // the end itself is what is waiting
    }
    int waiting = key_waiting();
    // While an escape sequence is pending, every pass looks at its clock.
    restart_countdown();
    return waiting ? 0xFF : 0;
}

}  // namespace

HOT_PATH uint8_t term_key_status()
{
    // During a burst the terminal is asked only when the driver went back
    // to the port, after a wait, or every keyboard_look_interval bytes.
    if (look_countdown > 0)
        return 0;
    return input_status_slow();
}

uint8_t term_key_read()
{
    while (!key_waiting()) {
        if (in_closed)
            keyboard_gone();
        event_wait(ev_key | ev_keys_ended);
    }
    uint8_t key = static_cast<uint8_t>(key_decoder_pop());
    // The last decoded key taken: the terminal was looked at when it came.
    if (!key_decoder_has_key())
        restart_countdown();
    return key;
}

int term_key_wait(unsigned also)
{
    for (;;) {
        if (key_waiting() || in_closed)
            return 1;
        if (event_wait(ev_key | ev_keys_ended | also) & also)
            return 0;
    }
}

size_t term_key_sequence(const uint8_t** bytes)
{
    return key_decoder_unnamed(bytes);
}

HOT_PATH void term_put(uint8_t ch)
{
    look_countdown--;
    if (out_count < out_capacity)
        out_buf[out_count++] = static_cast<char>(ch);
    else
        append(reinterpret_cast<const char*>(&ch), 1);
}

HOT_PATH void term_put_block(const uint8_t* bytes, size_t n)
{
    look_countdown -= static_cast<int>(n);
    if (n <= out_capacity - out_count) {
        std::memcpy(out_buf + out_count, bytes, n);
        out_count += n;
    } else {
        append(reinterpret_cast<const char*>(bytes), n);
    }
}

HOT_PATH uint8_t* term_reserve(size_t* room)
{
    constexpr size_t limit = out_capacity - echo_room;
    if (out_count + receive_room_min > limit && !out_blocked)
        push_output();
    *room = out_count < limit ? limit - out_count : 0;
    return reinterpret_cast<uint8_t*>(out_buf) + out_count;
}

HOT_PATH void term_commit(size_t n)
{
    look_countdown -= static_cast<int>(n);
    out_count += n;
}

int term_wait_room(int keys)
{
    if (keys && key_waiting())
        return 1;
    room_wanted = echo_room + receive_room_min;
    unsigned got = event_wait(ev_console_room | (keys && !in_closed ? ev_key : 0));
    room_wanted = 1;
    return (got & ev_key) ? 1 : 0;
}

void term_key_settle()
{
    while (!in_closed && key_decoder_pending() && !key_decoder_has_key())
        event_wait(ev_key | ev_keys_ended);
}

HOT_PATH size_t term_output_before_look()
{
    return look_countdown > 1 ? static_cast<size_t>(look_countdown) : 1;
}

void term_write_text(int handle, const char* text, size_t n)
{
    if (handle != 2) {
        put_text(text, n, out_crlf, append);
        return;
    }
    // Standard error is unbuffered: what stdout holds goes first.
    drain_output(exit_drain_ms);
    put_text(text, n, needs_crlf(2), [](const char* p, size_t len) { write_all(2, p, len); });
}

void term_echo(uint8_t ch)
{
    char glyph[32];
    size_t n = glyph_render(ch, glyph);
    append(glyph, n);
}

uint16_t term_get_devinfo(int handle)
{
    if (handle != 1 || raw_fd < 0)
        return 0;
    return static_cast<uint16_t>(devinfo_console | (raw ? devinfo_raw : 0));
}

void term_set_devinfo(int handle, uint16_t word)
{
    if (handle != 1 || raw_fd < 0)
        return;
    if (word & devinfo_raw)
        enter_raw();
    else
        leave_raw(true);
}

void term_idle_wait()
{
    event_wait(ev_key | ev_port_data | ev_keys_ended | ev_script);
}

int term_keys_ended()
{
    return keys_ended() ? 1 : 0;
}

void term_flush()
{
    while (out_count > 0) {
        push_output();
        if (out_count > 0 && !event_wait(ev_drained, -1, exit_drain_ms))
            break;
    }
}

void term_release()
{
    term_flush();
    if (raw) {
        leave_raw(false);
        released = true;
    }
}

void term_reclaim()
{
    if (released) {
        released = false;
        enter_raw();
    }
}

void term_look_soon()
{
    look_soon();
}
