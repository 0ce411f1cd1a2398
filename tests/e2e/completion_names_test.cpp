// The bash completion over a port file with names: comdrv offers the names
// where it takes a port, solkav still the numbers (it takes nothing else),
// listed with their names. The scripts run as bash runs them, over the
// built comdrv, in a home directory of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fake/scratch_dir.h"

#ifndef SOLKAV_BIN
#error "SOLKAV_BIN must name the solkav binary"
#endif

namespace fs = std::filesystem;

namespace {

const fs::path source_root = fs::path(__FILE__).parent_path().parent_path().parent_path();
const fs::path build_dir = fs::path(SOLKAV_BIN).parent_path();

// Calls the function that the scripts register for WORDS[0] as bash does,
// the last word being completed, and prints what it offers.
const char* const driver = R"(
source "$SCRIPTS/solkav" && source "$SCRIPTS/comdrv" || exit 3
registered=$(complete -p "${1##*/}") || exit 4
function=${registered##*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

std::string offered(const scratch_dir& home, const std::vector<std::string>& words, int type)
{
    home.write("driver.sh", driver);
    std::string line = "env -i PATH=" + build_dir.string() + ":/usr/bin:/bin LC_ALL=C HOME='" +
                       home.path + "' SOLKAV_SYSTEM_PORTS='" + home.at("no-system-ports") +
                       "' SCRIPTS='" + (source_root / "completion").string() +
                       "' COMP_TYPE=" + std::to_string(type) +
                       " timeout 20 bash --norc --noprofile '" + home.at("driver.sh") + "'";
    for (const std::string& w : words)
        line += " '" + w + "'";
    line += " 2>&1";
    std::string out;
    if (FILE* p = popen(line.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        int status = pclose(p);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    }
    return out;
}

struct names_case {
    const char* what;
    std::vector<std::string> words;
    int type;  // COMP_TYPE: 9 TAB, 63 the list on a second TAB
    const char* offered;
};

const names_case cases[] = {
    {"comdrv: the names beside its words",
     {"comdrv", ""},
     9,
     "--help\n--version\n-h\n-"
     "V\nbreak\nset\nlines\ndtr\nrts\nlog\nsend\nexpect\nwatch\nsessions\nplug\nbeagle-2\n"},
    {"comdrv: a name by its prefix", {"comdrv", "be"}, 9, "beagle-2\n"},
    {"comdrv: the commands after a name",
     {"comdrv", "plug", ""},
     9,
     "break\nset\nlines\ndtr\nrts\nlog\nsend\nexpect\nwatch\n"},
    {"comdrv: on or off after a name", {"comdrv", "plug", "rts", ""}, 9, "on\noff\n"},
    {"solkav: the numbers", {"solkav", ""}, 9, "0\n1\n2\n"},
    {"solkav: listed with names, entries and states",
     {"solkav", ""},
     63,
     "0  plug = loop (present)\n1  /dev/ttyUSB97,9600 (absent)\n"
     "2  beagle-2 = /dev/ttyS77,vt (absent)\n"},
};

TEST(bash_completion, offers_the_names_of_a_port_file_to_comdrv_only)
{
    scratch_dir home;
    fs::create_directories(home.at(".config/comdrv"));
    home.write(".config/comdrv/ports",
               "# the bench\nplug = loop\n/dev/ttyUSB97,9600\nbeagle-2 = /dev/ttyS77,vt\n");
    for (const names_case& c : cases)
        EXPECT_EQ(offered(home, c.words, c.type), c.offered) << c.what;

    // A file with an error gives neither names nor numbers.
    home.write(".config/comdrv/ports", "plug = loop\nbogus\n");
    EXPECT_EQ(offered(home, {"comdrv", "p"}, 9), "");
    EXPECT_EQ(offered(home, {"solkav", ""}, 9), "");
}

}  // namespace
