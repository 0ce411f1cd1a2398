// Scripts beside the person: comdrv N send, expect and watch reach the
// running session through its control socket, as from another terminal,
// while the session goes on at its own terminal (a pseudo-terminal of the
// harness) and shows the whole exchange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using e2e::far_program;
using e2e::null_modem;
using e2e::run;
using e2e::start_session;
using tty_texts::dos_prompt;
using tty_texts::dos_return;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

using e2e::build_dir;

// A comdrv run as from another terminal of the same user, in the
// background: its output is collected until it ends.
struct tool {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int in = -1;  // its standard input, when asked for
    std::string out_text;
    std::string err_text;
    int status = -1;

    // With `out_file`, its standard output goes there instead.
    tool(const std::vector<std::string>& args, const std::string& comdrv, bool with_input = false,
         const std::string& out_file = "")
    {
        int o[2], e[2], i[2] = {-1, -1};
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0 ||
            (with_input && pipe2(i, O_CLOEXEC) != 0))
            return;
        std::map<std::string, std::string> env = {{"COMDRV", comdrv},
                                                  {"SOLKAV_LOCK_DIR", e2e::test_lock_dir()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TZ", "UTC"}};
        env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
        e2e::program_image image(build_dir() + "/comdrv", args, env);
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            if (!out_file.empty()) {
                int f = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (f < 0)
                    _exit(126);
                dup2(f, 1);
            }
            dup2(e[1], 2);
            if (with_input)
                dup2(i[0], 0);
            image.exec();
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        if (with_input) {
            close(i[0]);
            in = i[1];
        }
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(err, F_SETFL, O_NONBLOCK);
    }
    tool(const tool&) = delete;
    tool& operator=(const tool&) = delete;
    ~tool()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {out, err, in})
            if (fd >= 0)
                close(fd);
    }

    // Reads what is there, waiting up to `ms`; false once both ends closed.
    bool pump(int ms)
    {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (out < 0 && err < 0)
            return false;
        poll(fds, 2, ms);
        int* ends[2] = {&out, &err};
        std::string* into[2] = {&out_text, &err_text};
        for (int k = 0; k < 2; ++k) {
            if (*ends[k] < 0)
                continue;
            char buf[65536];
            for (;;) {
                ssize_t n = read(*ends[k], buf, sizeof buf);
                if (n > 0) {
                    into[k]->append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0) {
                    close(*ends[k]);
                    *ends[k] = -1;
                }
                break;
            }
        }
        return out >= 0 || err >= 0;
    }

    // Waits for the end; the exit status, or -1 when it did not end in
    // time (it is killed then).
    int finish(int timeout_ms = e2e::default_timeout_ms)
    {
        long long deadline = now_ms() + timeout_ms;
        while (pump(50))
            if (now_ms() > deadline)
                break;
        int st = 0;
        for (;;) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid)
                break;
            if (now_ms() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                pid = -1;
                return status = -1;
            }
            e2e::poll_pause_ms(10);
        }
        pid = -1;
        pump(0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }
};

// Runs comdrv to its end.
struct done {
    int status;
    std::string out;
    std::string err;
};
done comdrv(const std::vector<std::string>& args, const std::string& table,
            int timeout_ms = e2e::default_timeout_ms)
{
    tool t(args, table);
    int status = t.finish(timeout_ms);
    return {status, t.out_text, t.err_text};
}

// A request is in the session once its tool waits for the answer (it
// has written all of it) and another request has been answered since:
// the session takes the requests waiting on its socket together.
bool in_session(const tool& t, const std::string& table)
{
    std::string wchan = "/proc/" + std::to_string(t.pid) + "/wchan";
    bool waiting = e2e::eventually(
        [&] { return e2e::file_bytes(wchan).find("unix_stream") != std::string::npos; });
    return waiting && comdrv({"0", "set", "cdelay=0"}, table).status == 0;
}

