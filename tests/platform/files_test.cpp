#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "services/files.h"

namespace {

class files : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/solkav-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string at(const std::string& name) const { return dir + "/" + name; }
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

    std::string dir;
};

// Descriptor flags of an open stream: waits as usual, not inherited.
void expect_plain_descriptor(FILE* fp)
{
    int fd = fileno(fp);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(files, read_gives_the_bytes_unchanged)
{
    write("f", std::string("a\r\n\x1a\0\xff", 6));
    FILE* fp = file_open_read(at("f").c_str());
    ASSERT_NE(fp, nullptr);
    expect_plain_descriptor(fp);
    char buf[16];
    EXPECT_EQ(fread(buf, 1, sizeof buf, fp), 6u);
    EXPECT_EQ(std::string(buf, 6), std::string("a\r\n\x1a\0\xff", 6));
    fclose(fp);
}

TEST_F(files, read_refuses_directories_and_missing_names)
{
    EXPECT_EQ(file_open_read(dir.c_str()), nullptr);
    EXPECT_EQ(file_open_read(at("missing").c_str()), nullptr);
}

TEST_F(files, read_of_a_fifo_with_no_writer_does_not_wait)
{
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
    alarm(10);   // a hang fails the test rather than the run
    FILE* fp = file_open_read(at("p").c_str());
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), EOF);
    alarm(0);
    fclose(fp);
}

TEST_F(files, capture_creates_truncates_or_appends)
{
    FILE* fp = file_open_capture(at("new").c_str(), false);
    ASSERT_NE(fp, nullptr);
    expect_plain_descriptor(fp);
    fputs("one", fp);
    fclose(fp);
    EXPECT_EQ(read("new"), "one");

    fp = file_open_capture(at("new").c_str(), true);
    ASSERT_NE(fp, nullptr);
    fputs("two", fp);
    fclose(fp);
    EXPECT_EQ(read("new"), "onetwo");

    fp = file_open_capture(at("new").c_str(), false);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(read("new"), "");

    fp = file_open_capture(at("fresh").c_str(), true);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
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
    int reader = open(at("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FILE* fp = file_open_capture(at("p").c_str(), false);
    ASSERT_NE(fp, nullptr);
    fputs("hi", fp);
    fclose(fp);
    char buf[4];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 2);
    close(reader);
}

TEST_F(files, what_counts_as_an_existing_file)
{
    write("plain", "");
    write(".dot", "");
    write("f[1]", "");
    write("a.log", "");
    std::filesystem::create_directory(at("sub.d"));
    std::filesystem::create_symlink(at("plain"), at("to_plain"));
    std::filesystem::create_symlink(at("sub.d"), at("to_dir"));
    std::filesystem::create_symlink(at("missing"), at("dangling"));
    ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);

    struct { std::string name; int exists; } cases[] = {
        {at("plain"), 1},     {at(".dot"), 1},    {at("f[1]"), 1},
        {at("*.log"), 1},     {at("*ot"), 1},     {at("?lain"), 1},
        {at("to_plain"), 1},  {at("missing"), 0}, {at("sub.d"), 0},
        {at("*.d"), 0},       {at("to_dir"), 0},  {at("dangling"), 0},
        {at("p"), 0},         {"/dev/null", 0},   {at("*.none"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_pattern_exists(c.name.c_str()), c.exists) << c.name;
}

}  // namespace
