// Pacing by the far end's answer, against a host that loses what it gets
// while it is busy, as a BASIC interpreter on a UART without a buffer
// does: pace=echo sends each byte once the last one's echo came, lwait=
// each line once the host's prompt came; without them the host loses
// most of an upload.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace e2e {
// Where the sessions of the tests keep their locks and sockets.
const std::string& test_lock_dir();
}  // namespace e2e

using e2e::run;

namespace {

// The host, on the far end's terminal: "byte" reads a byte at a time and
// loses what came while it took it, then echoes it; "prompt" reads a line,
// echoes it, runs it (50 ms) losing what came meanwhile, and prompts
// "> "; "silent" does the same without a prompt. What it kept goes to the
// file named second.
const char* const host_script = R"(
use strict; use POSIX qw(:termios_h);
my ($mode, $out) = @ARGV;
my $t = POSIX::Termios->new; $t->getattr(0);
$t->setlflag(0); $t->setiflag(0); $t->setoflag(0);
$t->setcc(VMIN, 1); $t->setcc(VTIME, 0);
$t->setattr(0, TCSANOW) or die "raw: $!";
open(my $o, '>', $out) or die "$out: $!";
select((select($o), $| = 1)[0]);
syswrite(STDOUT, "ready\r\n> ");
my $b;
while (sysread(STDIN, $b, $mode eq 'byte' ? 1 : 4096)) {
    if ($mode eq 'byte') {
        tcflush(0, TCIFLUSH);
        print $o $b;
        syswrite(STDOUT, $b eq "\r" ? "\r\n" : $b);
        next;
    }
    my $cr = index($b, "\r");
    my $line = $cr < 0 ? $b : substr($b, 0, $cr + 1);
    print $o $line;
    syswrite(STDOUT, $line =~ s/\r/\r\n/r);
    next if $cr < 0;
    select(undef, undef, undef, 0.05);
    tcflush(0, TCIFLUSH);
    syswrite(STDOUT, "OK\r\n> ") if $mode eq 'prompt';
}
)";

struct host {
    std::string kept_file;
    e2e::far_program program;
    host(const e2e::null_modem& line, const scratch_dir& dir, const char* mode)
        : kept_file(dir.at("kept")), program({"perl", "-e", host_script, mode, kept_file},
                                             line.far_path(), dir.path, dir.at("host.log"))
    {
    }
    std::string kept() const { return e2e::file_bytes(kept_file); }
};

// The session on the line with `settings`, then the host in `mode`, once
// it is ready.
struct session_and_host {
    run r;
    std::unique_ptr<host> h;
    ::testing::AssertionResult start(const e2e::null_modem& line, const scratch_dir& dir,
                                     const std::string& settings, const char* mode)
    {
        if (!e2e::start_session(r, line.port_path() + ",cr=cr," + settings))
            return ::testing::AssertionFailure() << "no session" << r.dump();
        h = std::make_unique<host>(line, dir, mode);
        if (!r.wait_screen("ready\r\n> "))
            return ::testing::AssertionFailure() << "no host" << r.dump();
        return ::testing::AssertionSuccess();
    }
};

// F1 with `file`.
::testing::AssertionResult upload(run& r, const std::string& file)
{
    if (!e2e::press_until(r, e2e::key_f1, tty_texts::upload_prompt))
        return ::testing::AssertionFailure() << "no upload prompt" << r.dump();
    if (!r.type(file + "\r"))
        return ::testing::AssertionFailure() << "not typed";
    return ::testing::AssertionSuccess();
}

// Types the sentinel until the host has kept it (a key typed during the
// upload is dropped; the host may lose one that comes while it is busy).
::testing::AssertionResult sentinel(run& r, const host& h)
{
    bool kept = e2e::eventually(
        [&] {
            r.type("Z");
            r.read_some(100);
            return h.kept().find('Z') != std::string::npos;
        },
        60000);
    if (!kept)
        return ::testing::AssertionFailure() << "the sentinel did not reach the host" << r.dump();
    return ::testing::AssertionSuccess();
}

}  // namespace

