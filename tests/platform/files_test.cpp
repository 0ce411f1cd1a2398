/*
 * Checks the file service against real files, directories, links and FIFOs: reading to the end,
 * opening a stream to capture into, and deciding whether a name or pattern stands for an existing
 * file. gtest builds a new fixture for each test, so each has its own scratch object and names
 * such as p can recur. The fixture's write and read use C++ streams, not the service, and so give
 * an independent view of the bytes. Several FIFO tests set an alarm around the calls that could
 * block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fake/scratch_dir.h"
#include "services/file_service.h"

namespace {

class files : public ::testing::Test {
  protected:
    void SetUp() override { dir = scratch.path; }

    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The stream is a temporary, destroyed at the end of its statement, so the file is closed
    // before its path is returned. An existing file is truncated.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(at(name), std::ios::binary) << bytes;
        return at(name);
    }
    std::string read(const std::string& name) const
    {
        std::ifstream f(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    scratch_dir scratch;
    std::string dir;
};

// Reads what the file gives until its end.
std::string read_all(int fd)
{
    std::string got;
    // Kept small so that longer contents need several reads: 16 bytes take at least three.
    char buf[7];
    long n;
    while ((n = file_read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    // The loop stops on zero and on a negative result alike; only zero is the end of the file.
    EXPECT_EQ(n, 0);
    return got;
}

TEST_F(files, read_gives_the_bytes_unchanged)
{
    // The length is given because the bytes hold a NUL, at which a plain literal would end: six
    // odd bytes and ten digits make 16. The literal is split so that \xff does not take the digits
    // into its escape.
    std::string bytes("a\r\n\x1a\0\xff"
                      "0123456789",
                      16);
    write("f", bytes);
    int fd = file_open_read(at("f").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(read_all(fd), bytes);
    file_close(fd);
}

TEST_F(files, read_refuses_directories_and_missing_names)
{
    EXPECT_EQ(file_open_read(dir.c_str()), -1);
    EXPECT_EQ(file_open_read(at("missing").c_str()), -1);
}

TEST_F(files, read_of_a_fifo_with_no_writer_does_not_wait)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    alarm(10);  // a hang fails the test rather than the run
    int fd = file_open_read(at("p").c_str());
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(file_read(fd, &c, 1), 0);
    alarm(0);
    file_close(fd);
}

// A writer that is slow to write is waited for, not taken for an error or
// the end of the file.
TEST_F(files, read_of_a_fifo_waits_for_its_writer)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    alarm(10);
    int fd = file_open_read(at("p").c_str());
    ASSERT_GE(fd, 0);
    // Opening for writing blocks until there is a reader; fd is one already, so this returns at
    // once.
    int writer = open(at("p").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::thread later([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(writer, "late", 4), 4);
        // Closing the only writer is what gives read_all its end of file; without it the loop
        // would wait on.
        close(writer);
    });
    EXPECT_EQ(read_all(fd), "late");
    later.join();
    alarm(0);
    file_close(fd);
}

TEST_F(files, capture_creates_truncates_or_appends)
{
    FILE* fp = file_open_capture(at("new").c_str(), false);
    ASSERT_NE(fp, nullptr);
    fputs("one", fp);
    EXPECT_EQ(fclose(fp), 0);
    EXPECT_EQ(read("new"), "one");

    fp = file_open_capture(at("new").c_str(), true);
    ASSERT_NE(fp, nullptr);
    fputs("two", fp);
    EXPECT_EQ(fclose(fp), 0);
    EXPECT_EQ(read("new"), "onetwo");

    fp = file_open_capture(at("new").c_str(), false);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(read("new"), "");

    fp = file_open_capture(at("fresh").c_str(), true);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    // Tested by type, since read gives an empty string for a missing file as well as for an empty
    // one.
    EXPECT_TRUE(std::filesystem::is_regular_file(at("fresh")));
}

TEST_F(files, capture_refuses_a_directory_a_bad_path_and_a_fifo_with_no_reader)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    alarm(10);
    EXPECT_EQ(file_open_capture(at("p").c_str(), false), nullptr);
    EXPECT_EQ(file_open_capture(at("p").c_str(), true), nullptr);
    alarm(0);
    EXPECT_EQ(file_open_capture(dir.c_str(), false), nullptr);
    EXPECT_EQ(file_open_capture(dir.c_str(), true), nullptr);
    EXPECT_EQ(file_open_capture(at("no/such").c_str(), false), nullptr);
}

TEST_F(files, capture_into_a_fifo_with_a_reader_opens)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, which the same thread opens only
    // afterwards.
    int reader = open(at("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FILE* fp = file_open_capture(at("p").c_str(), false);
    ASSERT_NE(fp, nullptr);
    fputs("hi", fp);
    EXPECT_EQ(fclose(fp), 0);
    char buf[4];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 2);
    close(reader);
}

// A reader that takes nothing: once the pipe is full the write waits for
// the bound and fails; what follows fails at once, the close included, so
// the session is held up once and not again.
TEST_F(files, capture_into_a_fifo_that_takes_nothing_fails_once_and_for_good)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    int reader = open(at("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FILE* fp = file_open_capture(at("p").c_str(), false);
    ASSERT_NE(fp, nullptr);
    alarm(20);
    std::string lots(1 << 20, 'x');  // more than any pipe holds
    auto start = std::chrono::steady_clock::now();
    bool whole = fwrite(lots.data(), 1, lots.size(), fp) == lots.size() && fflush(fp) == 0;
    EXPECT_FALSE(whole);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));

    start = std::chrono::steady_clock::now();
    fputc('y', fp);
    EXPECT_EQ(fflush(fp), EOF);
    fputc('z', fp);
    EXPECT_EQ(fclose(fp), EOF);
    // The flush and the close together must stay under this limit, so neither may wait out the
    // 2500 ms or more that the first failure took.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    alarm(0);
    close(reader);
}

TEST_F(files, what_counts_as_an_existing_file)
{
    write("plain", "");
    // No other name here ends in ot, so the *ot case holds only if a wildcard also matches a
    // leading dot.
    write(".dot", "");
    // As a pattern f[1] matches f1 and not itself, so this name is found only if it is also tried
    // as written.
    write("f[1]", "");
    write("a.log", "");
    std::filesystem::create_directory(at("sub.d"));
    std::filesystem::create_symlink(at("plain"), at("to_plain"));
    std::filesystem::create_symlink(at("sub.d"), at("to_dir"));
    std::filesystem::create_symlink(at("missing"), at("dangling"));
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);

    struct {
        std::string name;
        int exists;
    } cases[] = {
        {at("plain"), 1}, {at(".dot"), 1},  {at("f[1]"), 1},     {at("*.log"), 1},
        {at("*ot"), 1},   {at("?lain"), 1}, {at("to_plain"), 1}, {at("missing"), 0},
        {at("sub.d"), 0}, {at("*.d"), 0},   {at("to_dir"), 0},   {at("dangling"), 0},
        {at("p"), 0},     {"/dev/null", 0}, {at("*.none"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_pattern_exists(c.name.c_str()), c.exists) << c.name;
}

}  // namespace
