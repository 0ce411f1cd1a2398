/*
 * Answers the system's serial, console, shell and receive-directory calls from one global record,
 * so no device, terminal or child process is involved. A test fills the record's queues and
 * countdowns; the system then drains them through the calls here, which also log what it asked,
 * sent, drew and ran. Output ends up in several strings at once, so a test can look at one channel
 * or at the screen as a whole. Waiting never blocks: an idle wait brings in the next scripted
 * event, or throws when none is left. State outlives a test, so fake_reset has to run between
 * tests.
 */
#include "fake/fake_platform.h"

#include <cstdio>
#include <stdexcept>

#include "commands/commands.h"
#include "console/screen_glyphs.h"
#include "device/com_port.h"
#include "services/dos_console.h"
#include "services/receive_dir.h"
#include "services/serial.h"
#include "services/shell.h"

fake_platform fake;

namespace {

// The screen's stamps, their start the fake clock's zero.
stamp_clock screen_stamps;

}  // namespace

void fake_reset()
{
    screen_stamps = stamp_clock{};
    // Whatever these three calls record in the fake is wiped by the assignment that follows them.
    capture_end();
    line_input_reset();
    hex_input_reset();
    fake = fake_platform{};
    port_no = 0;
    cmd_line[0] = 0;
    glyph_select(glyph_charset::utf8);
}

int serial_installed(uint16_t port)
{
    // The table and the present ports are separate sets, so a test can have a port that is listed
    // but does not answer.
    return fake.table_ports.count(port) ? 1 : 0;
}

long serial_port_named(const char* name)
{
    auto at = fake.port_names.find(name);
    return at == fake.port_names.end() ? -1 : at->second;
}

const char* serial_name_hidden(const char* name)
{
    return fake.hidden_names.count(name) ? "~/.config/comdrv/ports" : "";
}

int serial_present(uint16_t port)
{
    fake.present_asked.push_back(port);
    return fake.present_ports.count(port) ? 1 : 0;
}

const char* serial_absent_reason(uint16_t port)
{
    // Static, so the returned pointer outlives the call; the next call overwrites the text.
    static std::string reason;
    reason = "comdrv: port " + std::to_string(port) + ": absent";
    return reason.c_str();
}

// Line bits go in the high byte, modem bits in the low one. Each query uses up one count of both
// countdowns: with thr_busy_queries at 2, two queries lack line_thr_empty and the third has it.
uint16_t serial_status(uint16_t port)
{
    fake.status_queries++;
    fake.status_dx.push_back(port);
    uint8_t line = fake.rx.empty() ? 0 : line_data_ready;
    uint8_t modem = modem_cts;
    if (fake.thr_busy_queries > 0)
        fake.thr_busy_queries--;
    else
        line |= line_thr_empty;
    if (fake.cts_low_queries > 0) {
        fake.cts_low_queries--;
        modem = 0;
    }
    return static_cast<uint16_t>(line << 8 | modem);
}

int serial_take(uint16_t)
{
    // Throwing makes a test fail when the system reads without first seeing that data is ready.
    if (fake.rx.empty())
        throw std::runtime_error("receive with no byte waiting");
    uint8_t ch = fake.rx.front();
    fake.rx.pop_front();
    return ch;
}

size_t serial_received(uint16_t, const uint8_t** bytes)
{
    // A copy in one run of memory, since a deque has none to point into. The bytes stay waiting
    // until serial_taken removes them, and the pointer holds until the next call.
    static std::vector<uint8_t> piece;
    piece.assign(fake.rx.begin(), fake.rx.end());
    *bytes = piece.data();
    return piece.size();
}

void serial_taken(uint16_t, size_t n)
{
    if (n > fake.rx.size())
        throw std::runtime_error("more bytes taken than were waiting");
    fake.rx.erase(fake.rx.begin(), fake.rx.begin() + static_cast<long>(n));
}

