// The bash completion, as bash runs it: the scripts sourced into a plain
// bash, the function each registers called with the words and completion
// type bash would give it, and what it offers read back. The port numbers
// come from the built comdrv over a COMDRV of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/completion_run.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace {

// Runs the scripts' completion functions against a table of cases and compares what they offer,
// byte for byte. Each case names a port table, the words typed so far and a completion type; the
// helper turns these into an environment and a search path and has a new bash run the function
// registered for the first word. Candidates, error output and a failing exit status come back in
// one string, so a script that complains fails its case even when its candidates are right. One
// test checks the registrations, the other walks the table.
struct completion_case {
    const char* what;
    const char* comdrv;              // the table
    bool on_path;                    // comdrv on PATH, else only beside the solkav named
    // An empty last word means the cursor stands after a space. Without it the word before would
    // be the one completed.
    std::vector<std::string> words;  // the last one is being completed
    int type;                        // COMP_TYPE: 9 TAB, 63 the list on a second TAB
    // Order counts, and each candidate ends in a newline. An empty string means that nothing may
    // be offered.
    const char* offered;
};

// What the function offers, one candidate a line; "exit N" when bash
// failed.
std::string offered(const std::string& comdrv, const std::vector<std::string>& words, int type,
                    bool on_path = true)
{
    // Holds the driver script that bash runs, so it has to outlive the call below.
    scratch_dir scratch;
    std::map<std::string, std::string> env = e2e::no_port_files();
    // Set after the copy, so the case's table replaces a COMDRV the map may already hold.
    env["COMDRV"] = comdrv;
    // The system directories stay in both forms because timeout and bash are themselves looked up
    // on this path. The build directory comes first, so the built comdrv is found before an
    // installed one.
    std::string path = on_path ? e2e::build_dir() + ":/usr/bin:/bin" : "/usr/bin:/bin";
    return e2e::completion_offered(scratch.path, words, type, env, path);
}

const char* const two_ports = "loop /dev/ttyUSB97,9600";
// Eleven loops take numbers 0 to 10 and the device is 11, so the prefix 1 matches 1, 10 and 11,
// and the list has to pad 1 to two columns.
const char* const twelve_ports =
    "loop loop loop loop loop loop loop loop loop loop loop /dev/ttyUSB97";
// Must stay above the table, which copies it during static initialisation; within one source file
// that runs in order of definition.
const std::string solkav_beside_comdrv = e2e::build_dir() + "/solkav";

