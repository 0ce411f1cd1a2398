#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "comdrv/kinds/tty_lock.h"
#include "fake/scratch_dir.h"
#include "fake/sleeper.h"

namespace {

// The pid is right-aligned in ten columns with a newline after it, eleven characters in all: 1234
// becomes six spaces, 1234 and the newline. The largest int has ten digits, so the buffer is big
// enough.
std::string ten_column_pid(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

// Zero and negative pids are skipped because kill would take 0 as the test's own process group and
// -1 as every process it may signal. The wait reaps the child, which as a zombie would still own
// its pid.
void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A pid that was a process of this test and is no more.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Until it is reaped the child keeps its pid and kill(pid, 0) would still find it; only after
    // this is the pid a dead one.
    waitpid(pid, nullptr, 0);
    return pid;
}

// A child of this test that has ended and is not reaped yet: a zombie,
// whose pid kill() still finds, as one is where nobody reaps (a
// container's first process that does not wait for its orphans).
pid_t zombie_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream in(stat_path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0)
            return pid;
        usleep(10000);
    }
    return pid;
}

class port_lock : public ::testing::Test {
  protected:
    void SetUp() override
    {
        lock_dir = scratch.path;
        setenv("SOLKAV_LOCK_DIR", lock_dir.c_str(), 1);

        // O_NOCTTY keeps the terminal from becoming the test's controlling one. O_CLOEXEC keeps
        // programs the test starts from inheriting the descriptor and so appearing to have the
        // device open.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        device = ptsname(master);
        fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The name is the path below /dev with slashes turned into underscores: /dev/pts/5 gives
        // LCK..pts_5.
        lock_file = lock_dir + "/LCK..pts_" + device.substr(std::strlen("/dev/pts/"));
    }
    void TearDown() override
    {
        // Runs after every test, also when the port was already released or SetUp stopped early
        // with fd still -1, so release has to accept both. The variable is cleared last so that
        // release still sees the scratch directory.
        port_lock_release(device, fd);
        if (fd >= 0)
            close(fd);
        if (master >= 0)
            close(master);
        unsetenv("SOLKAV_LOCK_DIR");
    }

    void write_lock(const std::string& content)
    {
        std::ofstream(lock_file, std::ios::binary) << content;
    }
    // A missing file reads as "(none)", which keeps it apart from an empty one.
    std::string read_lock()
    {
        std::ifstream in(lock_file, std::ios::binary);
        if (!in)
            return "(none)";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Starts at -1, which is neither answer, so a failed ioctl cannot pass for "off".
    int exclusive()
    {
        int on = -1;
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &on), 0);
        return on;
    }

    scratch_dir scratch;
    std::string lock_dir;
    std::string device;     // the pseudo-terminal slave, /dev/pts/N
    std::string lock_file;  // what the lock file of `device` must be
    int master = -1;
    int fd = -1;
    std::string error;
};

TEST_F(port_lock, lock_file_is_named_after_the_real_device)
{
    std::string link = lock_dir + "/usb-Vendor_Adapter-if00-port0";
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    EXPECT_EQ(port_lock_file(device), lock_file);
    EXPECT_EQ(port_lock_file(link), lock_file);
    // Devices that do not exist here keep the name they were given.
    EXPECT_EQ(port_lock_file("/dev/ttyUSB9"), lock_dir + "/LCK..ttyUSB9");
    EXPECT_EQ(port_lock_file("/dev/serial/none/x"), lock_dir + "/LCK..serial_none_x");
}

