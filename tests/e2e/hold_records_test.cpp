// Nothing is lost between the sessions of a held line: what arrives while
// nobody is attached, across attaches and detaches, a restart of the hold
// and a device unplugged and back is in the record in order; a client
// that attaches during a burst gets it whole from where it came in; a
// client that does not read never holds the line back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

namespace {

using e2e::hold;

// The board's side of a serial device that can be unplugged and plugged
// back under the same name (a link pointed anew at another
// pseudo-terminal, as udev makes /dev/serial/by-id/... anew).
struct board {
    scratch_dir& dir;
    int master = -1;
    std::string slave;
    std::string link;

    explicit board(scratch_dir& d) : dir(d), link(d.at("ttyUSB0")) { plug(); }
    ~board() { unplug(); }
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    bool plug()
    {
        if (!e2e::open_device_pty(master, slave, false))
            return false;
        std::string fresh = link + ".new";
        unlink(fresh.c_str());
        return symlink(slave.c_str(), fresh.c_str()) == 0 &&
               rename(fresh.c_str(), link.c_str()) == 0;
    }
    void unplug()
    {
        unlink(link.c_str());
        if (master >= 0)
            close(master);
        master = -1;
    }
    // Writes all of `bytes`, within the time: the line is never held back.
    bool send(const std::string& bytes, int timeout_ms = e2e::default_timeout_ms)
    {
        long long until = now_ms() + timeout_ms;
        for (size_t at = 0; at < bytes.size();) {
            pollfd p{master, POLLOUT, 0};
            if (now_ms() > until || poll(&p, 1, 100) < 0)
                return false;
            if (!(p.revents & POLLOUT))
                continue;
            ssize_t n = write(master, bytes.data() + at, std::min<size_t>(bytes.size() - at, 4096));
            if (n > 0)
                at += static_cast<size_t>(n);
        }
        return true;
    }
    // The same from a process of its own, while the test reads; its
    // status is 0 when it wrote it all in the time.
    pid_t send_meanwhile(const std::string& bytes, int timeout_ms)
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(send(bytes, timeout_ms) ? 0 : 1);
        return pid;
    }
};

// Where `needles` are in `text`, each after the one before; "" when so,
// else the first one missing.
std::string in_order(const std::string& text, const std::vector<std::string>& needles)
{
    size_t at = 0;
    for (const std::string& n : needles) {
        size_t found = text.find(n, at);
        if (found == std::string::npos)
            return n;
        at = found + n.size();
    }
    return {};
}

bool recorded(const scratch_dir& dir, const std::string& needle)
{
    return e2e::eventually([&] { return e2e::record(dir).find(needle) != std::string::npos; });
}

// What happens on the line between "before" and "after", and what the
// record then says of it, in order.
struct between_case {
    const char* name;
    std::function<void(board&, std::unique_ptr<hold>&, const std::string& table)> step;
    std::vector<std::string> marks;
    bool backlog_kept;  // a client attaching at the end is shown "before" too
};

class hold_records : public ::testing::TestWithParam<between_case> {};

TEST_P(hold_records, the_record_is_whole_across)
{
    const between_case& c = GetParam();
    scratch_dir dir;
    board b(dir);
    std::string table = b.link + ",log=" + dir.at("line.log");
    auto h = std::make_unique<hold>(table);
    ASSERT_TRUE(h->ready()) << h->err_text;
    // Nobody is attached: it is recorded all the same.
    ASSERT_TRUE(b.send("before\r\n"));
    ASSERT_TRUE(recorded(dir, "< before"));
    c.step(b, h, table);
    ASSERT_TRUE(b.send("after\r\n"));
    ASSERT_TRUE(recorded(dir, "< after")) << e2e::record(dir) << h->err_text;

    std::vector<std::string> order = {"# hold start", "< before"};
    order.insert(order.end(), c.marks.begin(), c.marks.end());
    order.push_back("< after");
    std::string rec = e2e::record(dir);
    EXPECT_EQ(in_order(rec, order), "") << rec;
    // It reads line by line, whatever happened between.
    EXPECT_EQ(e2e::unstamped_line(rec), "") << rec;

    // The backlog: a client attaching now is shown what came.
    e2e::attached late(table, {"--read-only", "--replay", "20"});
    ASSERT_TRUE(late.wait_out("after\r\n")) << e2e::visible(late.seen);
    EXPECT_EQ(late.seen.find("before") != std::string::npos, c.backlog_kept)
        << e2e::visible(late.seen);
}