// Bash splits words at =, so --stamp=d arrives as three words: --stamp, = and d. Cases for such
// values spell the = as a word of its own.
const completion_case cases[] = {
    {"the numbers of a two-entry table", two_ports, true, {"solkav", ""}, 9, "0\n1\n"},
    {"listed with entry and state",
     two_ports,
     true,
     {"solkav", ""},
     63,
     "0  loop (present)\n1  /dev/ttyUSB97,9600 (absent)\n"},
    {"one candidate: the number alone", two_ports, true, {"solkav", "1"}, 63, "1\n"},
    {"an adapter by what it is, a telnet console and a port waited for",
     "usb:0403:6001:SOLKAVTEST telnet:127.0.0.1:9 /dev/ttyUSB97,wait",
     true,
     {"solkav", ""},
     63,
     "0  usb:0403:6001:SOLKAVTEST (absent)\n1  telnet:127.0.0.1:9 (network)\n"
     "2  /dev/ttyUSB97,wait (absent)\n"},
    {"a number's prefix", twelve_ports, true, {"solkav", "1"}, 9, "1\n10\n11\n"},
    {"listed numbers padded to one width",
     twelve_ports,
     true,
     {"solkav", "1"},
     63,
     "1   loop (present)\n10  loop (present)\n11  /dev/ttyUSB97 (absent)\n"},
    {"no port", "", true, {"solkav", ""}, 9, ""},
    {"only the first argument", two_ports, true, {"solkav", "0", ""}, 9, ""},
    {"solkav's options", two_ports, true, {"solkav", "--v"}, 9, "--version\n"},
    {"the comdrv beside a solkav named by its path",
     two_ports,
     false,
     {solkav_beside_comdrv, ""},
     9,
     "0\n1\n"},
    {"comdrv's options and commands",
     two_ports,
     true,
     {"comdrv", ""},
     9,
     "--help\n--version\n-h\n-"
     "V\nbreak\nset\nlines\ndtr\nrts\nlog\npulse\nflush\nstats\nsend\nexpect\nwatch\nattach\nsessio"
     "ns\nhold\nrel"
     "ease\n"},
    {"the list of sessions by its prefix",
     two_ports,
     true,
     {"comdrv", "se"},
     9,
     "set\nsend\nsessions\n"},
    {"comdrv's option by its prefix", two_ports, true, {"comdrv", "--h"}, 9, "--help\n"},
    {"a command by its prefix", two_ports, true, {"comdrv", "li"}, 9, "lines\n"},
    {"the commands after a port number",
     two_ports,
     true,
     {"comdrv", "1", ""},
     9,
     "break\nset\nlines\ndtr\nrts\nlog\npulse\nflush\nstats\nsend\nexpect\nwatch\nattach\n"},
    {"a watch's options",
     two_ports,
     true,
     {"comdrv", "0", "watch", "--"},
     9,
     "--both\n--hex\n--stamp\n--stamp=\n--backlog\n--prefix\n"},
    {"the forms of a watch's stamps",
     two_ports,
     true,
     {"comdrv", "0", "watch", "--stamp", "=", ""},
     9,
     "on\ntime\ndelta\nstart\niso\nepoch\n"},
    {"the forms of the screen's stamps",
     two_ports,
     true,
     {"comdrv", "0", "set", "stamp", "=", "d"},
     9,
     "delta\n"},
    {"an attach's options",
     two_ports,
     true,
     {"comdrv", "0", "attach", "--"},
     9,
     "--read-only\n--typed\n--replay\n"},
    {"a hold's option", two_ports, true, {"comdrv", "hold", "--"}, 9, "--background\n"},
    {"an expect's options",
     two_ports,
     true,
     {"comdrv", "expect", "--t"},
     9,
     "--timeout\n--through-loss\n"},
    {"an expect's --print and --quiet",
     two_ports,
     true,
     {"comdrv", "0", "expect", "--"},
     9,
     "--timeout\n--backlog\n--quiet\n--print\n--through-loss\n"},
    {"on or off for a modem line", two_ports, true, {"comdrv", "0", "dtr", ""}, 9, "on\noff\n"},
    {"the line of a pulse", two_ports, true, {"comdrv", "0", "pulse", ""}, 9, "dtr\nrts\n"},
    {"the line's own controls for set",
     two_ports,
     true,
     {"comdrv", "set", "r"},
     9,
     "rs485\nrs485=off\n"},
    {"a terminal setting for set",
     two_ports,
     true,
     {"comdrv", "set", "zm"},
     9,
     "zmodem=off\nzmodem=auto\nzmodemmax=\n"},
    {"zmodem's values after bash's word break at =",
     two_ports,
     true,
     {"comdrv", "0", "set", "zmodem", "=", ""},
     9,
     "off\nauto\n"},
    {"nothing after an option", two_ports, true, {"comdrv", "--help", ""}, 9, ""},
    {"nothing after a command's argument", two_ports, true, {"comdrv", "rts", "on", ""}, 9, ""},
};

TEST(bash_completion, registers_a_function_for_both_programs)
{
    // With no words the driver prints the registrations and calls no function, so the type given
    // here has no effect.
    std::string out = offered(two_ports, {}, 9);
    // The newline in the pattern pins the program's name to the end of its line, so a longer name
    // that starts the same does not match.
    EXPECT_NE(out.find("-F _solkav solkav\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-F _comdrv comdrv\n"), std::string::npos) << out;
}

TEST(bash_completion, offers_ports_and_options)
{
    // A mismatch does not stop the loop, so one run reports each failing case by its description.
    for (const completion_case& c : cases)
        EXPECT_EQ(offered(c.comdrv, c.words, c.type, c.on_path), c.offered) << c.what;
}

}  // namespace