int serial_send(uint16_t port, uint8_t ch)
{
    // Noted before the refusal below, so a send that times out counts too.
    fake.status_queries_at_send = fake.status_queries;
    // With sends_before_timeout at 2, two sends are taken and the third gives 0; a negative count
    // never runs out.
    if (fake.sends_before_timeout == 0 || fake.gone)
        return 0;
    if (fake.sends_before_timeout > 0)
        fake.sends_before_timeout--;
    fake.sent.push_back(static_cast<char>(ch));
    fake.sent_dx.push_back(port);
    // Compared after the byte is added: a value of 3 types the keys right after the third byte is
    // taken.
    if (fake.sent.size() == fake.type_at_send)
        fake.type(fake.typed_at_send);
    return 1;
}

void serial_wait_room(uint16_t) {}

int serial_gone(uint16_t)
{
    return fake.gone ? 1 : 0;
}

int serial_zmodem_begun(uint16_t)
{
    return 0;
}

void serial_zmodem_release(uint16_t) {}

std::string serial_zmodem_dir(uint16_t)
{
    return {};
}

const char* serial_charset(uint16_t port)
{
    return fake.present_ports.count(port) ? fake.charset.c_str() : "";
}

// Every byte arrives when the test says.
long long serial_arrival(uint16_t, size_t)
{
    if (fake.arrivals.empty())
        return fake.arrival_ms;
    long long ms = fake.arrivals.front();
    fake.arrivals.pop_front();
    return ms;
}

size_t serial_stamp(uint16_t, long long ms, char* out)
{
    // Copied at each stamp, so a test may change the form midway while the clock keeps its other
    // state.
    screen_stamps.form = fake.stamp;
    return stamp_text(screen_stamps, ms, out);
}

void serial_stamp_sent(uint16_t)
{
    stamp_note_line(screen_stamps, fake.wall_ms);
}

int serial_hex_width(uint16_t)
{
    return fake.hex_width;
}

uint16_t serial_terminal(uint16_t port)
{
    fake.terminal_dx.push_back(port);
    return fake.present_ports.count(port) ? fake.terminal : 0;
}

size_t serial_script_text(uint16_t, const uint8_t** bytes)
{
    if (fake.script.empty())
        return 0;
    *bytes = reinterpret_cast<const uint8_t*>(fake.script.front().data()) + fake.script_at;
    return fake.script.front().size() - fake.script_at;
}

// Takes n bytes off the front piece and gives what is left of it. For a piece of 6, taking 4 gives
// 2; taking 2 more ends it with status 0. A refusal ends it with status 1 whatever is left. The
// result is 0 at a piece's end even when another piece waits.
size_t serial_script_taken(uint16_t, size_t n, int refused)
{
    if (fake.script.empty())
        return 0;
    fake.script_at += n;
    size_t left = fake.script.front().size() - fake.script_at;
    if (refused || left == 0) {
        fake.script_ends.push_back(refused ? 1 : 0);
        fake.script.pop_front();
        fake.script_at = 0;
        if (fake.script.empty()) {
            fake.type(fake.keys_after_script);
            fake.keys_after_script.clear();
        }
        return 0;
    }
    return left;
}

const int* serial_script_flag()
{
    // The fake's pieces are looked at themselves.
    static const int maybe = 1;
    return &maybe;
}

uint8_t con_wait_key_or_script()
{
    // Gives 0 only when a script piece is all there is; a key or the end of input comes first.
    return fake.keys.empty() && !fake.input_ended && !fake.script.empty() ? 0 : 1;
}

void shell_on_script(void (*send)())
{
    fake.script_sender = send;
}

void con_init() {}

uint8_t con_input_status()
{
    // Also ready at the end of input with no key queued, where con_direct_input would throw, so
    // con_input_ended must be asked first.
    return fake.keys.empty() && !fake.input_ended ? 0 : 0xFF;
}

uint8_t con_input_ended()
{
    return fake.input_ended && fake.keys.empty();
}

uint8_t con_direct_input()
{
    if (fake.keys.empty())
        throw std::runtime_error("key_read with no key typed");
    uint8_t ch = fake.keys.front();
    fake.keys.pop_front();
    return ch;
}

