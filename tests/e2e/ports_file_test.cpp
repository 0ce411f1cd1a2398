// The port file as a user meets it: comdrv's listing of files of the
// test's own in a scratch home directory, a session on a pseudo-terminal
// that the file names, and comdrv NAME reaching that session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::build_dir;

using result = e2e::program_result;

// Runs comdrv with `args` in an environment of `env` alone.
result comdrv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    // insert leaves a key that is already in the map alone, so PATH and LC_ALL keep these values
    // even if env names them too.
    std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    vars.insert(env.begin(), env.end());
    return e2e::run_program(build_dir() + "/comdrv", args, vars);
}

// A home directory with ~/.config/comdrv/ports and a system file beside
// it, and the environment that makes comdrv and solkav use them.
struct home {
    scratch_dir dir;
    // Built from dir, so it has to stay declared after it.
    std::string file = dir.at(".config/comdrv/ports");

    home(const std::optional<std::string>& ports)
    {
        // mkdir makes one level at a time, so the parent comes first.
        mkdir(dir.at(".config").c_str(), 0755);
        mkdir(dir.at(".config/comdrv").c_str(), 0755);
        dir.write("system-ports", "sys = loop\n");
        // An empty string still writes a file, one without entries; only nullopt leaves it out,
        // and then the listing falls back to system-ports.
        if (ports)
            dir.write(".config/comdrv/ports", *ports);
    }
    // For a session: a variable that must not be set is passed by name with env_unset, where
    // tool_env just leaves it out.
    std::map<std::string, std::string> env(const std::optional<std::string>& comdrv = {}) const
    {
        std::map<std::string, std::string> vars = {{"HOME", dir.path},
                                                   {"XDG_CONFIG_HOME", e2e::env_unset},
                                                   {"SOLKAV_SYSTEM_PORTS", dir.at("system-ports")},
                                                   {"COMDRV", comdrv ? *comdrv : e2e::env_unset}};
        return vars;
    }
    // The environment for comdrv, which gets nothing else.
    std::map<std::string, std::string> tool_env(const std::optional<std::string>& comdrv = {},
                                                const std::string& locks = "") const
    {
        std::map<std::string, std::string> vars = {{"HOME", dir.path},
                                                   {"SOLKAV_SYSTEM_PORTS", dir.at("system-ports")}};
        // Tests for a value, not for text: COMDRV set to "" is passed on as empty, which comdrv
        // answers differently from COMDRV unset.
        if (comdrv)
            vars["COMDRV"] = *comdrv;
        if (!locks.empty())
            vars["SOLKAV_LOCK_DIR"] = locks;
        return vars;
    }
};

// Begins the expected output wherever COMDRV is unset and the user's own file exists, even when
// that file is then refused.
const char* const heading = "COMDRV is not set: the ports of ~/.config/comdrv/ports\n";

struct listing_case {
    const char* what;
    std::optional<std::string> file;  // ~/.config/comdrv/ports; none: no file
    // The two modes are applied with chmod once home has written everything, so they do not affect
    // how the file is made.
    mode_t file_mode;
    mode_t dir_mode;                    // of ~/.config/comdrv
    std::optional<std::string> comdrv;  // COMDRV; none: unset
    std::string out;
    std::string err;  // {home} for the home directory
    int status;
};

