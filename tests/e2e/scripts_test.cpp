// Scripts beside the person: comdrv N send, expect and watch reach the
// running session through its control socket, as from another terminal,
// while the session goes on at its own terminal (a pseudo-terminal of the
// harness) and shows the whole exchange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using e2e::run;
using e2e::start_session;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

std::string build_dir()
{
    std::string solkav = SOLKAV_BIN;
    return solkav.substr(0, solkav.rfind('/'));
}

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

    tool(const std::vector<std::string>& args, const std::string& comdrv, bool with_input = false)
    {
        int o[2], e[2], i[2] = {-1, -1};
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0 ||
            (with_input && pipe2(i, O_CLOEXEC) != 0))
            return;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            if (with_input)
                dup2(i[0], 0);
            std::vector<std::string> argv_s = {build_dir() + "/comdrv"};
            argv_s.insert(argv_s.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& s : argv_s)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            std::map<std::string, std::string> env = {{"COMDRV", comdrv},
                                                      {"SOLKAV_LOCK_DIR", e2e::test_lock_dir()},
                                                      {"PATH", "/usr/bin:/bin"},
                                                      {"TZ", "UTC"}};
            env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
            std::vector<std::string> env_s;
            for (const auto& [k, v] : env)
                env_s.push_back(k + "=" + v);
            std::vector<char*> envp;
            for (std::string& s : env_s)
                envp.push_back(s.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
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
    bool waiting = e2e::eventually([&] {
        return e2e::file_bytes(wchan).find("unix_stream") != std::string::npos;
    });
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

    done back = comdrv({"0", "expect", "--backlog", "--timeout", "1", "old: [0-9]+"},
                       r.serial_path());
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

}  // namespace