size_t con_key_sequence(const uint8_t** bytes)
{
    *bytes = reinterpret_cast<const uint8_t*>(fake.unnamed.data());
    return fake.unnamed.size();
}

void con_char_output(uint8_t ch)
{
    fake.screen.push_back(static_cast<char>(ch));
}

void con_block_output(const uint8_t* bytes, size_t n)
{
    fake.screen.append(reinterpret_cast<const char*>(bytes), n);
}

uint8_t* con_output_reserve(size_t* room)
{
    static uint8_t reserved[64 * 1024];
    *room = fake.console_full > 0 ? 0 : sizeof reserved;
    return reserved;
}

void con_output_commit(size_t n)
{
    // Called again only for the buffer's address; the room it reports is not checked.
    size_t room = 0;
    fake.screen.append(reinterpret_cast<const char*>(con_output_reserve(&room)), n);
}

// A key waiting ends the wait (when it watches the keyboard); otherwise the
// console takes what it holds, and has room again.
uint8_t con_wait_output_room(int keys)
{
    fake.room_waits++;
    // A key returns before the countdown, so the console stays as full as it was.
    if (keys && !fake.keys.empty())
        return 1;
    if (fake.console_full > 0)
        fake.console_full--;
    return 0;
}

void con_settle_input() {}

size_t con_output_before_look()
{
    return fake.output_before_look;
}

void con_write_text(int handle, const char* text, size_t n)
{
    (handle == 2 ? fake.err : fake.out).append(text, n);
    if (handle == 1)
        fake.screen.append(text, n);
}

void con_direct_screen(uint8_t ch)
{
    fake.echo.push_back(static_cast<char>(ch));
    fake.screen.push_back(static_cast<char>(ch));
    char glyph[32];
    fake.drawn.append(glyph, glyph_render(ch, glyph));  // as the console draws it
}

const char* con_codeset()
{
    return fake.codeset.c_str();
}

uint16_t con_get_devinfo(int)
{
    return fake.devinfo;
}

void con_set_devinfo(int, uint16_t word)
{
    fake.devinfo = word;
    fake.devinfo_written.push_back(word);
}

void con_idle_wait()
{
    // One event per wait, in a fixed order: arriving bytes, then typed keys, then F10. Each needs
    // both queues empty, so the keys come only after the arrived bytes were read. Once input has
    // ended, the wait just returns.
    fake.idle_waits++;
    if (fake.keys.empty() && fake.rx.empty() && !fake.arrive_when_idle.empty()) {
        fake.arrive(fake.arrive_when_idle);
        fake.arrive_when_idle.clear();
        return;
    }
    if (fake.keys.empty() && fake.rx.empty() && !fake.typed_when_idle.empty()) {
        fake.type(fake.typed_when_idle);
        fake.typed_when_idle.clear();
        return;
    }
    if (fake.keys.empty() && fake.rx.empty() && !fake.input_ended) {
        if (!fake.end_when_idle)
            throw std::runtime_error("idle with nothing left to do");
        fake.type_scan(68);
    }
}

void con_flush() {}

bool shell_finds(const char*)
{
    return false;
}

int shell_left_running()
{
    return fake.shell_left;
}

long long shell_clock_ms()
{
    // The clock stands still, so no time ever passes between two readings.
    return 0;
}

// No receive starts here: the fake line never begins a ZMODEM send.
int shell_run_receive(const char*, int, bool (*)())
{
    return -1;
}

int receive_dir_open(const std::string&, std::string&, std::string& error)
{
    error = "none here";
    return -1;
}

long receive_dir_entries(int)
{
    return -1;
}

void receive_dir_close(int) {}

int shell_run(const char* line)
{
    fake.commands.emplace_back(line);
    if (fake.on_shell)
        fake.on_shell(line);
    // Checked after on_shell, so a script piece the hook queues is sent within the same command.
    if (fake.script_sender != nullptr && !fake.script.empty())
        fake.script_sender();
    return fake.shell_result;
}