TEST(scripts, send_goes_out_as_typed_keys_do_with_echo_and_capture)
{
    run r;
    ASSERT_TRUE(start_session(r));
    r.mark();
    done d = comdrv({"0", "send", "ls -l\\r\\x41\\\\"}, r.serial_path());
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    ASSERT_TRUE(r.wait_line("A\\"));
    EXPECT_BYTES(r.new_line(), "ls -l\rA\\");
    // Local echo as for typed keys: Enter shows as CR LF.
    ASSERT_TRUE(r.wait_screen("ls -l\r\nA\\")) << r.dump();
    e2e::end_session(r);
}

TEST(scripts, expect_matches_what_arrives_after_it_and_the_backlog_before)
{
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(r.host_send("old: 42\r\n"));
    ASSERT_TRUE(r.settle_received());
    tool waiting({"0", "expect", "--timeout", "5", "(old|new): [0-9]+"}, r.serial_path());
    ASSERT_TRUE(in_session(waiting, r.serial_path()));
    ASSERT_TRUE(r.host_send("noise\r\nnew: 7\r\n"));
    EXPECT_EQ(waiting.finish(), 0) << waiting.err_text;
    EXPECT_EQ(waiting.out_text, "new: 7\n");

    done back =
        comdrv({"0", "expect", "--backlog", "--timeout", "1", "old: [0-9]+"}, r.serial_path());
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "old: 42\n");
    e2e::end_session(r);
}

TEST(scripts, expect_times_out_and_refuses_a_bad_pattern)
{
    run r;
    ASSERT_TRUE(start_session(r));
    done late = comdrv({"0", "expect", "--timeout", "0.3", "never"}, r.serial_path());
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "comdrv: port 0: expect: no match within 300 ms\n");
    done bad = comdrv({"0", "expect", "a(b"}, r.serial_path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("comdrv: port 0: expect: bad pattern: "), std::string::npos) << bad.err;
    done none = comdrv({"1", "expect", "x"}, r.serial_path() + " loop");
    EXPECT_EQ(none.status, 2);
    e2e::end_session(r);
}

// The far end's echo and line ends, as a Linux console gives them.
const std::string vt_entry = ",vt";

// A login on a getty, driven only by the scripts beside the session: the
// real agetty on the far end's terminal, its login program a shell (no
// password, no user of this machine's), while the session's screen shows
// the whole exchange.
TEST(scripts, an_agetty_login_is_driven_by_expect_and_send)
{
    if (access("/usr/sbin/agetty", X_OK) != 0)
        GTEST_SKIP() << "agetty (util-linux) is not installed";
    scratch_dir dir;
    std::string shell = dir.at("login-shell");
    // agetty hands the name read at its prompt to its login program.
    {
        FILE* f = std::fopen(shell.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nprintf 'Welcome, %s\\n' \"$1\"\n"
                   "PS1='$ ' exec /bin/sh -i\n",
                   f);
        std::fclose(f);
        chmod(shell.c_str(), 0700);
    }
    null_modem line;
    ASSERT_TRUE(line.ok());
    run r;
    std::string table = line.port_path() + vt_entry;
    ASSERT_TRUE(start_session(r, table));
    far_program getty({"/usr/sbin/agetty", "-i", "-J", "-L", "--nohints", "--nohostname", "-l",
                       shell, "-o", "\\u", line.far_path().substr(5), "115200", "vt220"},
                      line.far_path(), dir.path, dir.at("getty.log"));
    ASSERT_GT(getty.pid, 0);

    done prompt = comdrv({"0", "expect", "--backlog", "login: $"}, table, 15000);
    ASSERT_EQ(prompt.status, 0) << prompt.err << getty.log_text() << r.dump();
    EXPECT_EQ(prompt.out, "login: \n");
    EXPECT_EQ(comdrv({"0", "send", "board\\r"}, table).status, 0);
    done shell_prompt = comdrv({"0", "expect", "\\$ $"}, table, 15000);
    ASSERT_EQ(shell_prompt.status, 0) << shell_prompt.err << r.dump();
    EXPECT_EQ(comdrv({"0", "send", "echo sum=$((6*7))\\r"}, table).status, 0);
    done sum = comdrv({"0", "expect", "sum=[0-9]+\\r"}, table, 15000);
    EXPECT_EQ(sum.status, 0) << sum.err << r.dump();
    EXPECT_EQ(sum.out, "sum=42\r\n");

    // The screen shows it all: the prompt, the host's echo of the name,
    // the shell's greeting, the command and its answer.
    ASSERT_TRUE(r.wait_screen("sum=42\r\n")) << r.dump();
    std::string screen = r.new_screen();
    size_t login = screen.find("login: board\r");
    size_t welcome = screen.find("Welcome, board\r\n");
    size_t command = screen.find("$ echo sum=$((6*7))\r\n");
    EXPECT_NE(login, std::string::npos) << r.dump();
    EXPECT_LT(login, welcome) << r.dump();
    EXPECT_LT(welcome, command) << r.dump();
    EXPECT_EQ(comdrv({"0", "send", "exit\\r"}, table).status, 0);
    e2e::end_session(r);
}

