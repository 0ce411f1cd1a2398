// The bash completion over a port file with names: comdrv offers the names
// where it takes a port, solkav the numbers and then the names, listed
// with their entries. The scripts run as bash runs them, over the
// built comdrv, in a home directory of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/completion_run.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// What the completion offers over the port files in `home`.
std::string offered(const scratch_dir& home, const std::vector<std::string>& words, int type)
{
    return e2e::completion_offered(
        home.path, words, type,
        {{"HOME", home.path}, {"SOLKAV_SYSTEM_PORTS", home.at("no-system-ports")}},
        e2e::build_dir() + ":/usr/bin:/bin");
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
     "V\nbreak\nset\nlines\ndtr\nrts\nlog\npulse\nflush\nstats\nsend\nexpect\nwatch\nattach\nsessio"
     "ns\nhold\nrel"
     "ease\nplug\nbeagle-2\n"},
    {"comdrv: a name by its prefix", {"comdrv", "be"}, 9, "beagle-2\n"},
    {"comdrv: the commands after a name",
     {"comdrv", "plug", ""},
     9,
     "break\nset\nlines\ndtr\nrts\nlog\npulse\nflush\nstats\nsend\nexpect\nwatch\nattach\n"},
    {"comdrv: on or off after a name", {"comdrv", "plug", "rts", ""}, 9, "on\noff\n"},
    {"comdrv: the names after watch", {"comdrv", "watch", "0", ""}, 9, "plug\nbeagle-2\n"},
    {"comdrv: no name after a port's watch", {"comdrv", "plug", "watch", ""}, 9, ""},
    {"solkav: the numbers and the names", {"solkav", ""}, 9, "0\n1\n2\nplug\nbeagle-2\n"},
    {"solkav: a name by its prefix", {"solkav", "be"}, 63, "beagle-2\n"},
    {"solkav: listed with names, entries and states",
     {"solkav", ""},
     63,
     "0         plug = loop (present)\n1         /dev/ttyUSB97,9600 (absent)\n"
     "2         beagle-2 = /dev/ttyS77,vt (absent)\nplug      port 0: loop (present)\n"
     "beagle-2  port 2: /dev/ttyS77,vt (absent)\n"},
};

TEST(bash_completion, offers_the_names_of_a_port_file)
{
    scratch_dir home;
    fs::create_directories(home.at(".config/comdrv"));
    home.write(".config/comdrv/ports",
               "# the bench\nplug = loop\n/dev/ttyUSB97,9600\nbeagle-2 = /dev/ttyS77,vt\n");
    for (const names_case& c : cases)
        EXPECT_EQ(offered(home, c.words, c.type), c.offered) << c.what;

    // A file with an error gives neither names nor numbers.
    home.write(".config/comdrv/ports", "plug = loop\nbogus\n");
    EXPECT_EQ(offered(home, {"comdrv", "p"}, 9), "pulse\n");
    EXPECT_EQ(offered(home, {"solkav", ""}, 9), "");
}

}  // namespace