// Exclusive mode is left alone: it would outlive a session killed on a
// pseudo-terminal whose master stays open, and refuse the next one.
TEST_F(port_lock, free_port_is_taken_with_both_locks_and_given_back)
{
    ASSERT_TRUE(port_lock_acquire(device, fd, error)) << error;
    EXPECT_EQ(read_lock(), ten_column_pid(getpid()));
    EXPECT_EQ(exclusive(), 0);
    // A flock belongs to the open file, not to the process, so a second open conflicts even within
    // this test; a dup of fd would not.
    int other = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);

    port_lock_release(device, fd);
    EXPECT_EQ(read_lock(), "(none)");
    EXPECT_EQ(exclusive(), 0);
    // fd is still open here, so this succeeds only if release itself dropped the flock.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(port_lock, lock_file_of_a_live_process_refuses_the_port)
{
    pid_t holder = start_sleep();
    ASSERT_GT(holder, 0);
    struct {
        const char* form;
        std::string content;
    } forms[] = {
        {"ten columns", ten_column_pid(holder)},
        {"bare", std::to_string(holder) + "\n"},
        {"binary", std::string(reinterpret_cast<const char*>(&holder), sizeof holder)},
    };
    std::string held_by = "PID " + std::to_string(holder) + " (sleep)";
    for (const auto& f : forms) {
        write_lock(f.content);
        error.clear();
        EXPECT_FALSE(port_lock_acquire(device, fd, error)) << f.form;
        EXPECT_EQ(error, "in use by " + held_by) << f.form;
        EXPECT_EQ(kinds::port_holder(device), held_by) << f.form;
        EXPECT_EQ(read_lock(), f.content) << f.form;
        EXPECT_EQ(exclusive(), 0) << f.form;
    }
    stop(holder);
}

TEST_F(port_lock, stale_lock_file_is_removed_and_the_port_taken)
{
    const std::string stale[] = {ten_column_pid(dead_pid()), "", "garbage\n", "0\n",
                                 "12345678901234\n"};
    for (const std::string& content : stale) {
        write_lock(content);
        error.clear();
        EXPECT_EQ(kinds::port_holder(device), "") << content;
        EXPECT_TRUE(port_lock_acquire(device, fd, error)) << content << ": " << error;
        EXPECT_EQ(read_lock(), ten_column_pid(getpid())) << content;
        port_lock_release(device, fd);
    }
}

TEST_F(port_lock, lock_file_of_a_zombie_is_stale)
{
    pid_t zombie = zombie_pid();
    ASSERT_EQ(kill(zombie, 0), 0);
    write_lock(ten_column_pid(zombie));
    EXPECT_EQ(kinds::port_holder(device), "");
    EXPECT_TRUE(port_lock_acquire(device, fd, error)) << error;
    EXPECT_EQ(read_lock(), ten_column_pid(getpid()));
    waitpid(zombie, nullptr, 0);
}

TEST_F(port_lock, release_removes_only_a_lock_file_of_our_own)
{
    ASSERT_TRUE(port_lock_acquire(device, fd, error)) << error;
    pid_t other = start_sleep();
    ASSERT_GT(other, 0);
    // Overwrites our own lock file with another living pid, so release has to go by the content
    // and not by having created the file.
    write_lock(ten_column_pid(other));
    port_lock_release(device, fd);
    EXPECT_EQ(read_lock(), ten_column_pid(other));
    stop(other);
}

TEST_F(port_lock, flock_of_another_open_file_refuses_the_port)
{
    int other = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(port_lock_acquire(device, fd, error));
    // The other open file is this test's own, so no other process is seen.
    EXPECT_EQ(error, "in use by another program");
    // A refusal by flock must leave no lock file of ours behind.
    EXPECT_EQ(read_lock(), "(none)");
    EXPECT_EQ(exclusive(), 0);
    close(other);
}

