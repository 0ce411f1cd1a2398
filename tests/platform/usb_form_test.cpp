// An adapter named by what it is, usb:VID:PID[:SERIAL][:IFACE]: resolved
// to its tty over a machine of the test's own, laid out as the kernel lays
// out sysfs for usb-serial (ttyUSB) and CDC ACM (ttyACM) adapters; the
// device nodes are plain files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comdrv/kinds/usb_form.h"
#include "fake/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct adapter {
    const char* vendor;
    const char* product;
    const char* serial;  // "" for an adapter without one
    const char* usb_port;
};

class machine {
  public:
    machine()
    {
        roots.by_id = dir.at("dev/serial/by-id");
        roots.sys = dir.at("sys");
        roots.dev = dir.at("dev");
        fs::create_directories(roots.by_id);
        fs::create_directories(dir.at("sys/class/tty"));
    }

    std::string node(const std::string& name) const { return dir.at("dev/" + name); }

    // The tty `name` on interface `interface` of adapter `a`.
    void plug(const std::string& name, const adapter& a, int interface = 0)
    {
        std::string usb = dir.at("sys/devices/usb1/") + a.usb_port;
        std::string iface = usb + "/" + a.usb_port + ":1." + std::to_string(interface);
        bool acm = name.rfind("ttyACM", 0) == 0;
        // usb-serial hangs a port directory below the interface; CDC ACM
        // hangs the tty on the interface itself.
        std::string device = acm ? iface : iface + "/" + name;
        fs::create_directories(device + "/tty/" + name);
        attribute(usb, "idVendor", a.vendor);
        attribute(usb, "idProduct", a.product);
        if (*a.serial != '\0')
            attribute(usb, "serial", a.serial);
        fs::create_directory_symlink(device + "/tty/" + name, dir.at("sys/class/tty/" + name));
        fs::create_directory_symlink(device, device + "/tty/" + name + "/device");
        std::ofstream(node(name)) << "";
    }

    void unplug(const std::string& name, const adapter& a)
    {
        fs::remove(dir.at("sys/class/tty/" + name));
        fs::remove_all(dir.at("sys/devices/usb1/") + a.usb_port);
        fs::remove(node(name));
    }

    // An on-board UART: a tty in sysfs without USB above it.
    void uart(const std::string& name)
    {
        std::string device = dir.at("sys/devices/platform/serial8250/tty/") + name;
        fs::create_directories(device);
        fs::create_directory_symlink(device, dir.at("sys/class/tty/" + name));
        std::ofstream(node(name)) << "";
    }

    tty_roots roots;

  private:
    static void attribute(const std::string& dir, const char* name, const char* value)
    {
        std::ofstream(dir + "/" + name) << value << "\n";
    }
    scratch_dir dir;
};

const adapter ft232_a{"0403", "6001", "A1", "1-1"};
const adapter ft232_b{"0403", "6001", "B2", "1-2"};
const adapter ft2232{"0403", "6010", "D3", "1-3"};
const adapter ch340{"1a86", "7523", "", "1-4"};
const adapter pico{"2e8a", "000a", "E5", "1-5"};

void plug_bench(machine& m)
{
    m.uart("ttyS0");
    m.plug("ttyUSB0", ft232_a);
    m.plug("ttyUSB1", ft232_b);
    m.plug("ttyUSB2", ft2232, 0);
    m.plug("ttyUSB3", ft2232, 1);
    m.plug("ttyUSB4", ch340);
    m.plug("ttyACM0", pico);
}