// A 20 KB upload reaches a host that loses what comes while it takes a
// byte whole with pace=echo, and not without it (the wait for an echo
// is long here, so that a loaded machine cannot make it run out).
TEST(answer_pacing, an_upload_arrives_whole_only_when_each_byte_waits_for_its_echo)
{
    struct {
        const char* name;
        const char* settings;
        bool whole;
    } cases[] = {
        {"pace=echo", "echo=off,pace=echo,pacewait=2000", true},
        {"no pacing", "echo=off", false},
    };
    e2e::numbered_text text = e2e::numbered_lines(20 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string file = dir.at("program.bas");
        std::ofstream(file, std::ios::binary) << text.file;
        e2e::null_modem line;
        ASSERT_TRUE(line.ok());
        session_and_host s;
        ASSERT_TRUE(s.start(line, dir, c.settings, "byte"));
        run& r = s.r;
        host& h = *s.h;
        ASSERT_TRUE(upload(r, file));
        ASSERT_TRUE(sentinel(r, h));
        std::string kept = h.kept();
        kept.resize(kept.find('Z'));
        if (c.whole)
            EXPECT_EQ(kept, text.sent) << kept.size() << " of " << text.sent.size();
        else
            EXPECT_LT(kept.size(), text.sent.size() / 2);
        e2e::end_session(r);
    }
}

// With lwait= each line of an upload or of a script's text waits for the
// host's prompt, so a host that loses what is typed ahead while it runs a
// line gets every line; without it, only the first.
TEST(answer_pacing, each_line_waits_for_the_prompt_with_lwait)
{
    const std::string lines = "10 PRINT 1\r20 PRINT 2\r30 PRINT 3\r";
    struct {
        const char* name;
        const char* settings;
        bool script;  // comdrv send, else F1
        std::string kept;
    } cases[] = {
        {"an upload", "echo=off,lwait=>\\x20$", false, lines},
        {"a script's text", "echo=off,lwait=>\\x20$", true, lines},
        {"an upload without lwait", "echo=off", false, "10 PRINT 1\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string file = dir.at("program.bas");
        std::ofstream(file, std::ios::binary) << "10 PRINT 1\n20 PRINT 2\n30 PRINT 3\n";
        e2e::null_modem line;
        ASSERT_TRUE(line.ok());
        session_and_host s;
        ASSERT_TRUE(s.start(line, dir, c.settings, "prompt"));
        run& r = s.r;
        host& h = *s.h;
        if (c.script) {
            // comdrv finds the session as the session's own environment has it.
            setenv("COMDRV", (line.port_path() + ",cr=cr," + c.settings).c_str(), 1);
            setenv("SOLKAV_LOCK_DIR", e2e::test_lock_dir().c_str(), 1);
            for (const auto& [name, value] : e2e::no_port_files())
                setenv(name.c_str(), value.c_str(), 1);
            e2e::far_program send({e2e::build_dir() + "/comdrv", "0", "send",
                                   "10 PRINT 1\\r20 PRINT 2\\r30 PRINT 3\\r"},
                                  "/dev/null", dir.path, dir.at("send.log"));
            EXPECT_EQ(send.wait(r, 20000), 0) << send.log_text();
        } else {
            ASSERT_TRUE(upload(r, file));
        }
        ASSERT_TRUE(sentinel(r, h));
        std::string kept = h.kept();
        EXPECT_EQ(kept.substr(0, kept.find('Z')), c.kept);
        e2e::end_session(r);
    }
}

// A host that never prompts holds a line no longer than lwaittime=: then
// the upload stops with one line, and what is typed next goes out.
TEST(answer_pacing, an_upload_stops_when_no_prompt_comes_in_lwaittime)
{
    scratch_dir dir;
    std::string file = dir.at("program.bas");
    std::ofstream(file, std::ios::binary) << "10 PRINT 1\n20 PRINT 2\n30 PRINT 3\n";
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    session_and_host s;
    ASSERT_TRUE(s.start(line, dir, "echo=off,lwait=>\\x20$,lwaittime=300", "silent"));
    run& r = s.r;
    host& h = *s.h;
    ASSERT_TRUE(upload(r, file));
    ASSERT_TRUE(r.wait_screen("comdrv: port 0: no answer that lwait= matches came in 300 ms; "
                              "what was being sent stops"))
        << r.dump();
    ASSERT_TRUE(sentinel(r, h));
    EXPECT_EQ(h.kept(), "10 PRINT 1\rZ");
    e2e::end_session(r);
}
