// The port file: its lines, the files that are refused, where it is looked
// for and how it stands beside COMDRV and discovery.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comdrv/table/port_table.h"
#include "comdrv/table/ports_file.h"
#include "fake/scratch_dir.h"

namespace {

// Sets (or with nullopt unsets) a variable for the life of the object.
struct env_var {
    std::string name;
    // Stays empty when the variable was not set at all, so that the destructor can tell that from
    // a variable set to an empty string, and unsets the one but restores the other.
    std::optional<std::string> saved;
    env_var(const char* n, const std::optional<std::string>& value) : name(n)
    {
        // The pointer from getenv leads into the environment itself, so the text is copied into
        // saved before setenv or unsetenv changes it.
        if (const char* v = std::getenv(n))
            saved = v;
        if (value)
            setenv(n, value->c_str(), 1);
        else
            unsetenv(n);
    }
    // Objects go in the reverse order of their making, so two for the same variable in nested
    // scopes each put back what they found, and a test that returns early on a failed ASSERT still
    // restores the environment.
    ~env_var()
    {
        if (saved)
            setenv(name.c_str(), saved->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// One text handed to the parser and what must come of it. A name that is a command leaves a note
// and keeps the entry, while a wrong line leaves an error and no entries.
struct parse_case {
    const char* what;
    const char* text;
    std::vector<std::string> entries;  // NAME=TEXT, or TEXT for a port without a name
    // Whole messages, with the "ports:LINE: " prefix. Where one is expected, entries is empty,
    // because one wrong line costs the good lines beside it too.
    std::vector<std::string> errors;
    std::vector<std::string> notes = {};  // a name not taken, the entry kept
};

const parse_case parse_cases[] = {
    {"an empty file", "", {}, {}},
    {"comments and blank lines only", "# ports\n\n   \t\n  # more\n", {}, {}},
    {"entry N is the N-th entry line",
     "# boards\n\nloop\n\n/dev/ttyUSB0,115200\r\n  /dev/ttyS0  \n",
     {"loop", "/dev/ttyUSB0,115200", "/dev/ttyS0"},
     {}},
    {"names, with and without blanks around =",
     "rpi3 = /dev/ttyUSB0,115200,vt\nplug=loop\n\tBeagle_2.a-b =\trfc2217:h:3002,9600\n",
     {"rpi3=/dev/ttyUSB0,115200,vt", "plug=loop", "Beagle_2.a-b=rfc2217:h:3002,9600"},
     {}},
    {"the = of a setting is no name",
     "/dev/ttyS0,ldelay=5\nloop,echo=off\n/dev/odd=name",
     {"/dev/ttyS0,ldelay=5", "loop,echo=off", "/dev/odd=name"},
     {}},
    {"a comment after an entry; a # inside one belongs to it",
     "plug = loop # the plug\n/dev/a#b\n",
     {"plug=loop", "/dev/a#b"},
     {}},
    {"an error on line 4 gives no table",
     "loop\n# two\n\nboard = /dev/ttyUSB0,115200,8N3\nloop\n",
     {},
     {"ports:4: bad frame \"8N3\""}},
    {"each wrong line is named",
     "bogus\nloop\n/dev/ttyS0,9600,4800\n",
     {},
     {"ports:1: device must be an absolute path, usb:VID:PID[:SERIAL][:IFACE], loop, "
      "tcp:HOST:PORT, telnet:HOST:PORT or rfc2217:HOST:PORT",
      "ports:3: conflicting speeds 9600 and 4800"}},
    {"a blank inside an entry",
     "rpi3 = /dev/ttyUSB0, 115200\n",
     {},
     {"ports:1: a blank inside the entry \"/dev/ttyUSB0, 115200\": an entry is "
      "DEVICE[,SETTING...] with no blank in it"}},
    {"a name given twice",
     "a = loop\n\nb = loop\na = loop\n",
     {},
     {"ports:4: the name \"a\" is port 0's already (line 1)"}},
    {"names that are not names",
     "2nd = loop\nmy board = loop\n= loop\nx =\n",
     {},
     {"ports:1: bad name \"2nd\": a name is a letter, then letters, digits, '-', '_' or '.', at "
      "most 32",
      "ports:2: bad name \"my board\": a name is a letter, then letters, digits, '-', '_' or '.', "
      "at most 32",
      "ports:3: bad name \"\": a name is a letter, then letters, digits, '-', '_' or '.', at most "
      "32",
      "ports:4: no entry after x ="}},
    {"a name that is a command costs the name alone, built or reserved",
     "send = loop\nrpi3 = /dev/ttyUSB0\n# a comment\nlog = /dev/ttyS0\nhold = loop\nversion = "
     "loop\n",
     {"loop", "rpi3=/dev/ttyUSB0", "/dev/ttyS0", "loop", "loop"},
     {},
     {"ports:1: the name \"send\" is a command of comdrv; port 0 has no name",
      "ports:4: the name \"log\" is a command of comdrv; port 2 has no name",
      "ports:5: the name \"hold\" is a command of comdrv; port 3 has no name",
      "ports:6: the name \"version\" is a command of comdrv; port 4 has no name"}},
    {"a control byte is quoted, not printed",
     "a\x1b = loop\n",
     {},
     {"ports:1: bad name \"a\\x1b\": a name is a letter, then letters, digits, '-', '_' or '.', "
      "at most 32"}},
};

TEST(ports_file, parses_lines_into_entries_or_errors)
{
    for (const parse_case& c : parse_cases) {
        SCOPED_TRACE(c.what);
        ports_file file;
        // The parser gets its text directly, with no file read; this name is only what its
        // messages begin with.
        file.shown = "ports";
        ports_file_parse(c.text, file);
        std::vector<std::string> got;
        for (const port_entry& e : file.entries) {
            EXPECT_EQ(e.error, "") << e.text;
            // Joined without blanks, so "plug = loop" and "plug=loop" both have to come out as
            // "plug=loop". An entry without a name is compared by its text alone.
            got.push_back(e.name.empty() ? e.text : e.name + "=" + e.text);
        }
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(file.errors, c.errors);
        EXPECT_EQ(file.notes, c.notes);
    }
}

// A file in a directory of its own, with the modes a case gives.
struct refusal_case {
    const char* what;
    mode_t file_mode;
    mode_t dir_mode;
    const char* why;  // after "DIR/ports: not used: ", with {dir}; "" when read
};

// The same world-writable directory is refused as 0777 and accepted as 01777: the sticky bit keeps
// other users from removing or renaming a file that is not theirs. Write permission for the group
// counts like write permission for others, both on the file (0664) and on its directory (0775).
const refusal_case refusal_cases[] = {
    {"mode 0644 in a 0700 directory", 0644, 0700, ""},
    {"mode 0600 in a sticky world-writable directory", 0600, 01777, ""},
    {"a file others can write", 0646, 0755,
     "other users can write it (mode 0646; chmod go-w {dir}/ports)"},
    {"a file its group can write", 0664, 0755,
     "other users can write it (mode 0664; chmod go-w {dir}/ports)"},
    {"a directory others can write", 0644, 0777,
     "other users can write its directory {dir} (mode 0777)"},
    {"a directory its group can write", 0644, 0775,
     "other users can write its directory {dir} (mode 0775)"},
};

// Fills in the directory, whose name is known only at run time. Each search starts from the front
// again, so dir must not contain "{dir}" itself, or the loop would not end.
std::string with_dir(std::string text, const std::string& dir)
{
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

TEST(ports_file, refuses_a_file_that_others_may_change)
{
    scratch_dir scratch;
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        // The case's index in the table names its directory, "0" for the first, so that the modes
        // of one case do not touch another.
        std::string dir = scratch.at(std::to_string(&c - refusal_cases));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::string path = scratch.write(std::to_string(&c - refusal_cases) + "/ports", "loop\n");
        // The modes are set with chmod because the umask cuts down those given at creation: with
        // umask 022, a file asked for as 0664 would come out as 0644 and not test the group's bit.
        ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        ports_file file;
        // True even for a file that is refused: the result says that something was found there,
        // and the refusal itself stands in file.errors.
        ASSERT_TRUE(ports_file_read(path, file));
        if (*c.why == '\0') {
            EXPECT_EQ(file.errors, std::vector<std::string>{});
            EXPECT_EQ(file.entries.size(), 1u);
        } else {
            EXPECT_EQ(file.errors,
                      std::vector<std::string>{path + ": not used: " + with_dir(c.why, dir)});
            EXPECT_TRUE(file.entries.empty());
        }
    }
}

TEST(ports_file, refuses_what_is_not_a_plain_file_of_a_sound_size)
{
    scratch_dir scratch;
    // A symlink to a sound file, from a directory that others can write.
    std::string target = scratch.write("ports", "loop\n");
    // The link's target lies in a directory that passes, so the refusal expected here can only
    // come from the directory holding the link. Whoever can write that one can point the link
    // elsewhere.
    std::string open_dir = scratch.at("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (open_dir + "/ports").c_str()), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so the
    // read has to refuse it without waiting, or the test hangs.
    std::string fifo = scratch.at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 65536 '#' bytes and the 6 of "\nloop\n" make 65542, just over 64 KiB. The text would
    // otherwise parse as one comment and one entry, so its size alone is the reason to refuse it.
    std::string large = scratch.write("large", std::string(64 * 1024, '#') + "\nloop\n");
    // The link exists though its target does not. That counts as a file that cannot be read, with
    // an error, and not as a missing one, for which the read returns false.
    std::string dangling = scratch.at("dangling");
    ASSERT_EQ(symlink(scratch.at("nothing").c_str(), dangling.c_str()), 0);

    struct {
        std::string path;
        std::string why;
    } cases[] = {
        {open_dir + "/ports", "other users can write its directory " + open_dir + " (mode 0777)"},
        {fifo, "not a regular file"},
        {large, "larger than 64 KiB: not a port table"},
        {dangling, "cannot be read: No such file or directory"},
        {scratch.path, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ports_file file;
        ASSERT_TRUE(ports_file_read(c.path, file));
        EXPECT_EQ(file.errors, std::vector<std::string>{c.path + ": not used: " + c.why});
        EXPECT_TRUE(file.entries.empty());
    }

    // A symlink from a sound directory is followed.
    std::string own_dir = scratch.at("own");
    ASSERT_EQ(mkdir(own_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (own_dir + "/ports").c_str()), 0);
    ports_file file;
    ASSERT_TRUE(ports_file_read(own_dir + "/ports", file));
    EXPECT_EQ(file.errors, std::vector<std::string>{});
    EXPECT_EQ(file.entries.size(), 1u);

    // False, with no file there, is the answer that lets the next place be tried. A path that runs
    // through a plain file (ENOTDIR) counts as missing in the same way as one that is not there
    // (ENOENT).
    EXPECT_FALSE(ports_file_read(scratch.at("missing"), file));
    EXPECT_FALSE(ports_file_read(target + "/under-a-file", file));
}

TEST(ports_file, is_looked_for_in_the_config_directory_then_the_system)
{
    struct {
        // nullopt leaves the variable unset and "" sets it empty; both fall back to the default. A
        // relative XDG_CONFIG_HOME is passed over for HOME's .config, and a relative HOME gives no
        // user's place at all, which leaves the system's file alone.
        std::optional<std::string> xdg, home, system;
        std::vector<std::string> places;
    } cases[] = {
        {"/x", "/h", std::nullopt, {"/x/comdrv/ports", "/etc/comdrv/ports"}},
        {std::nullopt, "/h", std::nullopt, {"/h/.config/comdrv/ports", "/etc/comdrv/ports"}},
        {"", "/h", "/s/ports", {"/h/.config/comdrv/ports", "/s/ports"}},
        {"relative", "/h", "", {"/h/.config/comdrv/ports", "/etc/comdrv/ports"}},
        {std::nullopt, std::nullopt, std::nullopt, {"/etc/comdrv/ports"}},
        {std::nullopt, "relative", std::nullopt, {"/etc/comdrv/ports"}},
    };
    for (const auto& c : cases) {
        // Made anew for each case and restored at the end of its turn, so no case sees the
        // variables of the one before.
        env_var xdg("XDG_CONFIG_HOME", c.xdg);
        env_var home("HOME", c.home);
        env_var system("SOLKAV_SYSTEM_PORTS", c.system);
        EXPECT_EQ(ports_file_places(), c.places);
    }
}

TEST(ports_file, stands_after_comdrv_and_before_discovery)
{
    scratch_dir scratch;
    ASSERT_EQ(mkdir(scratch.at("comdrv").c_str(), 0700), 0);
    std::string user = scratch.write("comdrv/ports", "# mine\nmine = loop\n");
    std::string system = scratch.write("system", "sys = loop\nloop\n");
    // Makes the user's file DIR/comdrv/ports. HOME is the same directory, which is why the
    // messages below show the paths with "~".
    env_var xdg("XDG_CONFIG_HOME", scratch.path);
    env_var home("HOME", scratch.path);
    env_var system_file("SOLKAV_SYSTEM_PORTS", system);

    struct {
        const char* what;
        // Set to "" it still decides the source and gives an empty table; only nullopt, which
        // unsets it, lets the files be looked at.
        std::optional<std::string> comdrv;
        // The file is removed for a case with false and not written again within the loop, so such
        // cases must come last.
        bool user_file;
        table_source source;
        std::vector<std::string> names;
        std::string empty_reason;
    } cases[] = {
        {"COMDRV beside the files",
         "loop loop",
         true,
         table_source::comdrv,
         {"", ""},
         "COMDRV has no entry"},
        {"COMDRV set but empty beside them",
         "",
         true,
         table_source::comdrv,
         {},
         "COMDRV has no entry"},
        {"the user's file before the system's",
         std::nullopt,
         true,
         table_source::file,
         {"mine"},
         "~/comdrv/ports has no entry"},
        {"the system's file without the user's",
         std::nullopt,
         false,
         table_source::file,
         {"sys", ""},
         "~/system has no entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_var comdrv("COMDRV", c.comdrv);
        if (!c.user_file)
            std::filesystem::remove(user);
        table_origin origin;
        std::vector<port_entry> table = comdrv_table(&origin);
        EXPECT_EQ(origin.source, c.source);
        std::vector<std::string> names;
        for (const port_entry& e : table)
            names.push_back(e.name);
        EXPECT_EQ(names, c.names);
        // Asked for even when the table has entries: the text then still names the source that was
        // used.
        EXPECT_EQ(comdrv_table_empty_reason(), c.empty_reason);
    }

    // A broken user file gives no table: neither the system's nor discovery.
    env_var comdrv("COMDRV", std::nullopt);
    scratch.write("comdrv/ports", "loop\nloop,speed\n");
    table_origin origin;
    EXPECT_TRUE(comdrv_table(&origin).empty());
    EXPECT_EQ(origin.source, table_source::file);
    EXPECT_EQ(origin.file, "~/comdrv/ports");
    EXPECT_EQ(origin.errors,
              std::vector<std::string>{"~/comdrv/ports:2: unknown setting \"speed\""});
    EXPECT_EQ(comdrv_table_empty_reason(), "~/comdrv/ports:2: unknown setting \"speed\"");
}

}  // namespace
