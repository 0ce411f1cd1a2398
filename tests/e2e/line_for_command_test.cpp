// The line lent to an F5 command: files moved with the real lrzsz
// programs both ways, every byte value carried raw both ways, what the
// command leaves unread shown after it in order, and nothing else of the
// session reaching the command.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "common/loopback.h"
#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::run;

namespace {

bool have(const char* program)
{
    std::string command = "command -v "s + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class line_for_command : public ::testing::TestWithParam<e2e::transfer> {};

// On a tty port, with a capture open: the file arrives identical and the
// capture holds nothing of the transfer.
TEST_P(line_for_command, moves_a_file_with_lrzsz)
{
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    scratch_dir dir;
    run r;
    ASSERT_TRUE(e2e::start_session(r, line.port_path()));
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::capture_prompt));
    ASSERT_TRUE(e2e::press_until(r, dir.at("capture") + "\r", ""));

    // YMODEM waits for an acknowledgement after each KiB: a smaller file.
    e2e::move_file(r, line, GetParam(),
                   GetParam() == e2e::transfer::ymodem_to_far ? 64 * 1024 : 256 * 1024);

    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::closed(dir.at("capture"))));
    EXPECT_BYTES(dir.read("capture"), "after");
    e2e::end_session(r);
}

INSTANTIATE_TEST_SUITE_P(lrzsz, line_for_command,
                         ::testing::Values(e2e::transfer::zmodem_to_far,
                                           e2e::transfer::zmodem_from_far,
                                           e2e::transfer::ymodem_to_far),
                         [](const auto& info) { return e2e::transfer_name(info.param); });

// The command reads exactly 1 KiB holding every byte value, writes 1 KiB
// back and ends, while far more arrives. It gets its bytes unchanged (no
// echo, no line-end or signal characters acted on), the far end gets its
// bytes unchanged and before a key typed after the return, and the rest
// is shown after the return in order, before what arrives later.
TEST(line_for_command_bytes, pass_raw_and_what_is_not_read_is_shown_after_the_command)
{
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    scratch_dir dir;
    std::string to_command = e2e::random_binary(1024, 3);
    std::string back = dir.write("back", e2e::random_binary(1024, 4));
    back = dir.read("back");
    std::string rest(160 * 1024, ' ');
    std::mt19937 random(5);
    for (char& c : rest)
        c = static_cast<char>('!' + random() % 94);  // printable: shown as sent

    run r;
    ASSERT_TRUE(e2e::start_session(r, line.port_path()));
    dir.write("run", "cd " + dir.path + " && dd bs=1024 count=1 iflag=fullblock " +
                         "<\"$SOLKAV_LINE\" >got 2>/dev/null && cat back >\"$SOLKAV_LINE\"\n");
    ASSERT_TRUE(e2e::start_command(r, "sh " + dir.at("run")));
    ASSERT_TRUE(line.far_send(r, to_command + rest, 10000));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 10000, after));
    EXPECT_BYTES(dir.read("got"), to_command);

    for (int i = 0; i < 100 && r.screen.size() - after < rest.size(); ++i)
        r.wait_screen(rest.substr(rest.size() - 16), 100);
    ASSERT_TRUE(line.far_send(r, "later"));
    ASSERT_TRUE(r.wait_screen("later"));
    EXPECT_BYTES(r.screen.substr(after), rest + "later");

    ASSERT_TRUE(r.type("Z"));
    std::string got;
    line.far_read(r, got, back.size() + 1);
    EXPECT_BYTES(got, back + "Z");
    EXPECT_BYTES(r.err, "");
    e2e::end_session(r);
}

