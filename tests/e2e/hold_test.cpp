// A line held by comdrv hold while sessions, scripts and harnesses come
// and go: the serial pseudo-terminal of the harness is the board, held
// from before the first session; solkav and comdrv attach use it through
// the hold.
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
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using e2e::run;
using e2e::start_session;

namespace {

using e2e::comdrv;
using e2e::comdrv_bin;
using e2e::env_words;
using e2e::hold;
using e2e::record;
using e2e::tool_env;

TEST(hold, a_session_attaches_types_and_leaves_the_port_held)
{
    run r;
    scratch_dir dir;
    std::string table = r.serial_path() + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    // The board boots while nobody watches.
    ASSERT_TRUE(r.host_send("U-Boot 2027\r\nbooting\r\nlogin: "));
    ASSERT_TRUE(
        e2e::eventually([&] { return record(dir).find("< login: ") != std::string::npos; }));

    ASSERT_TRUE(r.start({"0"}, {{"COMDRV", table}}));
    // The replay after the guidance box, then how much more and where.
    ASSERT_TRUE(r.wait_screen(e2e::guidance_end));
    ASSERT_TRUE(r.wait_screen("the record is " + dir.at("line.log"))) << r.dump();
    size_t box = r.screen.find(e2e::guidance_end);
    EXPECT_NE(r.screen.find(e2e::shown("U-Boot 2027\r\nbooting\r\nlogin: "), box),
              std::string::npos)
        << r.dump();

    r.mark();
    ASSERT_TRUE(r.type("root\r"));
    ASSERT_TRUE(r.wait_line("root\r")) << r.dump();
    ASSERT_TRUE(r.host_send("Password: "));
    ASSERT_TRUE(r.wait_screen("Password: ")) << r.dump();

    // A second person is refused with the PID of the one who types.
    run other;
    ASSERT_TRUE(other.start({"0"}, {{"COMDRV", table}}));
    EXPECT_NE(other.wait_exit(), 0);
    EXPECT_NE(other.err.find("PID " + std::to_string(r.pid()) + " types on this port"),
              std::string::npos)
        << other.dump();

    // A reader beside the session is told where the hold's record is.
    {
        int notes[2];
        ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);
        pid_t reader = fork();
        if (reader == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(notes[1], 2);
            e2e::program_image(comdrv_bin(), {"0", "attach", "--read-only", "--replay", "1"},
                               tool_env(table))
                .exec();
        }
        close(notes[1]);
        std::string said;
        ASSERT_TRUE(e2e::eventually([&] {
            char buf[512];
            pollfd p{notes[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                ssize_t n = read(notes[0], buf, sizeof buf);
                if (n > 0)
                    said.append(buf, static_cast<size_t>(n));
            }
            return said.find('\n') != std::string::npos;
        }));
        kill(reader, SIGTERM);
        waitpid(reader, nullptr, 0);
        close(notes[0]);
        EXPECT_NE(said.find("the record is " + dir.at("line.log")), std::string::npos) << said;
    }

    // Release is refused while the session types.
    e2e::program_result refused = comdrv({"release", "0"}, table);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("types on this port"), std::string::npos) << refused.err;

    e2e::end_session(r);
    // Still held: what arrives now is recorded.
    ASSERT_TRUE(r.host_send("after the session\r\n"));
    ASSERT_TRUE(e2e::eventually([&] {
        return record(dir).find("after the session") != std::string::npos;
    })) << record(dir)
        << h.err_text;
    e2e::program_result released = comdrv({"release", "0"}, table);
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(h.finish(), 0) << h.err_text;
    std::string rec = record(dir);
    EXPECT_NE(rec.find("# hold start"), std::string::npos) << rec;
    EXPECT_NE(rec.find("> root"), std::string::npos) << rec;
    EXPECT_NE(rec.find("# hold end"), std::string::npos) << rec;
}

TEST(hold, a_stop_signal_closes_the_record_and_frees_the_device)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        run r;
        scratch_dir dir;
        std::string table = r.serial_path() + ",log=" + dir.at("line.log");
        {
            hold h(table);
            ASSERT_TRUE(h.ready()) << h.err_text;
            kill(h.pid, sig);
            EXPECT_EQ(h.finish(), 0) << h.err_text;
        }
        EXPECT_NE(record(dir).find("# hold end (SIG"), std::string::npos) << record(dir);
        // The lock is gone: a session takes the device itself.
        ASSERT_TRUE(start_session(r, table));
        e2e::end_session(r);
    }
}

