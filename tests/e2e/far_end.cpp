/*
 * Builds a cable out of two raw pseudo-terminals and a thread that copies bytes between their
 * masters, then runs lrzsz transfers over it. A program or the test writes to one slave, the
 * thread carries the bytes across, and they come out at the other slave. Each wait loop also reads
 * the session's console through the run it is given, so screen output does not pile up while the
 * test is busy with the line. move_file ties it together: it starts the session's command, spawns
 * the far program, watches both end and compares the file.
 */
#include "e2e/far_end.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>

#include "common/screen_texts.h"
#include "common/spawn.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

extern char** environ;

namespace e2e {

namespace {

bool open_raw_pair(int& master, int& slave, std::string& name)
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    // Without raw mode the slave would echo what reaches it back to its sender and translate line
    // ends, which would corrupt a binary transfer.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // Spawned programs must not inherit these descriptors; the far program opens its terminal by
    // name instead.
    for (int fd : {master, slave})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // relay() tries both directions after any wake-up, so a read or write that is not ready has to
    // return at once instead of blocking the thread.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char buf[128];
    if (ttyname_r(slave, buf, sizeof buf) != 0)
        return false;
    name = buf;
    return true;
}

using tty_texts::dos_execute;
using tty_texts::dos_return;

}  // namespace

null_modem::null_modem()
{
    // On a failure the thread is not started, so ok() is false; the destructor then closes just
    // the descriptors that were opened, the others still being -1.
    if (!open_raw_pair(port_master, port_slave, port_name) ||
        !open_raw_pair(far_master, far_slave, far_name) || pipe2(stop_pipe, O_CLOEXEC) != 0)
        return;
    // The flag belongs to this open of the slave, not to the terminal: far_send and far_read need
    // it to keep their deadlines, while a program that opens far_path() gets its own blocking
    // descriptor.
    fcntl(far_slave, F_SETFL, fcntl(far_slave, F_GETFL) | O_NONBLOCK);
    thread = std::thread([this] { relay(); });
}

null_modem::~null_modem()
{
    // The byte in the pipe wakes the relay from a poll that has no timeout. The join must come
    // before the closes, since the thread uses these descriptors until it returns.
    if (thread.joinable()) {
        char stop = 0;
        ssize_t ignored = write(stop_pipe[1], &stop, 1);
        (void)ignored;
        thread.join();
    }
    for (int fd : {port_master, port_slave, far_master, far_slave, stop_pipe[0], stop_pipe[1]})
        if (fd >= 0)
            close(fd);
}

// Each direction holds what the other side has not taken yet, and reads
// no more meanwhile, so a slow side holds the other back as a cable would.
void null_modem::relay()
{
    struct direction {
        int from, to;
        std::string held;
    } ways[2] = {{port_master, far_master, {}}, {far_master, port_master, {}}};
    for (;;) {
        pollfd fds[5];
        int n = 0;
        fds[n++] = pollfd{stop_pipe[0], POLLIN, 0};
        // A direction waits for input when it holds nothing, and for room at its destination when
        // it does. Asking for both would wake the loop again and again for input it may not read
        // yet.
        for (direction& d : ways)
            fds[n++] = d.held.empty() ? pollfd{d.from, POLLIN, 0} : pollfd{d.to, POLLOUT, 0};
        // An interrupted poll falls through: revents were set to 0 above, and the non-blocking
        // calls below do no harm when nothing is ready.
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        for (direction& d : ways) {
            char buf[65536];
            if (d.held.empty()) {
                ssize_t got = read(d.from, buf, sizeof buf);
                if (got > 0)
                    d.held.assign(buf, static_cast<size_t>(got));
            }
            // A write may take just part: if 4096 of 65536 held bytes go, 61440 stay at the front
            // in order, and once a write takes nothing the next poll waits for POLLOUT.
            while (!d.held.empty()) {
                ssize_t put = write(d.to, d.held.data(), d.held.size());
                if (put <= 0)
                    break;
                d.held.erase(0, static_cast<size_t>(put));
            }
        }
    }
}