// On the loopback plug the command reads back what it writes.
TEST(line_for_command_bytes, loop_plug_gives_the_command_its_own_bytes)
{
    scratch_dir dir;
    std::string data = dir.write("data", e2e::random_binary(64 * 1024, 6));
    data = dir.read("data");
    run r;
    ASSERT_TRUE(e2e::start_session(r, "loop"));
    dir.write("run", "cd " + dir.path + " && cat data >\"$SOLKAV_LINE\" &\n" + "cd " + dir.path +
                         " && dd bs=4096 count=16 iflag=fullblock " +
                         "<\"$SOLKAV_LINE\" >got 2>/dev/null\nwait\n");
    ASSERT_TRUE(e2e::start_command(r, "sh " + dir.at("run")));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 10000, after));
    EXPECT_TRUE(dir.read("got") == data) << dir.read("got").size() << " bytes came back";
    // A typed key comes back from the plug: echoed, then received.
    ASSERT_TRUE(r.type("x"));
    ASSERT_TRUE(r.wait_screen("xx"));
    EXPECT_BYTES(r.screen.substr(after), "xx");
    e2e::end_session(r);
}

// A far end slow to read holds the command back, the way the device
// itself would (its writes wait), and every byte arrives in order.
TEST(line_for_command_bytes, far_end_slow_to_read_holds_the_command_back)
{
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    scratch_dir dir;
    // Far more than every buffer on the way holds.
    std::string data = dir.write("data", e2e::random_binary(1024 * 1024, 7));
    data = dir.read("data");
    run r;
    ASSERT_TRUE(e2e::start_session(r, line.port_path()));
    ASSERT_TRUE(e2e::start_command(r, "cat " + dir.at("data") + " >\"$SOLKAV_LINE\""));
    r.wait_screen("never", 500);  // the far end looks away for a while
    std::string got;
    EXPECT_TRUE(line.far_read(r, got, data.size(), 20000)) << got.size() << " bytes arrived";
    EXPECT_TRUE(got == data) << "the bytes arrived changed";
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
    EXPECT_BYTES(r.err, "");
    e2e::end_session(r);
}

// A line that takes nothing: when the command has ended, what it left
// queued is dropped after 3 seconds with the driver's line, the session
// goes on, and the line carries typed keys again once it takes data. What
// did reach the far end is the start of what was written, unchanged.
TEST(line_for_command_bytes, line_that_takes_nothing_has_the_rest_dropped_within_the_bound)
{
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    scratch_dir dir;
    std::string data = dir.write("data", e2e::random_binary(1024 * 1024, 8));
    data = dir.read("data");
    run r;
    ASSERT_TRUE(e2e::start_session(r, line.port_path()));
    ASSERT_TRUE(e2e::start_command(r, "timeout 1 cat " + dir.at("data") + " >\"$SOLKAV_LINE\""));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 10000, after));
    std::string stalled =
        "\r\ncomdrv: port 0 does not accept data; what is typed or sent is dropped\r\n";
    EXPECT_NE(r.screen.rfind(stalled, after), std::string::npos) << r.dump();

    std::string got;
    line.far_read(r, got, data.size(), 1000);
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "what arrived is not the start of it";
    ASSERT_TRUE(r.type("Z"));
    line.far_read(r, got, got.size() + 1);
    EXPECT_EQ(got.back(), 'Z');
    e2e::end_session(r);
}

// ---- the port lost while a command uses the line ----