// A boot loader on the far end's terminal that boots on unless a key
// comes within its countdown, as U-Boot's autoboot does; once stopped it
// runs one command line. 0 when it was stopped and ran the line, 1 when it
// booted, 2 when its terminal failed.
int boot_loader(const std::string& tty, int seconds)
{
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    auto say = [fd](const std::string& text) {
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    // A key within `ms`, or 0.
    auto key = [fd](int ms) -> char {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1)
            return c ? c : 1;
        return 0;
    };
    say("U-Boot 2026.01\r\n\r\nHit any key to stop autoboot: " + std::to_string(seconds));
    int result = 1;
    for (int n = seconds - 1; n >= 0; --n) {
        if (key(1000) != 0) {
            say("\b\b\b 0 \r\n=> ");
            std::string line;
            for (char c; (c = key(10000)) != 0 && c != '\r';)
                line += c;
            say(line + "\r\nran " + line + "\r\n=> ");
            result = 0;
            break;
        }
        say("\b\b\b " + std::to_string(n));
    }
    if (result == 1)
        say("\r\nStarting kernel ...\r\n");
    close(fd);
    return result;
}

// The script stops the countdown, and the person sees it all.
TEST(scripts, a_boot_loader_countdown_is_stopped_by_a_script)
{
    null_modem line;
    ASSERT_TRUE(line.ok());
    run r;
    std::string table = line.port_path() + ",cr=cr";
    ASSERT_TRUE(start_session(r, table));
    tool hit({"0", "expect", "Hit any key"}, table);
    ASSERT_TRUE(in_session(hit, table));
    std::atomic<int> booted{-1};
    std::thread loader([&] { booted = boot_loader(line.far_path(), 5); });
    EXPECT_EQ(hit.finish(10000), 0) << hit.err_text;
    EXPECT_EQ(comdrv({"0", "send", " "}, table).status, 0);
    done prompt = comdrv({"0", "expect", "=> $"}, table, 10000);
    EXPECT_EQ(prompt.status, 0) << prompt.err;
    EXPECT_EQ(comdrv({"0", "send", "version\\r"}, table).status, 0);
    EXPECT_EQ(comdrv({"0", "expect", "ran version"}, table, 10000).status, 0);
    loader.join();
    EXPECT_EQ(booted, 0);
    ASSERT_TRUE(r.wait_screen("ran version\r\n=> ")) << r.dump();
    EXPECT_EQ(r.new_screen().find("Starting kernel"), std::string::npos) << r.dump();
    e2e::end_session(r);
}