TEST(hold, attach_relays_stdin_and_stdout_and_ends_as_documented)
{
    run r;
    std::string table = r.serial_path();
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(r.host_send("line one\nline two\nline three\n"));
    ASSERT_TRUE(r.host_send("\xa4"));
    // The backlog is there before anyone attached.
    std::string out;
    int status = e2e::command_output("printf 'ls\\r' | timeout 10 " + env_words(table) + " " +
                                         comdrv_bin() + " 0 attach --replay 3 2>/dev/null",
                                     out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "line two\nline three\n\xa4");
    ASSERT_TRUE(r.wait_line("ls\r"));

    // Read-only beside one who types, and a second one who types refused.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t typer = fork();
    if (typer == 0) {
        dup2(in[0], 0);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        e2e::program_image(comdrv_bin(), {"0", "attach"}, tool_env(table)).exec();
    }
    close(in[0]);
    // Attached once what it types reaches the line.
    ASSERT_EQ(write(in[1], "x", 1), 1);
    ASSERT_TRUE(r.wait_line("x"));
    std::string out_second;
    EXPECT_EQ(e2e::command_output(env_words(table) + " " + comdrv_bin() +
                                      " 0 attach --typed < /dev/null 2>&1",
                                  out_second),
              2);
    EXPECT_NE(out_second.find("PID " + std::to_string(typer) + " types"), std::string::npos)
        << out_second;
    close(in[1]);
    int st = 0;
    ASSERT_EQ(waitpid(typer, &st, 0), typer);
    EXPECT_EQ(WEXITSTATUS(st), 0);

    // A signal ends it with 128+N; the hold's end with 3.
    e2e::program_result spy;
    pid_t watcher = fork();
    if (watcher == 0)
        e2e::program_image(comdrv_bin(), {"0", "attach", "--read-only"}, tool_env(table)).exec();
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes("/proc/" + std::to_string(watcher) + "/wchan").find("poll") !=
               std::string::npos;
    }));
    e2e::program_result released = comdrv({"release", "0"}, table);
    EXPECT_EQ(released.status, 0) << released.err;
    ASSERT_EQ(waitpid(watcher, &st, 0), watcher);
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(h.finish(), 0);
}

TEST(hold, the_holder_killed_is_a_lost_port_and_a_new_hold_brings_it_back)
{
    run r;
    std::string table = r.serial_path();
    auto first = std::make_unique<hold>(table);
    ASSERT_TRUE(first->ready()) << first->err_text;
    ASSERT_TRUE(start_session(r, table));
    ASSERT_TRUE(r.host_send("one\r\n"));
    ASSERT_TRUE(r.wait_screen("one")) << r.dump();
    r.mark();
    // kill -9 of the whole hold: the parent and its child.
    pid_t parent = first->pid;
    std::string children = e2e::file_bytes("/proc/" + std::to_string(parent) + "/task/" +
                                           std::to_string(parent) + "/children");
    kill(std::stoi(children), SIGKILL);
    // Its parent sees it go, and ends.
    EXPECT_EQ(first->finish(), 2);
    ASSERT_TRUE(r.wait_screen("lost")) << r.dump();
    // The session waits for a hold and never takes the device itself.
    hold second(table);
    ASSERT_TRUE(second.ready()) << second.err_text;
    ASSERT_TRUE(r.wait_screen("is back", 5000)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.host_send("two\r\n"));
    ASSERT_TRUE(r.wait_screen("two")) << r.dump();
    e2e::end_session(r);
}

TEST(hold, a_session_killed_leaves_the_hold_untouched)
{
    run r;
    std::string table = r.serial_path();
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(start_session(r, table));
    kill(r.pid(), SIGKILL);
    r.wait_exit();
    ASSERT_TRUE(r.host_send("still there\n"));
    std::string out;
    // Nobody types any more: a new one who types gets in.
    int status = e2e::command_output("timeout 10 " + env_words(table) + " " + comdrv_bin() +
                                         " 0 attach --replay 1 < /dev/null 2>/dev/null",
                                     out);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("still there"), std::string::npos) << e2e::visible(out);
}