const listing_case listing_cases[] = {
    {"comments, names and blank lines",
     "# the bench\n\nplug = loop   # the plug\n\n  /dev/ttyUSB97,9600\nboard=/dev/ttyS77,vt\n",
     0644,
     0755,
     {},
     std::string(heading) +
         "PORT  NAME   STATE    SETTINGS  ENTRY\n"
         "0     plug   present  -         loop\n"
         "                                loopback plug: every byte sent comes back\n"
         "1            absent   -         /dev/ttyUSB97,9600\n"
         "                                No such file or directory\n"
         "2     board  absent   vt        /dev/ttyS77,vt\n"
         "                                No such file or directory\n",
     "",
     0},
    {"an error on line 4: no table, not a shifted one",
     "plug = loop\n# the board\n\nboard = /dev/ttyUSB97,115200,8N3\nloop\n",
     0644,
     0755,
     {},
     std::string(heading) +
         "no serial ports: ~/.config/comdrv/ports is not used (standard error says why)\n",
     "comdrv: ~/.config/comdrv/ports:4: bad frame \"8N3\"\n",
     2},
    {"an empty file",
     "",
     0644,
     0755,
     {},
     std::string(heading) + "no serial ports: ~/.config/comdrv/ports has no entry\n",
     "",
     0},
    {"a file that other users can write",
     "plug = loop\n",
     0666,
     0755,
     {},
     std::string(heading) +
         "no serial ports: ~/.config/comdrv/ports is not used (standard error says why)\n",
     "comdrv: ~/.config/comdrv/ports: not used: other users can write it (mode 0666; chmod go-w "
     "~/.config/comdrv/ports)\n",
     2},
    {"a directory that other users can write",
     "plug = loop\n",
     0644,
     0777,
     {},
     std::string(heading) +
         "no serial ports: ~/.config/comdrv/ports is not used (standard error says why)\n",
     "comdrv: ~/.config/comdrv/ports: not used: other users can write its directory "
     "{home}/.config/comdrv (mode 0777)\n",
     2},
    {"COMDRV set beside a file", "plug = /dev/ttyUSB97\n", 0644, 0755, "loop",
     "COMDRV=loop\n"
     "PORT  STATE    SETTINGS  ENTRY\n"
     "0     present  -         loop\n"
     "                         loopback plug: every byte sent comes back\n",
     "", 0},
    {"COMDRV set but empty beside a file", "plug = loop\n", 0644, 0755, "",
     "COMDRV=\nno serial ports: COMDRV has no entry\n", "", 0},
    {"no file of the user's: the system's",
     {},
     0644,
     0755,
     {},
     "COMDRV is not set: the ports of ~/system-ports\n"
     "PORT  NAME  STATE    SETTINGS  ENTRY\n"
     "0     sys   present  -         loop\n"
     "                               loopback plug: every byte sent comes back\n",
     "",
     0},
};

TEST(ports_file, listing_shows_the_file_in_force)
{
    for (const listing_case& c : listing_cases) {
        SCOPED_TRACE(c.what);
        // A fresh home for each case, so neither modes nor files carry over to the next.
        home h(c.file);
        // chmod sets the mode exactly, whereas one given at creation is cut by the umask: under
        // 022 a file asked for as 0666 would come out 0644 and not be refused.
        chmod(h.file.c_str(), c.file_mode);
        chmod(h.dir.at(".config/comdrv").c_str(), c.dir_mode);
        result got = comdrv({}, h.tool_env(c.comdrv));
        std::string err = c.err;
        // The scratch path is known only at run time, so it is filled in here; one replacement is
        // enough, as no case has {home} twice.
        if (std::size_t at = err.find("{home}"); at != std::string::npos)
            err.replace(at, 6, h.dir.path);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(got.status, c.status);
    }
}

// A session on the pseudo-terminal that the file names as port 1, and
// comdrv reaching it by that name.
TEST(ports_file, session_on_a_port_of_the_file_and_comdrv_by_its_name)
{
    e2e::run r;
    // The run comes first because the file has to name its pseudo-terminal. plug takes number 0,
    // which makes board the port 1 that the session is started with.
    home h("# the bench\nplug = loop\n\nboard = " + r.serial_path() + "\n");
    scratch_dir locks;
    std::map<std::string, std::string> env = h.env();
    // The comdrv calls below are given the same directory, so tool and session agree on where the
    // locks are.
    env["SOLKAV_LOCK_DIR"] = locks.path;
    ASSERT_TRUE(r.start({"1"}, env));
    ASSERT_TRUE(r.wait_screen(e2e::guidance_end)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("hi"));
    ASSERT_TRUE(r.wait_line("hi")) << r.dump();
    // Waiting for the echo too keeps a late "hi" from landing after the next mark and spoiling the
    // exact comparison there.
    ASSERT_TRUE(r.wait_screen("hi")) << r.dump();  // the local echo

    // By its name, the session's terminal settings change: what is typed
    // is no longer echoed (the echo would come before the key goes out).
    result set = comdrv({"board", "set", "echo=off"}, h.tool_env({}, locks.path));
    EXPECT_EQ(set.status, 0) << set.err;
    // The answer lists the other terminal settings along with the changed one, and gives the port
    // by number although it was addressed by name.
    EXPECT_EQ(set.out, "comdrv: port 1: echo=off cr=crlf bs=bs keys=pc zmodem=off\n");
    EXPECT_EQ(set.err, "");
    r.mark();
    ASSERT_TRUE(r.type("ab"));
    ASSERT_TRUE(r.wait_line("ab")) << r.dump();
    // Z makes the missing echo provable without a timed wait: "ab" has already reached the line,
    // so an echo of it would stand before Z and the new screen would read "abZ".
    ASSERT_TRUE(r.host_send("Z"));
    ASSERT_TRUE(r.wait_screen("Z")) << r.dump();
    EXPECT_EQ(r.new_screen(), "Z");

    // Three refusals that end alike with status 2: a known name whose port has no session, a word
    // that is no name (bench stands only in the file's comment), and a name with no command after
    // it.
    struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"plug", "lines"}, "comdrv: port 0 (plug): no solkav session holds this port\n"},
        {{"bench", "lines"},
         "comdrv: no port named bench in ~/.config/comdrv/ports; comdrv lists the table\n"},
        {{"board"},
         "comdrv: what for port 1 (board)? break, set, lines, dtr, rts, log, pulse, flush, "
         "stats, send, expect, watch or attach\nTry "
         "'comdrv "
         "--help'.\n"},
    };
    for (const auto& c : refused) {
        result got = comdrv(c.args, h.tool_env({}, locks.path));
        EXPECT_EQ(got.status, 2) << c.args[0];
        EXPECT_EQ(got.err, c.err);
    }
    e2e::end_session(r);
}

