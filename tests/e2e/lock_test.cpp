// One program per port: a port held by another program is refused with a
// line naming the holder; a stale lock file does not block, nor does
// anything a session that died left on the port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::run;

using tty_texts::guidance_end;

struct lock_dir : scratch_dir {
    std::string file_for(const std::string& device) const
    {
        std::string rest = device.substr(std::string("/dev/").size());
        for (char& c : rest)
            if (c == '/')
                c = '_';
        return path + "/LCK.." + rest;
    }
};

void write_lock(const std::string& file, long pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    std::ofstream(file) << text;
}

TEST(lock, second_program_on_the_port_is_refused_with_the_holder_named)
{
    lock_dir locks;
    run first, second;
    std::map<std::string, std::string> env = {{"COMDRV", first.serial_path()},
                                              {"SOLKAV_LOCK_DIR", locks.path}};
    ASSERT_TRUE(first.start({}, env));
    ASSERT_TRUE(first.wait_screen(guidance_end)) << first.dump();

    ASSERT_TRUE(second.start({}, env));
    EXPECT_EQ(second.wait_exit(), 1);
    std::string holder = "in use by PID " + std::to_string(first.pid()) + " (solkav)";
    EXPECT_NE(second.err.find("comdrv: port 0: " + first.serial_path() + ": " + holder + "\n"),
              std::string::npos)
        << second.dump();
    // The table has a port 0: the driver is there, the port is not.
    EXPECT_EQ(second.err.find(texts::no_combios), std::string::npos) << second.dump();

    // The first session is untouched and still carries traffic.
    first.mark();
    ASSERT_TRUE(first.type("q"));
    EXPECT_TRUE(first.wait_line("q")) << first.dump();
    ASSERT_TRUE(first.type(e2e::key_f10));
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(locks.file_for(first.serial_path())));
}

TEST(lock, lock_file_of_a_live_process_refuses_and_a_stale_one_does_not)
{
    lock_dir locks;
    {
        run r;
        write_lock(locks.file_for(r.serial_path()), getpid());
        ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path()}, {"SOLKAV_LOCK_DIR", locks.path}}));
        EXPECT_EQ(r.wait_exit(), 1);
        EXPECT_NE(r.err.find("in use by PID " + std::to_string(getpid())), std::string::npos)
            << r.dump();
    }
    {
        run r;
        pid_t gone = fork();
        if (gone == 0)
            _exit(0);
        waitpid(gone, nullptr, 0);
        std::string file = locks.file_for(r.serial_path());
        write_lock(file, gone);
        ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path()}, {"SOLKAV_LOCK_DIR", locks.path}}));
        ASSERT_TRUE(r.wait_screen(guidance_end)) << r.dump();
        std::ifstream in(file);
        std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char mine[16];
        std::snprintf(mine, sizeof mine, "%10ld\n", static_cast<long>(r.pid()));
        EXPECT_EQ(held, mine);
        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0);
    }
}

// A session dies, however, on a pseudo-terminal whose far end (the test,
// as qemu -serial pty or socat would) keeps it open: the next session on
// it opens the port and carries traffic both ways, and while it runs the
// port is still refused to a third, with the holder named.
TEST(lock, session_that_died_leaves_nothing_that_refuses_the_next)
{
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // inherited: no core files from the crashes
    for (int sig : {SIGKILL, SIGSEGV, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        lock_dir locks;
        run line;  // its serial pseudo-terminal is the port; the test is its far end
        std::map<std::string, std::string> env = {{"COMDRV", line.serial_path()},
                                                  {"SOLKAV_LOCK_DIR", locks.path}};
        ASSERT_TRUE(line.start({}, env));
        ASSERT_TRUE(line.wait_screen(guidance_end)) << line.dump();
        ASSERT_EQ(kill(line.pid(), sig), 0);
        line.wait_exit();

        run next;
        ASSERT_TRUE(next.start({}, env));
        ASSERT_TRUE(next.wait_screen(guidance_end)) << next.dump() << line.dump();
        EXPECT_EQ(next.err, "") << next.dump();
        line.mark();
        ASSERT_TRUE(next.type("k"));
        EXPECT_TRUE(line.wait_line("k")) << line.dump();
        ASSERT_TRUE(line.host_send("from the far end\r"));
        EXPECT_TRUE(next.wait_screen("from the far end\r\n")) << next.dump();

        run third;
        ASSERT_TRUE(third.start({}, env));
        EXPECT_EQ(third.wait_exit(), 1);
        EXPECT_NE(third.err.find(": in use by PID " + std::to_string(next.pid()) + " (solkav)\n"),
                  std::string::npos)
            << third.dump();

        ASSERT_TRUE(next.type(e2e::key_f10));
        EXPECT_EQ(next.wait_exit(), 0) << next.dump();
    }
}

}  // namespace
