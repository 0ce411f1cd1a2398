// A USB adapter comes back as itself: by its identity in sysfs, under its
// node name, its by-id name or another node, and never as another
// adapter given its node. Over a machine of the test's own, laid out as
// the kernel and udev lay it out; the device nodes are plain files.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comdrv/kinds/pty_guard.h"
#include "comdrv/kinds/tty_identity.h"
#include "fake/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct adapter {
    const char* serial;  // "" for an adapter without one
    const char* usb_port = "1-2";
    const char* interface = ":1.0";
};

class machine {
  public:
    machine()
    {
        roots.by_id = dir.at("dev/serial/by-id");
        roots.sys = dir.at("sys");
        fs::create_directories(roots.by_id);
        fs::create_directories(dir.at("sys/class/tty"));
    }

    std::string node(const std::string& name) const { return dir.at("dev/" + name); }

    // The adapter plugged in as `name`, with a by-id link when udev runs.
    void plug(const std::string& name, const adapter& a, bool by_id = true)
    {
        std::string usb = dir.at("sys/devices/usb1/") + a.usb_port;
        std::string port = usb + "/" + a.usb_port + a.interface + "/" + name;
        fs::create_directories(port + "/tty/" + name);
        attribute(usb, "idVendor", "0403");
        attribute(usb, "idProduct", "6001");
        if (*a.serial != '\0')
            attribute(usb, "serial", a.serial);
        fs::create_directory_symlink(port + "/tty/" + name, dir.at("sys/class/tty/" + name));
        fs::create_directory_symlink(port, port + "/tty/" + name + "/device");
        std::ofstream(node(name)) << "";
        if (by_id)
            fs::create_symlink("../../" + name, by_id_link(a));
    }

    // Every adapter unplugged: their nodes, sysfs entries and links go.
    void unplug_all()
    {
        for (const char* d : {"dev/serial/by-id", "sys/class/tty", "sys/devices"}) {
            fs::remove_all(dir.at(d));
            fs::create_directories(dir.at(d));
        }
        for (const auto& e : fs::directory_iterator(dir.at("dev")))
            if (e.is_regular_file())
                fs::remove(e.path());
    }

    std::string by_id_link(const adapter& a) const
    {
        return roots.by_id + "/usb-FTDI_FT232R_" + a.serial + "-if0" + (a.interface + 3) + "-port0";
    }

    tty_roots roots;

  private:
    static void attribute(const std::string& dir, const char* name, const char* value)
    {
        std::ofstream(dir + "/" + name) << value << "\n";
    }
    scratch_dir dir;
};

TEST(tty_identity, usb_adapter_is_found_by_what_it_is_not_by_its_node)
{
    const adapter first{"A1B2C3"};
    struct {
        const char* what;
        bool entry_by_id;  // the entry names the by-id link, else ttyUSB0
        adapter then;      // plugged in after the first was unplugged
        const char* as;    // under this node
        bool by_id;        // with udev's by-id link
        bool found;
        const char* at;  // the node found behind the path given
    } cases[] = {
        {"back at its node", false, first, "ttyUSB0", true, true, "ttyUSB0"},
        {"back under another node", false, first, "ttyUSB1", true, true, "ttyUSB1"},
        {"under another node, no udev", false, first, "ttyUSB1", false, true, "ttyUSB1"},
        {"another adapter at its node", false, {"Z9Y8X7"}, "ttyUSB0", true, false, ""},
        {"the same make at its node, no udev", false, {"Z9Y8X7"}, "ttyUSB0", false, false, ""},
        {"its second interface at its node",
         false,
         {"A1B2C3", "1-2", ":1.1"},
         "ttyUSB0",
         true,
         false,
         ""},
        {"named by-id, back under another node", true, first, "ttyUSB3", true, true, "ttyUSB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m;
        m.plug("ttyUSB0", first);
        std::string entry = c.entry_by_id ? m.by_id_link(first) : m.node("ttyUSB0");
        std::string never;
        std::string identity = tty_identity(entry, never, m.roots);
        EXPECT_EQ(never, "");
        EXPECT_EQ(tty_identity_find(entry, identity, m.roots), entry) << "while it is there";

        m.unplug_all();
        EXPECT_EQ(tty_identity_find(entry, identity, m.roots), "") << "while it is gone";
        m.plug(c.as, c.then, c.by_id);
        std::string path = tty_identity_find(entry, identity, m.roots);
        if (!c.found) {
            EXPECT_EQ(path, "");
            continue;
        }
        ASSERT_NE(path, "");
        EXPECT_EQ(fs::canonical(path), fs::canonical(m.node(c.at)));
    }
}

// Without a serial number two adapters of one make are told apart by the
// USB port they are plugged into.
TEST(tty_identity, adapter_without_serial_number_is_known_by_its_usb_port)
{
    for (bool same_port : {true, false}) {
        SCOPED_TRACE(same_port ? "the same USB port" : "another USB port");
        machine m;
        m.plug("ttyUSB0", {"", "1-2"}, false);
        std::string never;
        std::string identity = tty_identity(m.node("ttyUSB0"), never, m.roots);
        m.unplug_all();
        m.plug("ttyUSB0", {"", same_port ? "1-2" : "1-3"}, false);
        EXPECT_EQ(tty_identity_find(m.node("ttyUSB0"), identity, m.roots),
                  same_port ? m.node("ttyUSB0") : "");
    }
}

// A tty that is neither on USB nor a pseudo-terminal (an on-board UART)
// is its node name.
TEST(tty_identity, other_tty_is_its_node_name)
{
    machine m;
    std::string uart = m.node("ttyS0");
    std::ofstream(uart) << "";
    std::string never;
    std::string identity = tty_identity(uart, never, m.roots);
    EXPECT_EQ(never, "");
    EXPECT_EQ(tty_identity_find(uart, identity, m.roots), uart);
}

}  // namespace

// Whose controlling terminal a pty is, as /proc/PID/stat tells it: the
// name read between the first '(' and the last ')' (a program may call
// itself anything), and the device number as the kernel encodes it there.
TEST(tty_controlling_process, is_read_from_each_process_stat)
{
    scratch_dir proc;
    auto process = [&](const std::string& pid, const std::string& name, unsigned long tty_nr) {
        fs::create_directories(proc.at(pid));
        proc.write(pid + "/stat", pid + " (" + name + ") S 1 " + pid + " " + pid + " " +
                                      std::to_string(tty_nr) + " 0 0 0\n");
    };
    process("10", "bash", 0);                              // no terminal
    process("11", "odd) S 1 2 3 34816 (x", 136 << 8 | 5);  // pts/5
    process("12", "tmux: \x1b[2Jserver", (300 & 0xff) | 136 << 8 | (300 & ~0xffu) << 12);
    fs::create_directories(proc.at("self"));
    struct {
        unsigned minor;
        std::string holder;
    } cases[] = {
        {5, "odd) S 1 2 3 34816 (x (process 11)"},
        {300, "tmux: ?[2Jserver (process 12)"},
        {0, ""},
        {44, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minor);
        EXPECT_EQ(tty_controlling_process(makedev(136, c.minor), proc.path), c.holder);
    }
}