TEST(hold, the_devices_found_on_the_machine_are_held_only_by_name)
{
    std::map<std::string, std::string> env = tool_env("");
    env.erase("COMDRV");
    e2e::program_result r = e2e::run_program(comdrv_bin(), {"hold"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("held only by name"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Voluntary and forced context switches of a process: each wake-up is one.
long switches(pid_t pid)
{
    std::string status = e2e::file_bytes("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(key);
        if (at != std::string::npos)
            total += std::atol(status.c_str() + at + std::strlen(key));
    }
    return total;
}

TEST(hold, an_idle_hold_of_a_present_port_sleeps_without_waking)
{
    run r;
    scratch_dir dir;
    std::string table = r.serial_path() + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    std::string children = e2e::file_bytes("/proc/" + std::to_string(h.pid) + "/task/" +
                                           std::to_string(h.pid) + "/children");
    pid_t holder = std::stoi(children);
    ASSERT_TRUE(r.host_send("first\n"));
    ASSERT_TRUE(e2e::eventually([&] { return record(dir).find("first") != std::string::npos; }));
    long before = switches(holder);
    long ticks = e2e::cpu_ticks(holder);
    e2e::poll_pause_ms(500);
    // The sentinel ends the quiet spell: the hold woke for it and no more
    // (a look every 10 ms would have been 50 wake-ups).
    ASSERT_TRUE(r.host_send("end of the quiet\n"));
    ASSERT_TRUE(e2e::eventually([&] {
        return record(dir).find("end of the quiet") != std::string::npos;
    })) << record(dir);
    EXPECT_LE(switches(holder) - before, 4);
    EXPECT_LE(e2e::cpu_ticks(holder) - ticks, 1);
}

}  // namespace

namespace {

// Zephyr's twister with --device-serial-pty: the program's standard input,
// output and error are a pseudo-terminal's master side; twister reads and
// writes the slave.
TEST(hold, attach_under_the_twister_pty_pattern)
{
    run r;
    std::string table = r.serial_path();
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Attached before or after the prompt came, it sees it.
    e2e::program_image image(comdrv_bin(), {"0", "attach", "--replay", "1"}, tool_env(table));
    pid_t pid = fork();
    if (pid == 0) {
        close(slave);
        dup2(master, 0);
        dup2(master, 1);
        dup2(master, 2);
        image.exec();
    }
    close(master);
    ASSERT_TRUE(r.host_send("uart:~$ "));
    std::string seen;
    ASSERT_TRUE(e2e::eventually([&] {
        char buf[256];
        pollfd p{slave, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(slave, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("uart:~$ ") != std::string::npos;
    })) << e2e::visible(seen);
    ASSERT_EQ(write(slave, "kernel version\r", 15), 15);
    ASSERT_TRUE(r.wait_line("kernel version\r"));
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    close(slave);
}

}  // namespace

// A hold whose entry says zmodem=auto starts no rz of its own: the far
// end's ZMODEM header is held back from nobody, and what follows it keeps
// coming to those who attach (a session attached through the hold runs
// its own watch).
TEST(hold, zmodem_auto_in_a_hold_holds_nothing_back)
{
    run r;
    std::string table = r.serial_path() + ",zmodem=auto";
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    // Attached once a line the host sends reaches it.
    e2e::attached spy(table, {"--read-only"});
    bool attached = false;
    for (int tries = 0; tries < 50 && !attached; ++tries)
        attached = r.host_send("ping\n") && spy.wait_out("ping\n", 200);
    ASSERT_TRUE(attached) << spy.seen;
    ASSERT_TRUE(r.host_send("before\n**\x18"
                            "B00000000000000\r\x8a\x11"
                            "after\n"));
    ASSERT_TRUE(r.host_send("end\n"));
    EXPECT_TRUE(spy.wait_out("after\nend\n")) << spy.seen;
    e2e::program_result released = comdrv({"release", "0"}, table);
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(h.finish(), 0) << h.err_text;
}