// The far end of a pseudo-terminal of its own, as socat or qemu is: a
// process holding the master and the slave open, the slave in exclusive
// mode when asked (as a session killed on it leaves it). Its slave's name
// in `slave`.
pid_t start_far_end(bool exclusive, std::string& slave)
{
    // Close-on-exec on the pipe is what ends the parent's read: once the child becomes sleep, its
    // write end closes and the parent sees end of file.
    int name_pipe[2];
    if (pipe2(name_pipe, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Neither terminal descriptor here has O_CLOEXEC, since both must stay open in the sleep
        // that replaces this child.
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
            _exit(127);
        std::string name = ptsname(m);
        int s = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (s < 0 || (exclusive && ioctl(s, TIOCEXCL) != 0))
            _exit(127);
        if (write(name_pipe[1], name.data(), name.size()) != ssize_t(name.size()))
            _exit(127);
        // exec keeps the pid, so the pid returned to the caller is that of the far end. The 30
        // seconds limit how long it lingers if a failed assertion skips the stop.
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's own write end has to go first, or the read below would never reach end of file.
    close(name_pipe[1]);
    char buf[64];
    ssize_t n;
    slave.clear();
    // Reads until end of file and retries after a signal. A child that failed before writing
    // leaves the name empty, which the caller checks.
    while ((n = read(name_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            slave.append(buf, size_t(n));
    close(name_pipe[0]);
    return pid;
}

// Exclusive mode refuses only while a program that may have set it has the
// device open: left by a program that died on a pseudo-terminal whose far
// end keeps it, it does not. The far end is never the holder, whatever it
// has open; nothing of the other program's is undone.
TEST_F(port_lock, exclusive_mode_refuses_only_while_another_program_has_the_device)
{
    struct {
        const char* what;
        bool exclusive;
        bool other_opens;
        bool taken;
    } cases[] = {
        {"exclusive, only the far end has it", true, false, true},
        {"exclusive, another program has it open", true, true, false},
        {"not exclusive, another program has it open", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string slave;
        pid_t far = start_far_end(c.exclusive, slave);
        ASSERT_GT(far, 0);
        ASSERT_FALSE(slave.empty());
        pid_t other = c.other_opens ? start_sleep(slave) : 0;
        ASSERT_GE(other, 0);
        std::string other_name = "PID " + std::to_string(other) + " (sleep)";
        EXPECT_EQ(kinds::port_user(slave), c.other_opens ? other_name : "");
        EXPECT_EQ(kinds::port_holder(slave), c.other_opens ? other_name : "");

        int mine = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(mine, 0);
        error.clear();
        EXPECT_EQ(port_lock_acquire(slave, mine, error), c.taken) << error;
        EXPECT_EQ(error, c.taken ? "" : "in use by " + other_name);
        EXPECT_EQ(kinds::port_exclusive(mine), c.exclusive);
        std::string file = port_lock_file(slave);
        EXPECT_EQ(std::filesystem::exists(file), c.taken);
        port_lock_release(slave, mine);
        EXPECT_FALSE(std::filesystem::exists(file));
        close(mine);
        stop(other);
        stop(far);
    }
}

TEST_F(port_lock, holder_is_found_among_the_processes_with_the_device_open)
{
    EXPECT_EQ(kinds::port_holder(device), "");  // this process does not count
    pid_t holder = start_sleep(device);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(kinds::port_holder(device), "PID " + std::to_string(holder) + " (sleep)");
    std::string link = lock_dir + "/by-id-link";
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    EXPECT_EQ(kinds::port_holder(link), "PID " + std::to_string(holder) + " (sleep)");
    stop(holder);
    EXPECT_EQ(kinds::port_holder(device), "");
}

TEST_F(port_lock, missing_lock_directory_leaves_the_lock_file_out)
{
    // Replaces the directory set by the fixture. Without a place for the lock file the port is
    // still taken, on the flock alone, and the directory is not created.
    setenv("SOLKAV_LOCK_DIR", (lock_dir + "/missing").c_str(), 1);
    EXPECT_TRUE(port_lock_acquire(device, fd, error)) << error;
    int other = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    EXPECT_FALSE(std::filesystem::exists(lock_dir + "/missing"));
}

TEST_F(port_lock, plain_file_takes_the_flock_and_the_lock_file)
{
    std::string path = lock_dir + "/device";
    std::ofstream(path) << "";
    int file_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    EXPECT_TRUE(port_lock_acquire(path, file_fd, error)) << error;
    std::string file_lock = port_lock_file(path);
    // Outside /dev the whole path goes into the name without its leading slash, so /tmp/x/device
    // gives LCK..tmp_x_device. The nine characters compared rely on the scratch directory being
    // under /tmp.
    EXPECT_EQ(file_lock.substr(file_lock.rfind('/') + 1).substr(0, 9), "LCK..tmp_");
    EXPECT_TRUE(std::filesystem::exists(file_lock));
    port_lock_release(path, file_fd);
    EXPECT_FALSE(std::filesystem::exists(file_lock));
    close(file_fd);
}

}  // namespace
