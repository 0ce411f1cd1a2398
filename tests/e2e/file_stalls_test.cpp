// Uploads from files that echo nothing or never end, and captures into
// files that stop taking data: the session is never frozen by them. The
// line is drained while they run, ESC stops an upload within moments, a
// capture that takes nothing is reported and closed, and F10 still ends
// the session afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::cpu_ticks;
using e2e::press_until;
using e2e::run;
using e2e::start_session;

namespace {

using tty_texts::capture_prompt;
using tty_texts::upload_prompt;

// Printable lines from the host, more than a pseudo-terminal holds, so
// that the host's writes go through only while the line is drained; the
// last bytes mark the end.
std::string host_text(size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "host line " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz\n";
    return text + "#END";
}

// A FIFO held open for reading and writing by the test, so the program's
// open never waits for the other end and its reads find a writer (its
// writes a reader) that may do nothing at all.
struct held_fifo {
    std::string path;
    int fd = -1;

    explicit held_fifo(const std::string& name) : path(name)
    {
        if (mkfifo(path.c_str(), 0600) == 0)
            fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~held_fifo()
    {
        if (fd >= 0)
            close(fd);
    }
    held_fifo(const held_fifo&) = delete;
    held_fifo& operator=(const held_fifo&) = delete;

    bool put(const std::string& bytes) const
    {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Everything the FIFO holds now.
    std::string take() const
    {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// Keeps a FIFO full of one byte until it is destroyed.
struct fifo_feeder {
    std::atomic<bool> stop{false};
    std::thread thread;

    fifo_feeder(int fd, char byte)
        : thread([this, fd, byte] {
              std::string block(4096, byte);
              while (!stop) {
                  pollfd p{fd, POLLOUT, 0};
                  if (poll(&p, 1, 20) > 0 && write(fd, block.data(), block.size()) < 0 &&
                      errno != EAGAIN)
                      return;
              }
          })
    {
    }
    ~fifo_feeder()
    {
        stop = true;
        thread.join();
    }
};

}  // namespace

// F1 from files that echo nothing (all NUL or Ctrl-Z bytes, read as fast
// as they come) and from FIFOs that stall: while the upload runs, the
// host's text goes through (the line is drained into the driver's buffer),
// and ESC ends the upload within moments whatever it was doing; then the
// text appears, what was sent is exactly the file's own lines, and F10
// ends the session.
TEST(file_stalls, upload_that_echoes_nothing_or_stalls_stops_on_escape)
{
    enum kind { device, sparse_file, fed_fifo, quiet_fifo };
    struct {
        const char* what;
        kind how;
        std::string fifo_holds;  // what a FIFO gives before it goes quiet
        std::string keys_first;  // typed before ESC, dropped by the upload
        std::string echo, sent;
        bool idle;  // the wait uses no CPU
    } cases[] = {
        {"NUL bytes without end, /dev/zero", device, "", "", "", "", false},
        {"a sparse file of a terabyte", sparse_file, "", "", "", "", false},
        {"only Ctrl-Z, a FIFO kept full", fed_fifo, "", "", "", "", false},
        {"a FIFO whose writer never writes", quiet_fifo, "", "q", "", "", true},
        {"a FIFO that gives a line and half of one", quiet_fifo, "first line\nsec", "",
         "first line\r\n", "first line\r", true},
    };
    const std::string text = host_text(256 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::string name = "/dev/zero";
        held_fifo fifo(dir.at("fifo"));
        std::unique_ptr<fifo_feeder> feeder;
        if (c.how == sparse_file) {
            name = dir.write("sparse", "");
            std::filesystem::resize_file(name, 1ull << 40);
        } else if (c.how == fed_fifo || c.how == quiet_fifo) {
            ASSERT_GE(fifo.fd, 0);
            name = fifo.path;
            ASSERT_TRUE(fifo.put(c.fifo_holds));
            if (c.how == fed_fifo)
                feeder = std::make_unique<fifo_feeder>(fifo.fd, '\x1a');
        }

        run r;
        ASSERT_TRUE(start_session(r));
        ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        ASSERT_TRUE(r.wait_screen(name + "\n" + c.echo)) << r.dump();
        ASSERT_TRUE(r.host_send(text)) << "the line was not drained" << r.dump();
        if (c.idle) {
            long before = cpu_ticks(r.pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_LE(cpu_ticks(r.pid()) - before, 3) << "ticks used in half a second";
        }
        ASSERT_TRUE(r.type(c.keys_first));
        r.read_some();
        EXPECT_EQ(r.new_screen().find("#END"), std::string::npos) << "the upload ended by itself";

        ASSERT_TRUE(r.type("\x1b"));
        EXPECT_TRUE(r.wait_screen("#END", 2000)) << "ESC did not stop the upload" << r.dump();
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        EXPECT_BYTES(r.new_screen(), name + "\n" + c.echo + text);
        EXPECT_BYTES(r.new_line(), c.sent);

        r.mark();
        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    }
}

// F2 onto a FIFO whose reader stops: once the pipe is full the capture
// waits, and when the file has taken nothing for the line's bound of 3
// seconds it is reported once with the write-error message and closed;
// nothing received is lost on the screen, typed keys go out again and F10
// ends the session. A reader that only pauses for less than the bound
// gets every byte and no message.
TEST(file_stalls, capture_that_takes_nothing_is_reported_and_closed)
{
    struct {
        const char* what;
        int reader_pause_ms;  // -1: the reader never reads again
    } cases[] = {
        {"the reader stops", -1},
        {"the reader pauses for a second", 1000},
    };
    const std::string text = host_text(100 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        held_fifo fifo(dir.at("capture"));
        ASSERT_GE(fifo.fd, 0);
        const std::string write_error = tty_texts::write_error(fifo.path);
        const std::string closed = tty_texts::closed(fifo.path);

        run r;
        ASSERT_TRUE(start_session(r));
        ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
        ASSERT_TRUE(press_until(r, fifo.path + "\r", fifo.path + "\n"));
        r.mark();
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.host_send(text)) << r.dump();

        std::string captured;
        if (c.reader_pause_ms < 0) {
            EXPECT_TRUE(r.wait_screen(write_error, 8000)) << r.dump();
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.reader_pause_ms));
            // Read on until the host's last bytes went through the capture.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (r.new_screen().find("#END") == std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                captured += fifo.take();
                r.read_some(10);
            }
        }
        EXPECT_TRUE(r.wait_screen("#END")) << r.dump();
        // Typed, the sentinel is captured too while the capture is open.
        const std::string sentinel(1, e2e::sentinel);
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        std::string shown = r.new_screen();
        size_t at = shown.find(write_error);
        if (c.reader_pause_ms < 0) {
            ASSERT_NE(at, std::string::npos) << r.dump();
            EXPECT_EQ(shown.find(write_error, at + 1), std::string::npos) << "reported twice";
            shown.erase(at, write_error.size());
        } else {
            EXPECT_EQ(at, std::string::npos) << r.dump();
        }
        EXPECT_BYTES(shown, text);

        // The session is live: a typed key goes out and is echoed.
        ASSERT_TRUE(press_until(r, "abc", "abc"));
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        EXPECT_BYTES(r.new_line(), "abc");
        EXPECT_BYTES(r.new_screen(), "abc");
        if (c.reader_pause_ms >= 0) {
            // Still capturing: F2 closes it with every byte in the FIFO.
            ASSERT_TRUE(press_until(r, e2e::key_f2, closed));
            captured += fifo.take();
            EXPECT_BYTES(captured, text + sentinel + "abc" + sentinel);
        }

        r.mark();
        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
        EXPECT_BYTES(r.new_screen(), "");
    }
}

// An ending signal while the capture waits for a FIFO that takes nothing
// ends the session at once, not after the bound (nor after a second one
// for the last block at the end), and what reached the FIFO is the text's
// beginning, nothing of it twice.
TEST(file_stalls, ending_signal_while_the_capture_waits_ends_at_once)
{
    const std::string text = host_text(100 * 1024);
    scratch_dir dir;
    held_fifo fifo(dir.at("capture"));
    ASSERT_GE(fifo.fd, 0);
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
    ASSERT_TRUE(press_until(r, fifo.path + "\r", fifo.path + "\n"));
    ASSERT_TRUE(r.host_send(text)) << r.dump();
    r.read_some(200);  // by now more than the pipe holds has been captured

    ASSERT_EQ(kill(r.pid(), SIGTERM), 0);
    EXPECT_EQ(r.wait_exit(2000), 128 + SIGTERM) << r.dump();
    std::string captured = fifo.take();
    EXPECT_FALSE(captured.empty());
    EXPECT_BYTES(captured, text.substr(0, captured.size()));
}