long long bytes_read(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// The port's far end goes away while a command reads the line or writes
// to it: the line is hung up at once, and the loss is said while the
// command still runs (here it waits for a typed line after). A reader then
// ends: blocked in a read it gets an error, entering one after the hang-up
// the end of file, so its status may be 0; a writer fails. What arrived
// before the loss reaches the command or, after it, the screen, in order,
// each byte once: all of it the screen when the command had not opened the
// line yet (part of it was in the pseudo-terminal then, the rest in the
// driver), and the line cannot be opened after the loss.
TEST(line_for_command_loss, line_is_hung_up_when_the_port_is_lost)
{
    struct {
        const char* name;
        const char* command;
        bool reads;
        bool waits_first;  // for a typed line before it opens the line
    } cases[] = {
        {"reading", "cat <\"$SOLKAV_LINE\" >got 2>/dev/null", true, false},
        {"writing", "yes >\"$SOLKAV_LINE\" 2>/dev/null", false, false},
        {"reading late", "read x; cat <\"$SOLKAV_LINE\" >got 2>/dev/null", true, true},
    };
    // Generous: a loaded machine is slow, and nothing here waits out a bound.
    const int patience_ms = 20000;
    const std::string stalled =
        "\r\ncomdrv: port 0 does not accept data; what is typed or sent is dropped\r\n";
    // The device is a pseudo-terminal named directly: once hung up, it is
    // not waited for.
    const std::string lost = "\r\ncomdrv: port 0 lost (hung up); a pseudo-terminal does not come "
                             "back (to follow a new one, name the port by a symlink to it)\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        int master = -1;
        std::string device;
        ASSERT_TRUE(e2e::open_device_pty(master, device, false));
        std::string data(20000, ' ');
        std::mt19937 random(9);
        for (char& ch : data)
            ch = static_cast<char>('!' + random() % 94);  // printable: shown as sent

        run r;
        ASSERT_TRUE(e2e::start_session(r, device));
        ASSERT_TRUE(e2e::start_command(r, "cd " + dir.path + " && " + c.command +
                                              "; echo $? >status; read x"));
        if (c.reads) {
            long long before = bytes_read(r.pid());
            ASSERT_EQ(write(master, data.data(), data.size()), ssize_t(data.size()));
            // The session has it all from the device before the device goes.
            ASSERT_TRUE(e2e::eventually(
                [&] { return bytes_read(r.pid()) >= before + ssize_t(data.size()); }, patience_ms));
        } else {
            pollfd p{master, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, patience_ms), 1) << "the command's bytes did not come";
            char buf[256];
            ASSERT_GT(read(master, buf, sizeof buf), 0);
        }
        close(master);

        ASSERT_TRUE(r.wait_screen(lost, patience_ms)) << r.dump();
        if (c.waits_first) {
            ASSERT_TRUE(r.type("\r"));
        }
        ASSERT_TRUE(e2e::eventually([&] { return dir.read("status") != ""; }, patience_ms))
            << "the command did not end on the lost line";
        if (!c.reads || c.waits_first) {
            // A write fails; an open after the loss is refused.
            EXPECT_NE(dir.read("status"), "0\n");
        }
        ASSERT_TRUE(r.type("\r"));
        size_t after = 0;
        ASSERT_TRUE(e2e::wait_command_end(r, patience_ms, after));
        EXPECT_EQ(r.screen.find(lost, after), std::string::npos) << "the loss said twice";
        if (c.reads) {
            std::string got = dir.read("got");
            ASSERT_LE(got.size(), data.size());
            EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "the command's part changed";
            std::string rest = data.substr(got.size());
            ASSERT_TRUE(e2e::eventually(
                [&] {
                    r.read_some(10);
                    return r.screen.size() - after >= rest.size();
                },
                patience_ms));
            // A key typed now is dropped, not echoed, with the driver's
            // line: nothing came after the rest.
            ASSERT_TRUE(r.type("k"));
            ASSERT_TRUE(r.wait_screen(stalled, patience_ms)) << r.dump();
            EXPECT_BYTES(r.screen.substr(after), rest + stalled);
        }
        e2e::end_session(r);
    }
}

// ---- what the command sees of the session ----

// One open descriptor of a process: what it names, and the open file's
// identity (the name alone changes when a file is renamed or removed).
struct descriptor {
    int number;
    std::string target;
    dev_t dev = 0;
    ino_t ino = 0;
    bool same_file(const descriptor& o) const { return dev == o.dev && ino == o.ino; }
};