// 64 MiB arrive while one watcher is stopped: it is dropped, with one line
// on its standard error once it goes on; the session and the other
// watcher get every byte.
TEST(scripts, a_stopped_watch_is_dropped_and_holds_back_nothing)
{
    scratch_dir dir;
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    tool reader({"0", "watch"}, table, false, dir.at("watched"));
    tool stopped({"0", "watch"}, table);
    ASSERT_TRUE(in_session(reader, table));
    ASSERT_TRUE(in_session(stopped, table));
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);

    std::string data;
    data.reserve(64u << 20);
    unsigned seed = 7;
    while (data.size() < (64u << 20)) {
        for (int i = 0; i < 79; ++i) {
            seed = seed * 1103515245u + 12345u;
            data += static_cast<char>('!' + (seed >> 16) % 90);
        }
        data += '\n';
    }
    r.mark();
    // The host keeps the reading watcher within 128 KiB of the line, so
    // that a loaded machine that delays it never lets it fall the 256 KiB
    // that would drop it too; the stopped one falls behind at once.
    auto watched_so_far = [&] {
        std::error_code e;
        auto n = std::filesystem::file_size(dir.at("watched"), e);
        return e ? size_t{0} : static_cast<size_t>(n);
    };
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
        ASSERT_TRUE(e2e::eventually([&] { return watched_so_far() + 128 * 1024 >= at; }, 30000))
            << "the reading watcher stopped at " << watched_so_far();
        ASSERT_TRUE(r.host_send(std::string_view(data).substr(at, 64 * 1024))) << at;
    }
    ASSERT_TRUE(r.wait_screen_bytes(data.size(), 30000));
    EXPECT_TRUE(r.new_screen().substr(0, data.size()) == data) << "the screen lost bytes";
    ASSERT_TRUE(r.settle_received());

    ASSERT_EQ(kill(stopped.pid, SIGCONT), 0);
    EXPECT_EQ(stopped.finish(10000), 1);
    EXPECT_EQ(stopped.err_text,
              "comdrv: watch: dropped by the session: this watch fell 256 KiB behind the line "
              "(or the session was ended)\n");
    EXPECT_LT(stopped.out_text.size(), data.size());

    e2e::end_session(r);
    EXPECT_EQ(reader.finish(10000), 0) << reader.err_text;
    std::string watched = e2e::file_bytes(dir.at("watched"));
    // The sentinel of settle_received came after the data.
    EXPECT_EQ(watched.size(), data.size() + 1);
    EXPECT_TRUE(watched.substr(0, data.size()) == data) << "the watcher lost bytes";
}

TEST(scripts, watch_shows_both_directions_marked_and_in_hex)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    tool both({"0", "watch", "--both"}, table);
    tool hex({"0", "watch", "--hex"}, table);
    tool delta({"0", "watch", "--both", "--stamp=delta"}, table);
    ASSERT_TRUE(in_session(both, table));
    ASSERT_TRUE(in_session(hex, table));
    ASSERT_TRUE(in_session(delta, table));
    ASSERT_TRUE(r.host_send("login: "));
    ASSERT_TRUE(r.settle_received());
    ASSERT_TRUE(r.type("root\r"));
    ASSERT_TRUE(r.wait_line("root\r"));
    ASSERT_TRUE(r.host_send("\r\n# "));
    ASSERT_TRUE(r.settle_received());
    e2e::end_session(r);
    EXPECT_EQ(both.finish(), 0);
    std::string s(1, e2e::sentinel);
    EXPECT_EQ(both.out_text, "< login: " + s + "\n> root\r\n< \r\n< # " + s);
    EXPECT_EQ(hex.finish(), 0);
    EXPECT_NE(hex.out_text.find("6c 6f 67 69 6e 3a 20"), std::string::npos) << hex.out_text;
    EXPECT_NE(hex.out_text.find(" login: "), std::string::npos) << hex.out_text;
    // Each line stamped with the time since the line before it.
    EXPECT_EQ(delta.finish(), 0);
    std::regex stamped("\\+0\\.000 < login: .\n(\\+[0-9]+\\.[0-9]{3} [<>] [^\n]*\n){3}");
    EXPECT_TRUE(std::regex_match(delta.out_text + "\n", stamped)) << delta.out_text;
}