const between_case between_cases[] = {
    {"attaches_and_detaches",
     [](board& b, std::unique_ptr<hold>&, const std::string& table) {
         {
             // Attached once the replay came.
             e2e::attached one(table, {"--replay", "1"});
             ASSERT_TRUE(one.wait_out("before\r\n")) << e2e::visible(one.seen);
             ASSERT_TRUE(one.write_in("typed\r"));
             ASSERT_TRUE(recorded(b.dir, "> typed"));
             ASSERT_TRUE(b.send("while attached\r\n"));
             ASSERT_TRUE(one.wait_out("while attached")) << e2e::visible(one.seen);
             EXPECT_EQ(one.finish(), 0);
         }
         ASSERT_TRUE(b.send("between\r\n"));
         e2e::attached two(table, {"--read-only", "--replay", "1"});
         ASSERT_TRUE(two.wait_out("between\r\n")) << e2e::visible(two.seen);
         ASSERT_TRUE(b.send("second\r\n"));
         ASSERT_TRUE(two.wait_out("second")) << e2e::visible(two.seen);
     },
     {"> typed", "< while attached", "< between", "< second"},
     true},
    {"a_restart_of_the_hold",
     [](board& b, std::unique_ptr<hold>& h, const std::string& table) {
         h.reset();
         ASSERT_TRUE(b.send("while nobody holds it\r\n"));
         h = std::make_unique<hold>(table);
         ASSERT_TRUE(h->ready()) << h->err_text;
     },
     {"# hold end", "# hold start"},
     false},
    {"the_hold_killed_and_started_again",
     [](board& b, std::unique_ptr<hold>& h, const std::string& table) {
         // Killed while a line is still open in the record: no line end,
         // no end line.
         ASSERT_TRUE(b.send("cut off"));
         ASSERT_TRUE(recorded(b.dir, "< cut off"));
         kill(h->holder(), SIGKILL);
         EXPECT_EQ(h->finish(), 2);
         h = std::make_unique<hold>(table);
         ASSERT_TRUE(h->ready()) << h->err_text;
     },
     {"< cut off\n", "# the record before this ended without its end line", "# hold start"},
     false},
    {"the_device_unplugged_and_back",
     [](board& b, std::unique_ptr<hold>& h, const std::string&) {
         b.unplug();
         ASSERT_TRUE(h->wait_err("lost")) << h->err_text;
         ASSERT_TRUE(b.plug());
         ASSERT_TRUE(h->wait_err("is back", 5000)) << h->err_text;
     },
     {"# port lost", "# port back"},
     true},
};

INSTANTIATE_TEST_SUITE_P(, hold_records, ::testing::ValuesIn(between_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbered lines of `total` bytes or a little more.
std::string burst(size_t total)
{
    std::string text;
    char line[64];
    for (int n = 0; text.size() < total; ++n) {
        std::snprintf(line, sizeof line, "%08d the burst goes on without a pause\r\n", n);
        text += line;
    }
    return text;
}

TEST(hold_burst, a_client_attaching_during_a_burst_gets_it_whole_from_where_it_came_in)
{
    scratch_dir dir;
    board b(dir);
    std::string table = b.link + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    std::string text = burst(1024 * 1024);
    size_t half = text.find("\r\n", text.size() / 3) + 2;
    ASSERT_TRUE(b.send(text.substr(0, half)));
    ASSERT_TRUE(recorded(dir, text.substr(half - 44, 8)));
    e2e::attached client(table, {"--replay", "20"});
    // Attached: the replay came.
    ASSERT_TRUE(client.wait_bytes(1));
    ASSERT_TRUE(b.send(text.substr(half)));
    ASSERT_TRUE(b.send("the end\r\n"));
    ASSERT_TRUE(client.wait_out("the end\r\n", 20000)) << client.seen.size();
    // The replay and what followed it: one piece of the burst, its end,
    // with nothing left out or twice.
    std::string got = client.seen.substr(0, client.seen.size() - 9);
    ASSERT_GT(got.size(), text.size() - half);
    EXPECT_TRUE(text.compare(text.size() - got.size(), got.size(), got) == 0)
        << "not a piece of the burst: " << got.size() << " bytes";
    EXPECT_EQ(got.substr(0, 8), text.substr(text.size() - got.size(), 8));
    // The record has the whole of it.
    ASSERT_TRUE(recorded(dir, "< the end"));
    std::string rec = e2e::record(dir);
    EXPECT_EQ(in_order(rec, {"< 00000000 ", "< 00000001 ", "< 00010000 ", "< 00020000 "}), "");
    char last[16];
    std::snprintf(last, sizeof last, "< %08zu ", text.size() / 44 - 1);
    EXPECT_NE(rec.find(last), std::string::npos) << last;
}

TEST(hold_burst, a_client_that_never_reads_is_let_go_and_holds_nothing_back)
{
    scratch_dir dir;
    board b(dir);
    std::string table = b.link + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(b.send("first\r\n"));
    ASSERT_TRUE(recorded(dir, "< first"));
    // Each attached once its replay came; the first is not read after
    // that: it stops reading the hold.
    e2e::attached stuck(table, {"--read-only", "--replay", "1"});
    ASSERT_TRUE(stuck.wait_out("first\r\n"));
    e2e::attached reader(table, {"--read-only", "--replay", "1"});
    ASSERT_TRUE(reader.wait_out("first\r\n"));
    std::string text = burst(4 * 1024 * 1024);
    // The far end writes it all within the time: the line is not held back.
    pid_t writer = b.send_meanwhile(text + "the end\r\n", 60000);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(reader.wait_out("the end\r\n", 60000)) << reader.seen.size();
    int st = -1;
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(reader.seen, "first\r\n" + text + "the end\r\n");
    ASSERT_TRUE(recorded(dir, "< the end"));
    // Read at last, it has been let go: it ends with 3 after less than all.
    long long until = now_ms() + 20000;
    while (stuck.pump(50) && now_ms() < until) {
    }
    EXPECT_EQ(stuck.finish(), 3);
    EXPECT_LT(stuck.seen.size(), text.size());
}

}  // namespace