std::vector<descriptor> descriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<descriptor> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = dir + "/" + e->d_name;
        char target[512];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        descriptor fd{std::atoi(e->d_name), n > 0 ? std::string(target, size_t(n)) : "?"};
        struct stat st {};
        if (stat(link.c_str(), &st) == 0) {
            fd.dev = st.st_dev;
            fd.ino = st.st_ino;
        }
        // The directory being listed is open while it is read.
        if (fd.number != dirfd(d))
            out.push_back(fd);
    }
    closedir(d);
    return out;
}

// Descriptors the test itself got from whoever started it and passes on
// to every child: the command may have them too, they are not the session's.
std::map<int, descriptor> passed_down()
{
    std::map<int, descriptor> out;
    for (const descriptor& d : descriptors(getpid()))
        if (d.number > 2 && fcntl(d.number, F_GETFD) == 0)
            out[d.number] = d;
    return out;
}

pid_t child_of(pid_t parent)
{
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line((std::istreambuf_iterator<char>(stat)), {});
        size_t paren = line.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        // The shell leads its group (the session's other child there is
        // not the command).
        if (std::sscanf(line.c_str() + paren + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 &&
            ppid == parent && pgrp == pid)
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

std::string environment_value(pid_t pid, const std::string& name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::string key = name + "=";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos)
            end = all.size();
        if (all.compare(at, key.size(), key) == 0)
            return all.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "(unset)";
}

// A listening socket on 127.0.0.1 whose connections are never accepted:
// enough for a tcp: port to open.
struct listener {
    int fd = -1;
    int port = -1;
    listener() { fd = loopback_listen(4, port); }
    ~listener() { close(fd); }
};

// The command, the shell itself, is looked at while it waits for a line
// typed at the terminal: its descriptors are the terminal's three and what
// was passed down to the test, nothing of the session's (the port, its
// locks, a socket, the capture, the pseudo-terminal's two sides, the
// driver's pipes); SOLKAV_LINE names a terminal device that is the
// user's alone.
TEST(line_for_command_sees, nothing_of_the_session_but_the_line)
{
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    listener server;
    ASSERT_GT(server.port, 0);
    std::map<int, descriptor> inherited = passed_down();
    for (const std::string& comdrv :
         {line.port_path(), "tcp:127.0.0.1:" + std::to_string(server.port)}) {
        SCOPED_TRACE(comdrv);
        scratch_dir dir;
        run r;
        ASSERT_TRUE(e2e::start_session(r, comdrv, {}, {{"SOLKAV_LINE", "/dev/outer"}}));
        ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::capture_prompt));
        ASSERT_TRUE(e2e::press_until(r, dir.at("capture") + "\r", ""));
        ASSERT_TRUE(e2e::start_command(r, "read answer"));
        // The child counts once it runs the shell: between its fork and its
        // exec it still holds the session's descriptors.
        pid_t shell = -1;
        std::string session_exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(r.pid()) + "/exe").string();
        ASSERT_TRUE(e2e::eventually([&] {
            shell = child_of(r.pid());
            std::error_code ec;
            return shell > 0 &&
                   std::filesystem::read_symlink("/proc/" + std::to_string(shell) + "/exe", ec)
                           .string() != session_exe;
        }));

        // The terminal's three are the session's own 0, 1 and 2.
        std::map<int, descriptor> own;
        for (const descriptor& d : descriptors(r.pid()))
            own[d.number] = d;
        for (const descriptor& d : descriptors(shell)) {
            bool standard = d.number <= 2 && d.same_file(own[d.number]);
            auto outer = inherited.find(d.number);
            bool passed = outer != inherited.end() && outer->second.same_file(d);
            EXPECT_TRUE(standard || passed) << "fd " << d.number << " -> " << d.target;
        }

        std::string path = environment_value(shell, "SOLKAV_LINE");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << "SOLKAV_LINE=" << path;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(st.st_uid, getuid()) << path;

        ASSERT_TRUE(r.type("\r"));
        size_t after = 0;
        ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
        e2e::end_session(r);
    }
}

}  // namespace