// The script's text goes out while the person is at a prompt (its echo
// shows when the prompt is done), during an upload that waits on a FIFO,
// and from an F5 command through SOLKAV_CONTROL, which also expects the
// host's answer.
TEST(scripts, send_goes_out_at_a_prompt_in_an_upload_and_from_a_command)
{
    scratch_dir dir;
    run r;
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(
        start_session(r, "", {}, {{"PATH", build_dir() + ":" + (path ? path : "/usr/bin:/bin")}}));
    std::string table = r.serial_path();

    // At the capture's prompt.
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::capture_prompt));
    ASSERT_TRUE(r.type("ab"));
    ASSERT_TRUE(r.wait_screen("ab"));
    r.mark();
    EXPECT_EQ(comdrv({"0", "send", "at prompt\\r"}, table).status, 0);
    ASSERT_TRUE(r.wait_line("at prompt\r"));
    EXPECT_BYTES(r.new_line(), "at prompt\r");
    ASSERT_TRUE(r.type("\x08\x08\r"));  // the prompt left empty
    ASSERT_TRUE(r.wait_screen("at prompt\r\n")) << r.dump();

    // In an upload waiting for a FIFO's next line.
    std::string fifo = dir.at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f1, tty_texts::upload_prompt));
    ASSERT_TRUE(e2e::press_until(r, fifo + "\r", fifo + "\n"));
    ASSERT_EQ(write(writer, "one\n", 4), 4);
    ASSERT_TRUE(r.wait_line("one\r"));
    r.mark();
    EXPECT_EQ(comdrv({"0", "send", "between\\r"}, table).status, 0);
    ASSERT_TRUE(r.wait_line("between\r"));
    ASSERT_EQ(write(writer, "two\n", 4), 4);
    close(writer);
    ASSERT_TRUE(r.wait_line("two\r"));
    EXPECT_BYTES(r.new_line(), "between\rtwo\r");
    // A key typed before the upload has seen the FIFO's end would be
    // dropped as a key during an upload: what the host sends is shown only
    // once the upload is over.
    ASSERT_TRUE(r.host_send("after upload"));
    ASSERT_TRUE(r.wait_screen("after upload")) << r.dump();
    ASSERT_TRUE(r.settle_typed());

    // From a command, which has the terminal meanwhile.
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, dos_prompt));
    r.mark();
    ASSERT_TRUE(r.type("comdrv send 'ping\\r' && comdrv expect --timeout 5 'po.g'\r"));
    ASSERT_TRUE(r.wait_line("ping\r")) << r.dump();
    ASSERT_TRUE(r.host_send("pong\r\n"));
    ASSERT_TRUE(r.wait_screen(dos_return, 10000)) << r.dump();
    std::string screen = r.new_screen();
    EXPECT_NE(screen.find("pong\r\n"), std::string::npos) << r.dump();
    // The command's echo comes once the session is back.
    EXPECT_NE(screen.find(dos_return + "ping\r\n"), std::string::npos) << r.dump();
    e2e::end_session(r);
}

// Sixty-four expects wait at once and are all answered by one line; one
// whose client went away meanwhile leaves nothing behind.
TEST(scripts, sixty_four_expects_wait_at_once)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    std::vector<std::unique_ptr<tool>> waiting;
    for (int i = 0; i < 64; ++i)
        waiting.push_back(std::make_unique<tool>(
            std::vector<std::string>{"0", "expect", "--timeout", "20", "go [0-9]+"}, table));
    auto gone = std::make_unique<tool>(std::vector<std::string>{"0", "expect", "never"}, table);
    for (auto& t : waiting)
        ASSERT_TRUE(in_session(*t, table));
    ASSERT_TRUE(in_session(*gone, table));
    gone.reset();  // killed while it waits
    ASSERT_TRUE(r.host_send("go 64\r\n"));
    for (auto& t : waiting) {
        EXPECT_EQ(t->finish(10000), 0) << t->err_text;
        EXPECT_EQ(t->out_text, "go 64\n");
    }
    done after = comdrv({"0", "expect", "--backlog", "--timeout", "1", "go 64"}, table);
    EXPECT_EQ(after.status, 0) << after.err;
    e2e::end_session(r);
}

}  // namespace