TEST(usb_form, resolves_to_the_one_matching_tty_or_lists_the_candidates)
{
    machine m;
    plug_bench(m);
    const std::string usb0 = m.node("ttyUSB0"), usb1 = m.node("ttyUSB1"), usb2 = m.node("ttyUSB2"),
                      usb3 = m.node("ttyUSB3");
    struct {
        const char* form;
        std::string node;   // "" when it does not resolve
        std::string error;  // then why
    } cases[] = {
        {"usb:0403:6001:A1", usb0, ""},
        {"usb:0403:6001:B2", usb1, ""},
        {"usb:0403:6001", "",
         "2 USB ttys match: " + usb0 + " (usb:0403:6001:A1), " + usb1 +
             " (usb:0403:6001:B2); name one by its serial number, interface or USB port"},
        {"usb:0403:6010:D3", "",
         "2 USB ttys match: " + usb2 + " (usb:0403:6010:D3:0), " + usb3 +
             " (usb:0403:6010:D3:1); name one by its serial number, interface or USB port"},
        {"usb:0403:6010:D3:1", usb3, ""},
        {"usb:0403:6010::0", usb2, ""},
        {"usb:1A86:7523", m.node("ttyUSB4"), ""},
        {"usb:2e8a:000a:E5:0", m.node("ttyACM0"), ""},
        {"usb:0403:6001:a1", "", "no such USB adapter; the USB ttys are"},
        {"usb:0403:6001:A1:1", "", "no such USB adapter; the USB ttys are"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::string error;
        EXPECT_EQ(tty_usb_resolve(c.form, error, m.roots), c.node);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        if (c.node.empty()) {
            EXPECT_NE(error, "");
        }
    }
    std::string error;
    tty_usb_resolve("usb:0403:6001:ZZ", error, m.roots);
    EXPECT_EQ(error, "no such USB adapter; the USB ttys are " + usb0 + " (usb:0403:6001:A1), " +
                         usb1 + " (usb:0403:6001:B2), " + usb2 + " (usb:0403:6010:D3:0), " + usb3 +
                         " (usb:0403:6010:D3:1), " + m.node("ttyUSB4") + " (usb:1a86:7523), " +
                         m.node("ttyACM0") + " (usb:2e8a:000a:E5)");

    machine empty;
    empty.uart("ttyS0");
    tty_usb_resolve("usb:0403:6001", error, empty.roots);
    EXPECT_EQ(error, "no such USB adapter: no USB tty is plugged in");
}

// The adapter is found under whatever node the kernel gives it.
TEST(usb_form, follows_the_adapter_to_another_node)
{
    machine m;
    m.plug("ttyUSB0", ft232_a);
    m.plug("ttyUSB1", ft232_b);
    std::string error;
    EXPECT_EQ(tty_usb_resolve("usb:0403:6001:A1", error, m.roots), m.node("ttyUSB0"));
    m.unplug("ttyUSB0", ft232_a);
    EXPECT_EQ(tty_usb_resolve("usb:0403:6001:A1", error, m.roots), "");
    m.plug("ttyUSB7", ft232_a);
    EXPECT_EQ(tty_usb_resolve("usb:0403:6001:A1", error, m.roots), m.node("ttyUSB7")) << error;
}

// The form the listing shows for each tty names that tty back, with the
// serial number where there is one, the interface where the adapter has
// several, and the USB port where adapters of one make give no serial
// number or the same one; blanks, commas and colons of a serial number
// written as escapes.
TEST(usb_form, each_ttys_form_names_it_back)
{
    machine m;
    plug_bench(m);
    m.plug("ttyUSB5", {"1a86", "7523", "", "1-6.2"});
    m.plug("ttyUSB6", {"0403", "6015", "0001", "2-1"});
    m.plug("ttyUSB7", {"0403", "6015", "0001", "2-1.3"});
    m.plug("ttyUSB8", {"10c4", "ea60", "CP2102 N:1,x\\", "3-2"});
    struct {
        const char* node;
        const char* form;
        int others;
    } cases[] = {
        {"ttyUSB0", "usb:0403:6001:A1", 0},
        {"ttyUSB3", "usb:0403:6010:D3:1", 0},
        {"ttyACM0", "usb:2e8a:000a:E5", 0},
        {"ttyUSB4", "usb:1a86:7523@1-4", 0},
        {"ttyUSB5", "usb:1a86:7523@1-6.2", 0},
        {"ttyUSB6", "usb:0403:6015:0001@2-1", 0},
        {"ttyUSB7", "usb:0403:6015:0001@2-1.3", 0},
        {"ttyUSB8", "usb:10c4:ea60:CP2102\\x20N\\x3a1\\x2cx\\\\", 0},
        {"ttyS0", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        int others = -1;
        std::string form = tty_usb_form_of(m.node(c.node), others, m.roots);
        EXPECT_EQ(form, c.form);
        EXPECT_EQ(others, c.others);
        if (!form.empty() && others == 0) {
            std::string error;
            EXPECT_EQ(tty_usb_resolve(form, error, m.roots), m.node(c.node)) << error;
        }
    }
}

// The USB port names one of two adapters that nothing else tells apart;
// without it, the candidates are listed by the forms that name each.
TEST(usb_form, usb_port_names_one_of_twin_adapters)
{
    machine m;
    m.plug("ttyUSB0", {"1a86", "7523", "", "1-4"});
    m.plug("ttyUSB1", {"1a86", "7523", "", "1-6.2"});
    struct {
        const char* form;
        std::string node;
        std::string error;
    } cases[] = {
        {"usb:1a86:7523@1-4", m.node("ttyUSB0"), ""},
        {"usb:1a86:7523@1-6.2", m.node("ttyUSB1"), ""},
        {"usb:1a86:7523::0@1-6.2", m.node("ttyUSB1"), ""},
        {"usb:1a86:7523@1-6", "", "no such USB adapter; the USB ttys are"},
        {"usb:1a86:7523", "",
         "2 USB ttys match: " + m.node("ttyUSB0") + " (usb:1a86:7523@1-4), " + m.node("ttyUSB1") +
             " (usb:1a86:7523@1-6.2); name one by its serial number, interface or USB port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::string error;
        EXPECT_EQ(tty_usb_resolve(c.form, error, m.roots), c.node);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

TEST(usb_form, malformed_forms_say_why)
{
    struct {
        const char* form;
        const char* error;
    } cases[] = {
        {"usb:0403:6001", ""},
        {"usb:0403:6001::2", ""},
        {"usb:0403", "the form is usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]"},
        {"usb:0403:6001:A:1:2", "the form is usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]"},
        {"usb:403:6001", "vendor and product ids are four hex digits each (usb:0403:6001)"},
        {"usb:0403:60g1", "vendor and product ids are four hex digits each (usb:0403:6001)"},
        {"usb:0403:6001:A1:x", "the interface is a number (0, 1, ...)"},
        {"usb:0403:6001:A1:", "the interface is a number (0, 1, ...)"},
        {"usb:0403:6001:A1:256", "the interface is a number up to 255"},
        {"usb:0403:6001:A\x01",
         "the serial number has a control character or a space (a blank is \\x20)"},
        {"usb:0403:6001:A B",
         "the serial number has a control character or a space (a blank is \\x20)"},
        {"usb:0403:6001:A\\x20B\\x3a\\x2c\\\\", ""},
        {"usb:0403:6001:A\\x1b", "the serial number has a control character"},
        {"usb:0403:6001:A\\x0",
         "serial number: bad escape \"\\x5cx0\" (\\xNN for a byte, \\\\ for a backslash)"},
        {"usb:0403:6001:A\\q",
         "serial number: bad escape \"\\x5cq\" (\\xNN for a byte, \\\\ for a backslash)"},
        {"usb:0403:6001:A@1-x", ""},
        {"usb:0403:6001@1-2.3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(tty_usb_form_error(c.form), c.error);
    }
}

}  // namespace
