// F5 commands in a process group of their own: a stop anywhere in the
// group is seen and the group ended, nothing a command starts outlives it
// (jobs it left running, in its group or orphaned from a group of their
// own), and Ctrl-\ still ends the command and the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::run;

namespace {

// The process ids a command wrote to `path`, once it has written them all.
std::vector<pid_t> pids_in(run& r, const std::string& path, size_t count)
{
    std::vector<pid_t> pids;
    e2e::eventually(
        [&] {
            r.read_some();
            std::ifstream f(path);
            pids.clear();
            for (pid_t pid = 0; f >> pid;)
                pids.push_back(pid);
            return pids.size() >= count;
        },
        5000);
    return pids;
}

bool gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Every one of `pids` is gone (none left stopped, running or unreaped).
::testing::AssertionResult all_gone(run& r, const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (!e2e::eventually(
                [&] {
                    r.read_some();
                    return gone(pid);
                },
                5000))
            return ::testing::AssertionFailure() << "process " << pid << " is still there";
    return ::testing::AssertionSuccess();
}

}  // namespace

// A stop in the command's group, of its shell or of a process below it,
// is seen: the group is continued and ended, the session says so and goes
// on, and no process of the command is left behind.
TEST(command_group, a_stop_anywhere_in_the_group_ends_the_command)
{
    scratch_dir dir;
    std::string pids = dir.at("p");
    struct {
        const char* name;
        std::string line;
        size_t count;  // process ids it writes
    } cases[] = {
        {"a stopped shell with a stopped child",
         "sleep 100 & echo $! $$ > " + pids + "; kill -STOP $!; kill -STOP $$", 2},
        {"a grandchild that stops itself", "echo $$ > " + pids + "; sh -c 'kill -STOP $$'; true",
         1},
        {"as typed", "echo $$ > " + pids + "; sh -c 'kill -STOP $$'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pids.c_str());
        run r;
        ASSERT_TRUE(e2e::start_session(r));
        ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
        ASSERT_TRUE(e2e::press_until(r, c.line + "\r", tty_texts::dos_return, 10000)) << r.dump();
        EXPECT_BYTES(r.new_screen(), c.line + "\n" + tty_texts::dos_execute +
                                         tty_texts::command_stopped + tty_texts::dos_return);
        EXPECT_TRUE(all_gone(r, pids_in(r, pids, c.count)));
        // The session goes on: a typed key goes down the line.
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        e2e::end_session(r);
    }
}

// What a command leaves running when its shell ends is ended, with one
// line: a background job of its group, and one that a shell with job
// control moved to a group of its own, once it is orphaned.
TEST(command_group, jobs_left_running_are_ended)
{
    scratch_dir dir;
    std::string pids = dir.at("p");
    struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"in its group", "sleep 100 & echo $! > " + pids},
        {"in a group of its own", "set -m; sleep 100 & echo $! > " + pids},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pids.c_str());
        run r;
        ASSERT_TRUE(e2e::start_session(r));
        ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
        ASSERT_TRUE(e2e::press_until(r, c.line + "\r", tty_texts::dos_return, 10000)) << r.dump();
        EXPECT_BYTES(r.new_screen(),
                     c.line + "\n" + tty_texts::dos_execute +
                         "\r\nEnded what the command left running (1 process).\r\n" +
                         tty_texts::dos_return);
        EXPECT_TRUE(all_gone(r, pids_in(r, pids, 1)));
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        e2e::end_session(r);
    }
}

// Ctrl-\ typed during a command goes to the command's group, as the
// terminal's foreground, and to the session too: it ends the command and
// the session, whether the command ends on it or ignores it (then it is
// killed 3 seconds later), and the terminal is as it was.
TEST(command_group, ctrl_backslash_ends_the_command_and_the_session)
{
    scratch_dir dir;
    std::string pids = dir.at("p");
    struct {
        const char* name;
        std::string line;
        size_t count;  // process ids it writes
    } cases[] = {
        {"a command that ends on it", "echo $$ > " + pids + "; exec sleep 100", 1},
        {"a command that ignores it",
         "trap '' QUIT; sleep 100 & echo $$ $! > " + pids + "; wait $!", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pids.c_str());
        run r;
        termios before = r.console_termios();
        ASSERT_TRUE(e2e::start_session(r));
        ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
        ASSERT_TRUE(r.type(c.line + "\r"));
        std::vector<pid_t> command = pids_in(r, pids, c.count);
        ASSERT_EQ(command.size(), c.count) << r.dump();
        ASSERT_TRUE(r.type("\x1c"));
        EXPECT_EQ(r.wait_exit(3000 + 5000), 128 + SIGQUIT) << r.dump();
        EXPECT_TRUE(all_gone(r, command));
        EXPECT_TRUE(e2e::same_termios(before, r.console_termios()));
    }
}
