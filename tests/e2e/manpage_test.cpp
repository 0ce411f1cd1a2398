// The manual pages and the install, as a packager meets them: the pages
// format without a warning, they quote the program's messages as it prints
// them, and `make install` stages exactly the expected files under DESTDIR
// (never touching the real system), which `make uninstall` takes away again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/steps.h"
#include "fake/scratch_dir.h"

#ifndef SOLKAV_BIN
#error "SOLKAV_BIN must name the solkav binary"
#endif

namespace fs = std::filesystem;

namespace {

const fs::path source_root = fs::path(__FILE__).parent_path().parent_path().parent_path();
const fs::path build_dir = fs::path(SOLKAV_BIN).parent_path();
const char* const pages[] = {"solkav.1", "comdrv.1"};

// Runs a shell command line, bounded in time; its status, and what it
// wrote (both streams unless the line redirects them) in `output`.
int shell(const std::string& line, std::string& output)
{
    return e2e::command_output("timeout 120 sh -c '" + line + "' 2>&1", output);
}

bool have(const char* program)
{
    std::string out;
    return shell(std::string("command -v ") + program, out) == 0;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's source with the escapes that stand for plain characters
// (a minus, an unbreakable space) taken back to those characters.
std::string page_text(const char* page)
{
    std::string text = read_file(source_root / "man" / page), plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == ' ')) {
            plain += text[++i];
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Both formatters a reader may have: man (groff) and mandoc's lint.
TEST(manual_pages, man_formats_them_without_warnings)
{
    if (!have("man"))
        GTEST_SKIP() << "man is not installed";
    for (const char* page : pages) {
        std::string out;
        int status = shell("LC_ALL=C.UTF-8 MANPAGER=cat man --warnings -E UTF-8 -l " +
                               (source_root / "man" / page).string() + " 2>&1 >/dev/null",
                           out);
        EXPECT_EQ(status, 0) << page;
        EXPECT_EQ(out, "") << page;
    }
}

TEST(manual_pages, mandoc_lint_finds_nothing)
{
    if (!have("mandoc"))
        GTEST_SKIP() << "mandoc is not installed";
    for (const char* page : pages) {
        std::string out;
        int status =
            shell("mandoc -T lint -W warning " + (source_root / "man" / page).string(), out);
        EXPECT_EQ(status, 0) << page;
        EXPECT_EQ(out, "") << page;
    }
}

TEST(manual_pages, quote_the_messages_as_the_program_prints_them)
{
    std::string solkav = page_text("solkav.1");
    for (const char* message :
         {"Usage : solkav [com-number]", "Not install COM-Driver.", "Combios not exit",
          "file not found.", "This file exist. <A>ppend,<W>rite,<C>ancel ?",
          "\"Closed (File Name : \" NAME )", "\"File Open Error (\" NAME )",
          "\"File Write Error (\" NAME )", "Up-load File : ", "Write file-name: ", "DOS command : ",
          "===< Dos execute here >===", "++< Return to Terminal >++",
          "<<** Terminal mode Start **>>", "SOLKAV Nov.1991 Ver 1.0",
          "F1:UpLoad  F2:DownLoad  F5:DOS command    F10:END"})
        EXPECT_NE(solkav.find(message), std::string::npos) << message;
    for (const char* word : {"tcp:", "rfc2217:", "loop", "rtscts", "xonxoff", "cdelay=", "ldelay=",
                             "COMDRV", "SHELL", "TERM", "LC_CTYPE", "LCK..", "128+"})
        EXPECT_NE(solkav.find(word), std::string::npos) << word;
}

TEST(install, stages_the_programs_pages_and_documents_under_destdir)
{
    ASSERT_TRUE(fs::exists(build_dir / "comdrv")) << "comdrv is built beside solkav";
    scratch_dir scratch;
    fs::path destdir = scratch.path;
    // A make above this test (make test) must not lend it its job server;
    // "-o build" installs what is built without building it again.
    std::string make = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C " +
                       source_root.string() + " BUILD=" + build_dir.string() +
                       " DESTDIR=" + destdir.string() + " PREFIX=/usr ";
    std::string out;
    ASSERT_EQ(shell(make + "-o build install", out), 0) << out;

    fs::path usr = destdir / "usr";
    const char* expected[] = {"bin/comdrv",
                              "bin/solkav",
                              "share/bash-completion/completions/comdrv",
                              "share/bash-completion/completions/solkav",
                              "share/doc/solkav/LICENSE",
                              "share/doc/solkav/README.md",
                              "share/doc/solkav/examples/README.md",
                              "share/doc/solkav/examples/lava-connect",
                              "share/doc/solkav/examples/microcom",
                              "share/doc/solkav/examples/ports",
                              "share/doc/solkav/examples/twister-device-serial-pty",
                              "share/doc/solkav/examples/yocto-serialcontrol.conf",
                              "share/man/man1/comdrv.1",
                              "share/man/man1/solkav.1"};
    std::string installed;
    for (const auto& e : fs::recursive_directory_iterator(destdir))
        if (e.is_regular_file())
            installed += fs::relative(e.path(), usr).string() + "\n";
    std::string wanted;
    for (const char* f : expected)
        wanted += std::string(f) + "\n";
    std::string sorted_installed;
    {
        std::istringstream in(installed);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines)
            sorted_installed += l + "\n";
    }
    EXPECT_EQ(sorted_installed, wanted);
    // The harnesses' scripts are run from where they are installed.
    for (const char* program :
         {"bin/solkav", "bin/comdrv", "share/doc/solkav/examples/lava-connect",
          "share/doc/solkav/examples/microcom",
          "share/doc/solkav/examples/twister-device-serial-pty"})
        EXPECT_TRUE((fs::status(usr / program).permissions() & fs::perms::owner_exec) !=
                    fs::perms::none)
            << program;
    EXPECT_EQ(read_file(usr / "share/doc/solkav/examples/microcom"),
              read_file(source_root / "examples/microcom"));
    EXPECT_EQ(read_file(usr / "share/man/man1/solkav.1"), read_file(source_root / "man/solkav.1"));
    EXPECT_EQ(read_file(usr / "share/doc/solkav/LICENSE"), read_file(source_root / "LICENSE"));

    ASSERT_EQ(shell(make + "uninstall", out), 0) << out;
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(destdir))
        if (!e.is_directory())
            left += e.path().string() + "\n";
    EXPECT_EQ(left, "");
    EXPECT_FALSE(fs::exists(usr / "share/doc/solkav"));
}

}  // namespace
