// Which port a session starts on: the one chosen on the command line,
// whatever holds port 0, by its number or by its name in the port file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::run;

// A lock file of a live process (this test) for `device`, as a program
// such as picocom leaves it while it holds the port.
void hold(const scratch_dir& locks, const std::string& device)
{
    std::string name = device.substr(std::string("/dev/").size());
    for (char& c : name)
        if (c == '/')
            c = '_';
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    std::ofstream(locks.at("LCK.." + name)) << text;
}

// Port 0 held by another program, or not there at all: port 1 is used all
// the same, and port 0 is never opened. Started on port 0 itself, the
// start fails with the port's reason, and "Combios not exit" only comes
// when the table has no port 0.
TEST(start_port, a_port_zero_that_cannot_be_opened_keeps_no_other_port_from_use)
{
    struct {
        const char* what;
        bool held;  // else the device is not there
    } cases[] = {{"held by another program", true}, {"not there", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir locks;
        run zero, r;
        std::string device = c.held ? zero.serial_path() : "/dev/ttyUSB97";
        if (c.held)
            hold(locks, device);
        std::map<std::string, std::string> env = {{"COMDRV", device + " " + r.serial_path()},
                                                  {"SOLKAV_LOCK_DIR", locks.path}};
        ASSERT_TRUE(r.start({"1"}, env));
        ASSERT_TRUE(r.wait_screen(e2e::guidance_end)) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type("hi"));
        ASSERT_TRUE(r.wait_line("hi")) << r.dump();
        EXPECT_EQ(r.err, "");
        e2e::end_session(r);

        run on_zero;
        ASSERT_TRUE(on_zero.start({}, env));
        EXPECT_EQ(on_zero.wait_exit(), 1) << on_zero.dump();
        EXPECT_NE(on_zero.screen.find("Not install COM-Driver."), std::string::npos)
            << on_zero.dump();
        EXPECT_EQ(on_zero.err.rfind("comdrv: port 0: " + device + ": ", 0), 0u) << on_zero.dump();
        EXPECT_EQ(on_zero.err.find(texts::no_combios), std::string::npos) << on_zero.dump();
    }
    run none;
    ASSERT_TRUE(none.start({"1"}, {{"COMDRV", ""}}));
    EXPECT_EQ(none.wait_exit(), 1) << none.dump();
    EXPECT_EQ(none.err, "comdrv: port 0: no such port: COMDRV has no entry\n" + texts::no_combios);
}

// A home directory with a port file of the test's own.
struct home {
    scratch_dir dir;
    explicit home(const std::string& ports)
    {
        mkdir(dir.at(".config").c_str(), 0755);
        mkdir(dir.at(".config/comdrv").c_str(), 0755);
        dir.write(".config/comdrv/ports", ports);
    }
    std::map<std::string, std::string> env(const std::string& comdrv = e2e::env_unset) const
    {
        return {{"HOME", dir.path},
                {"XDG_CONFIG_HOME", e2e::env_unset},
                {"SOLKAV_SYSTEM_PORTS", dir.at("none")},
                {"COMDRV", comdrv}};
    }
};

// solkav NAME opens the port of that name; a word that is no name is the
// number as before, with a note that says when COMDRV hides the file's
// names; a name beyond port 127 is refused.
TEST(start_port, a_name_of_the_port_file_opens_its_port)
{
    run r;
    home h("rpi3 = /dev/ttyUSB97\nrack1 = " + r.serial_path() + "\n");
    ASSERT_TRUE(r.start({"rack1"}, h.env()));
    ASSERT_TRUE(r.wait_screen(e2e::guidance_end)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("hi"));
    ASSERT_TRUE(r.wait_line("hi")) << r.dump();
    EXPECT_EQ(r.err, "");
    e2e::end_session(r);

    // COMDRV in force: rack1 is no name of its table.
    run hidden;
    ASSERT_TRUE(hidden.start({"rack1"}, h.env(hidden.serial_path())));
    ASSERT_TRUE(hidden.wait_screen(e2e::guidance_end)) << hidden.dump();
    EXPECT_EQ(hidden.err, "solkav: \"rack1\" is not a port number from 0 to 127 (a name of "
                          "~/.config/comdrv/ports, whose names COMDRV keeps out of the table): "
                          "port 0 is used; to name a device, set COMDRV "
                          "(COMDRV=/dev/ttyUSB0 solkav)\n");
    e2e::end_session(hidden);

    std::string many;
    for (int i = 0; i < 130; ++i)
        many += "p" + std::to_string(i) + " = loop\n";
    home big(many);
    run far;
    ASSERT_TRUE(far.start({"p129"}, big.env()));
    EXPECT_EQ(far.wait_exit(), 1) << far.dump();
    EXPECT_EQ(far.err, "solkav: \"p129\" is port 129, and solkav takes ports 0 to 127; to use "
                       "it, set COMDRV to its entry (COMDRV=/dev/ttyUSB0 solkav)\n");
    run near;
    ASSERT_TRUE(near.start({"p127"}, big.env()));
    ASSERT_TRUE(near.wait_screen(e2e::guidance_end)) << near.dump();
    EXPECT_EQ(near.err, "");
    e2e::end_session(near);
}

}  // namespace