bool null_modem::far_send(run& r, std::string_view bytes, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (!bytes.empty() && now_ms() < deadline) {
        ssize_t n = write(far_slave, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{far_slave, POLLOUT, 0};
        poll(&p, 1, 10);
        // The session has to be able to go on writing its screen, or it could stop taking bytes
        // from the line and this send would never finish.
        r.read_some(0);
    }
    return bytes.empty();
}

bool null_modem::far_read(run& r, std::string& got, size_t count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // `got` is added to, not replaced, so `count` includes what it held on entry, and the last
    // read may take it past `count`. The deadline is looked at after a read that brought nothing,
    // so bytes already waiting are taken even with a timeout of 0.
    while (got.size() < count) {
        char buf[65536];
        ssize_t n = read(far_slave, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (now_ms() >= deadline)
            return false;
        pollfd p{far_slave, POLLIN, 0};
        poll(&p, 1, 10);
        r.read_some(0);
    }
    return true;
}

far_program::far_program(const std::vector<std::string>& argv, const std::string& tty,
                         const std::string& dir, const std::string& log)
    : log(log)
{
    spawn_setup setup;
    // Not its controlling terminal: its end would hang the terminal up.
    posix_spawn_file_actions_addopen(&setup.actions, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in the order they were added, so relative `tty` and `log` paths would be
    // resolved before the directory changes.
    posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
    spawn_program(setup, argv, environ, pid);
}

far_program::~far_program()
{
    // wait() and ended() set pid to -1 once they have reaped the program, because its number may
    // by then belong to another process.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int far_program::wait(run& r, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        r.read_some(10);
    }
}

bool far_program::ended(int& status)
{
    // `status` is left alone on false. After one true the pid is forgotten and later calls return
    // false, so the caller must remember that the program ended.
    int st = 0;
    if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid)
        return false;
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

std::string far_program::log_text() const
{
    return file_bytes(log);
}

::testing::AssertionResult start_command(run& r, const std::string& line)
{
    ::testing::AssertionResult prompted = press_until(r, key_f5, tty_texts::dos_prompt);
    if (!prompted)
        return prompted;
    // Marked after the prompt, so that the waits here and in wait_command_end look only at this
    // command's output.
    r.mark();
    if (!r.type(line + "\r") || !r.wait_screen(dos_execute))
        return ::testing::AssertionFailure() << "the command did not start" << r.dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_command_end(run& r, int timeout_ms, size_t& after)
{
    if (!r.wait_screen(dos_return, timeout_ms))
        return ::testing::AssertionFailure() << "the command did not end" << r.dump();
    // The search starts at the mark, so an earlier command's return message is not found: with 500
    // bytes on the screen and 120 of them new, it begins at 380.
    after = r.screen.find(dos_return, r.screen.size() - r.new_screen().size()) + dos_return.size();
    return ::testing::AssertionSuccess();
}

std::string transfer_name(transfer how)
{
    switch (how) {
    case transfer::zmodem_to_far: return "zmodem_to_far";
    case transfer::zmodem_from_far: return "zmodem_from_far";
    case transfer::ymodem_to_far: return "ymodem_to_far";
    }
    return "?";
}

void PrintTo(transfer how, std::ostream* os)
{
    *os << transfer_name(how);
}

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        // Consecutive spaces give no empty word. Quotes mean nothing here, so an argument cannot
        // contain a space.
        if (end > at)
            out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

void move_file(run& r, null_modem& line, transfer how, size_t size)
{
    scratch_dir here, far, logs;
    // A seed for each kind of transfer, 11 to 13, so a failing run can be repeated with the same
    // bytes.
    std::string data = random_binary(size, static_cast<unsigned>(how) + 11);
    const std::string name = "file.bin";
    bool to_far = how != transfer::zmodem_from_far;
    (to_far ? here : far).write(name, data);
    bool y = how == transfer::ymodem_to_far;
    std::string receive = y ? "rb -b -q -y" : "rz -b -q -y";
    std::string send = (y ? "sb -b -q " : "sz -b -q ") + name;
    // The redirections go into a script so that the line typed at the prompt is just "sh" and a
    // path; standard error goes to a log, away from the screen that is checked below.
    here.write("run", "cd " + here.path + " && " + (to_far ? send : receive) +
                          " <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\" 2>" + logs.at("command") + "\n");
    std::string command = "sh " + here.at("run");
    ASSERT_TRUE(start_command(r, command));
    far_program program(words(to_far ? receive : send), line.far_path(), far.path, logs.at("far"));
    ASSERT_GT(program.pid, 0);
    // lrzsz's programs end by flushing their terminal, and on a
    // pseudo-terminal their last bytes can go with it (the kernel passes
    // what was written on to the other side a moment later): sz's closing
    // "OO", rb's last acknowledgement. The other side then waits for them,
    // rz 3 times 10 s (with the file complete), sb longer. Where the far
    // program lost them, the test sends them in its place; a far rz that
    // waits for the command's lost "OO" is not waited for.
    const std::string last_words = to_far ? (y ? "\x06" : "") : "OO";
    int far_status = -1;
    bool far_done = false;
    long long far_end = 0;
    long long deadline = now_ms() + 60000;
    // The short wait makes this loop look at the far program between reads of the screen; 60
    // seconds bound the whole transfer.
    while (!r.wait_screen(dos_return, 50) && now_ms() < deadline) {
        if (!far_done && program.ended(far_status)) {
            far_done = true;
            far_end = now_ms();
        }
        if (far_done && far_end > 0 && now_ms() - far_end > 1000 && !last_words.empty()) {
            ASSERT_TRUE(line.far_send(r, last_words));
            // Zero marks the last words as sent, so they go out once at most.
            far_end = 0;
        }
    }
    size_t after = 0;
    // With no time left to wait, this finds the message the loop saw and sets `after`, or fails
    // with both programs' logs if the loop ran out of time.
    ASSERT_TRUE(wait_command_end(r, 0, after))
        << logs.read("command") << "\nfar: " << program.log_text();
    if (!far_done)
        far_status = program.wait(r, 2000);
    EXPECT_TRUE(far_status == 0 || (how == transfer::zmodem_to_far && far_status == -1))
        << far_status << "\n"
        << program.log_text();
    std::string arrived = (to_far ? far : here).read(name);
    EXPECT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data) << "the file arrived changed";
    // Nothing that passed through the relay is shown: the far end's next
    // bytes come straight after the return message.
    ASSERT_TRUE(line.far_send(r, "after"));
    ASSERT_TRUE(r.wait_screen("after"));
    // A leftover byte would stand before the text: a stray "OO" would make this "OOafter".
    EXPECT_BYTES(r.screen.substr(after), "after");
}

std::string random_binary(size_t size, unsigned variant)
{
    std::string data(size, '\0');
    // The first 256 places get the values 0 to 255 once each, so any size from 256 up contains
    // every value; a size of 100 holds just 0 to 99. The shuffle then spreads them among the
    // random rest.
    for (size_t i = 0; i < size && i < 256; ++i)
        data[i] = static_cast<char>(i);
    std::mt19937 random(variant);
    for (size_t i = 256; i < size; ++i)
        data[i] = static_cast<char>(random() & 0xFF);
    std::shuffle(data.begin(), data.end(), random);
    return data;
}

}  // namespace e2e