TEST(ports_file, a_file_with_an_error_starts_no_session)
{
    e2e::run r;
    home h("board = " + r.serial_path() + "\nbogus\n");
    // The launch itself succeeds; the refusal shows in the exit status and the messages.
    ASSERT_TRUE(r.start({}, h.env()));
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_NE(r.screen.find("Not install COM-Driver."), std::string::npos) << r.dump();
    // Compared whole, so a second complaint would fail the test; the last message ends without a
    // newline.
    EXPECT_EQ(r.err,
              "comdrv: port 0: no such port: ~/.config/comdrv/ports:2: device must be an absolute "
              "path, usb:VID:PID[:SERIAL][:IFACE], loop, tcp:HOST:PORT, telnet:HOST:PORT or "
              "rfc2217:HOST:PORT\nCombios not exit");
}

// A name that is one of comdrv's commands costs the name alone: the entry
// keeps its number, one line says so, and the rest of the file is the
// table; the commands reach the session by number and by name alike.
TEST(ports_file, a_name_that_is_a_command_costs_only_the_name)
{
    e2e::run r;
    // The entries get numbers 0, 1 and 2 whether or not their names are accepted, so board must be
    // port 2 throughout.
    home h("log = loop\nhold = loop\nboard = " + r.serial_path() + "\n");
    scratch_dir locks;
    // Status 0 although standard error has text: a refused name is only noted, unlike a bad entry,
    // which gives 2.
    result listed = comdrv({}, h.tool_env());
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err,
              "comdrv: ~/.config/comdrv/ports:1: the name \"log\" is a command of comdrv; port 0 "
              "has no name\n"
              "comdrv: ~/.config/comdrv/ports:2: the name \"hold\" is a command of comdrv; port 1 "
              "has no name\n");
    // The leading newline ties the match to the start of a row, so this checks the number 2 as
    // well as the name.
    EXPECT_NE(listed.out.find("\n2     board"), std::string::npos) << listed.out;

    std::map<std::string, std::string> env = h.env();
    env["SOLKAV_LOCK_DIR"] = locks.path;
    ASSERT_TRUE(r.start({"board"}, env));
    ASSERT_TRUE(r.wait_screen(e2e::guidance_end)) << r.dump();
    // The session notes the refused names in the same words as the listing, and has written
    // nothing else there by now.
    EXPECT_EQ(r.err, listed.err);

    // In the last case log comes first, where a port name could stand, and is taken as the
    // command: break is then an argument too many, not a break sent on port 0. The flush counts
    // are 0 because nothing has been typed or received before it.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"board", "set", "cdelay=1"}, 0, "comdrv: port 2: cdelay=1 ldelay=0\n", ""},
        {{"board", "flush"}, 0, "comdrv: port 2: flushed 0 received bytes and 0 to send\n", ""},
        {{"log", "break"}, 2, "", "comdrv: log takes no argument\nTry 'comdrv --help'.\n"},
    };
    for (const auto& c : cases) {
        // Uses args[1], so a case needs at least two arguments.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        result got = comdrv(c.args, h.tool_env({}, locks.path));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    // Run without HOME or any port settings. The order matches the commands named in the "what for
    // port 1" message above, so a new command changes both texts. The list does not cover all
    // refused names: hold is refused above but is absent here.
    result commands = comdrv({"--commands"}, {});
    EXPECT_EQ(commands.out,
              "break\tMS\nset\tSETTINGS\nlines\ndtr\ton|off\nrts\ton|off\nlog\n"
              "pulse\tdtr|rts [MS]\nflush\nstats\n"
              "send\tOPTIONS\nexpect\tOPTIONS\nwatch\tPORTS OPTIONS\nattach\tOPTIONS\n");
    e2e::end_session(r);
}

}  // namespace
