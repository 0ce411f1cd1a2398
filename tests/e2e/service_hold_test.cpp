// The hold as the system's service runs it: the ExecStart of the unit the
// package installs, run as a user of its own with the unit's group, in the
// runtime and logs directories its manager would make, over the system's
// port file; and who it lets in: another user outside its group is
// refused and nothing of theirs reaches the line, a member is served.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using e2e::run;

namespace {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(__FILE__).parent_path().parent_path().parent_path();

// The system unit's text, and the value of its first `key=` line.
std::string unit_text()
{
    return e2e::file_bytes((source_root / "debian" / "solkav.comdrv-hold.service").string());
}

std::string unit_value(const std::string& unit, const std::string& key)
{
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return {};
}

// A user of this machine for the tests: made once (useradd), found again
// on every later run. Another test may be making it at the same moment, so
// a failed useradd is looked at again.
bool test_user(const char* name, uid_t& uid, gid_t& gid, std::string& why)
{
    for (int tries = 0; tries < 50; ++tries) {
        if (const passwd* user = getpwnam(name)) {
            uid = user->pw_uid;
            gid = user->pw_gid;
            return true;
        }
        if (geteuid() != 0) {
            why = "another user is made by root alone (useradd)";
            return false;
        }
        std::string out;
        e2e::command_output("timeout 20 useradd --system --user-group --no-create-home "
                            "--shell /usr/sbin/nologin " +
                                std::string(name) + " 2>&1",
                            out);
        if (getpwnam(name) == nullptr)
            e2e::poll_pause_ms(100);
        why = "useradd: " + out;
    }
    return false;
}

// The words of the unit's ExecStart with the installed program replaced by
// the one built here.
std::vector<std::string> exec_start(const std::string& unit)
{
    std::istringstream in(unit_value(unit, "ExecStart"));
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word == "/usr/bin/comdrv" ? e2e::build_dir() + "/comdrv" : word);
    return words;
}

// Everything a service of the unit has around it: the directories its
// manager makes (the runtime one with the unit's mode and group), a lock
// directory open to all as /var/lock is, and the system's port file.
struct service_place {
    scratch_dir root;
    std::string run_dir, log_dir, lock_dir, ports;
    uid_t holder = 0;
    gid_t group = 0;

    service_place(const std::string& unit, uid_t holder_uid, gid_t group_gid,
                  const std::string& entry)
        : holder(holder_uid), group(group_gid)
    {
        chmod(root.path.c_str(), 0755);
        mkdir(root.at("run").c_str(), 0755);
        run_dir = root.at("run/" + unit_value(unit, "RuntimeDirectory"));
        mode_t mode =
            static_cast<mode_t>(std::stoul(unit_value(unit, "RuntimeDirectoryMode"), nullptr, 8));
        mkdir(run_dir.c_str(), mode);
        chmod(run_dir.c_str(), mode);
        chown(run_dir.c_str(), holder, group);
        mkdir(root.at("log").c_str(), 0755);
        log_dir = root.at("log/" + unit_value(unit, "LogsDirectory"));
        mkdir(log_dir.c_str(), 0750);
        chown(log_dir.c_str(), holder, group);
        lock_dir = root.at("lock");
        mkdir(lock_dir.c_str(), 0755);
        chmod(lock_dir.c_str(), 01777);
        ports = root.write("ports", "# the lab's boards\nboard = " + entry + ",log=" + log_dir +
                                        "/board.log\n");
        chmod(ports.c_str(), 0644);
    }

    std::string record() const { return e2e::file_bytes(log_dir + "/board.log"); }

    // The environment of a client of the service, of whatever user.
    std::map<std::string, std::string> client_env(const std::string& table) const
    {
        return {{"COMDRV", table},
                {"SOLKAV_SERVICE_DIR", run_dir},
                {"SOLKAV_LOCK_DIR", lock_dir},
                {"PATH", "/usr/bin:/bin"},
                {"HOME", "/nonexistent"},
                {"TZ", "UTC"}};
    }
};

// The unit's ExecStart under setpriv, as its manager starts it: the unit's
// user and group alone, its directories named in the environment, its
// standard error read until it says the port is held.
struct service {
    pid_t pid = -1;
    int err = -1;
    std::string err_text;

    service(const std::string& unit, const service_place& place)
    {
        std::vector<std::string> args = {"--reuid=" + std::to_string(place.holder),
                                         "--regid=" + std::to_string(place.group),
                                         "--clear-groups"};
        for (const std::string& word : exec_start(unit))
            args.push_back(word);
        e2e::program_image image("/usr/bin/setpriv", args,
                                 {{"RUNTIME_DIRECTORY", place.run_dir},
                                  {"LOGS_DIRECTORY", place.log_dir},
                                  {"SOLKAV_SYSTEM_PORTS", place.ports},
                                  {"SOLKAV_LOCK_DIR", place.lock_dir},
                                  {"HOME", "/nonexistent"},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"TZ", "UTC"}});
        pid = e2e::start_with_err_pipe(image, err);
    }
    service(const service&) = delete;
    service& operator=(const service&) = delete;
    ~service()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            finish();
        }
        if (err >= 0)
            close(err);
    }

    void pump(int ms)
    {
        pollfd p{err, POLLIN, 0};
        poll(&p, 1, ms);
        char buf[4096];
        ssize_t n;
        while ((n = read(err, buf, sizeof buf)) > 0)
            err_text.append(buf, static_cast<size_t>(n));
    }

    bool ready()
    {
        long long until = now_ms() + e2e::default_timeout_ms;
        while (err_text.find("held\n") == std::string::npos) {
            if (now_ms() > until || pid < 0)
                return false;
            pump(20);
        }
        return true;
    }

    // Stopped as its manager stops it; the exit status, -1 when it had to
    // be killed.
    int stop()
    {
        kill(pid, SIGTERM);
        return finish();
    }

    int finish()
    {
        int st = 0;
        long long until = now_ms() + e2e::default_timeout_ms;
        while (waitpid(pid, &st, WNOHANG) != pid) {
            pump(10);
            if (now_ms() > until) {
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                pid = -1;
                return -1;
            }
        }
        pid = -1;
        pump(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// The users and the group of these tests, or why there are none.
struct users {
    uid_t holder = 0, guest = 0;
    gid_t holder_gid = 0, guest_gid = 0, group = 0;
    std::string why;

    explicit users(const std::string& unit)
    {
        const struct group* g = getgrnam(unit_value(unit, "Group").c_str());
        if (g == nullptr) {
            why = "no group " + unit_value(unit, "Group") + " on this machine";
            return;
        }
        group = g->gr_gid;
        if (test_user("solkav-holder", holder, holder_gid, why))
            test_user("solkav-guest", guest, guest_gid, why);
        else
            guest = 0;
    }
    bool ok() const { return guest != 0; }
};

// A pseudo-terminal as a serial device of the unit's group is: root's,
// 0660, of that group.
void as_a_device(const std::string& path, gid_t group)
{
    ASSERT_EQ(chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
}

TEST(service_hold, the_units_exec_start_holds_the_system_port_file_as_its_user)
{
    std::string unit = unit_text();
    ASSERT_FALSE(unit.empty());
    users u(unit);
    if (!u.ok())
        GTEST_SKIP() << "no users for the service: " << u.why;
    run r;
    as_a_device(r.serial_path(), u.group);
    service_place place(unit, u.holder, u.group, r.serial_path());
    service s(unit, place);
    ASSERT_TRUE(s.ready()) << s.err_text;

    // Its socket, in the runtime directory, is of its user and open to
    // its group alone.
    std::string name = "pts_" + r.serial_path().substr(std::string("/dev/pts/").size());
    struct stat st {};
    ASSERT_EQ(lstat((place.run_dir + "/" + name).c_str(), &st), 0) << s.err_text;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, u.holder);
    EXPECT_EQ(st.st_gid, u.group);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // The board boots while nobody watches; the record is in the logs
    // directory.
    ASSERT_TRUE(r.host_send("U-Boot 2027\r\nlogin: "));
    ASSERT_TRUE(e2e::eventually([&] {
        return place.record().find("< login: ") != std::string::npos;
    })) << place.record()
        << s.err_text;

    // A session of a user it serves (root) attaches through it.
    std::map<std::string, std::string> env = place.client_env(r.serial_path());
    env.erase("PATH");
    env.erase("HOME");
    ASSERT_TRUE(r.start({"0"}, env));
    ASSERT_TRUE(r.wait_screen(e2e::shown("U-Boot 2027\r\nlogin: "))) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("root\r"));
    ASSERT_TRUE(r.wait_line("root\r")) << r.dump();
    e2e::end_session(r);

    EXPECT_EQ(s.stop(), 0) << s.err_text;
    std::string rec = place.record();
    EXPECT_NE(rec.find("> root"), std::string::npos) << rec;
    EXPECT_NE(rec.find("# hold end (SIGTERM)"), std::string::npos) << rec;
}

enum class port_of { pty, tcp };
enum class member { none, supplementary, primary };

struct access_case {
    const char* name;
    port_of port;
    member as;
    bool opened_by_hand;  // the directory and socket made open to all
    const char* said;     // in the refusal; "" when served
};

// The service's hold, started for each case on the case's kind of port
// (a pseudo-terminal as the board's device, or a far end on the network)
// and ready; skipped where there are no users to run it as.
template <class case_type>
class held_by_the_service : public ::testing::TestWithParam<case_type> {
  protected:
    void SetUp() override
    {
        const case_type& c = this->GetParam();
        unit = unit_text();
        ASSERT_FALSE(unit.empty());
        the_users = std::make_unique<users>(unit);
        const users& u = *the_users;
        if (!u.ok())
            GTEST_SKIP() << "no users for the service: " << u.why;
        if (c.port == port_of::pty) {
            r = std::make_unique<run>();
            as_a_device(r->serial_path(), u.group);
            entry = r->serial_path();
        } else {
            peer = std::make_unique<e2e::net_peer>();
            ASSERT_GE(peer->port, 0);
            entry = peer->entry("tcp");
        }
        the_place = std::make_unique<service_place>(unit, u.holder, u.group, entry);
        the_service = std::make_unique<service>(unit, *the_place);
        service& s = *the_service;
        if (peer != nullptr) {
            ASSERT_TRUE(peer->accept());
        }
        ASSERT_TRUE(s.ready()) << s.err_text;
    }

    // In the order the service's pieces are made, so that they go in the
    // reverse.
    std::string unit;
    std::unique_ptr<users> the_users;
    std::unique_ptr<run> r;
    std::unique_ptr<e2e::net_peer> peer;
    std::string entry;
    std::unique_ptr<service_place> the_place;
    std::unique_ptr<service> the_service;
};

void PrintTo(const access_case& c, std::ostream* os)
{
    *os << c.name;
}

class who_comes_in : public held_by_the_service<access_case> {};

// Another user's `comdrv 0 send`, then root's sentinel: once the sentinel
// is on the line, the guest's text is there before it or never.
TEST_P(who_comes_in, only_the_services_group)
{
    const access_case& c = GetParam();
    const users& u = *the_users;
    service_place& place = *the_place;
    service& s = *the_service;
    if (c.opened_by_hand) {
        ASSERT_EQ(chmod(place.run_dir.c_str(), 0755), 0);
        for (const auto& e : fs::directory_iterator(place.run_dir))
            ASSERT_EQ(chmod(e.path().c_str(), 0666), 0);
    }

    std::vector<std::string> args = {"--reuid=" + std::to_string(u.guest)};
    args.push_back("--regid=" + std::to_string(c.as == member::primary ? u.group : u.guest_gid));
    args.push_back(c.as == member::supplementary ? "--groups=" + std::to_string(u.group)
                                                 : "--clear-groups");
    for (std::string word : {e2e::build_dir() + "/comdrv", std::string("0"), std::string("send"),
                             std::string("from the guest")})
        args.push_back(word);
    e2e::program_result guest = e2e::run_program("/usr/bin/setpriv", args, place.client_env(entry));
    if (*c.said == '\0') {
        EXPECT_EQ(guest.status, 0) << guest.err << s.err_text;
    } else {
        EXPECT_EQ(guest.status, 2) << guest.err;
        EXPECT_NE(guest.err.find(c.said), std::string::npos) << guest.err;
    }

    e2e::program_result sentinel =
        e2e::run_program(e2e::build_dir() + "/comdrv", {"0", "send", std::string(1, e2e::sentinel)},
                         place.client_env(entry));
    ASSERT_EQ(sentinel.status, 0) << sentinel.err << s.err_text;
    std::string line;
    if (r != nullptr) {
        ASSERT_TRUE(r->wait_line(std::string(1, e2e::sentinel))) << r->dump();
        line = r->new_line();
    } else {
        ASSERT_TRUE(peer->receive_until(line, std::string(1, e2e::sentinel)));
    }
    EXPECT_EQ(line.find("from the guest") != std::string::npos, *c.said == '\0')
        << e2e::visible(line);
}

const access_case access_cases[] = {
    {"outside_the_group", port_of::pty, member::none, false, "no solkav session holds this port"},
    {"outside_the_group_modes_opened_by_hand", port_of::pty, member::none, true,
     "serves the members of group"},
    {"a_member_by_a_supplementary_group", port_of::pty, member::supplementary, false, ""},
    {"a_member_by_its_primary_group", port_of::pty, member::primary, false, ""},
    {"outside_the_group_on_a_network_port", port_of::tcp, member::none, true,
     "serves the members of group"},
    {"a_member_on_a_network_port", port_of::tcp, member::supplementary, false, ""},
};

INSTANTIATE_TEST_SUITE_P(service_hold, who_comes_in, ::testing::ValuesIn(access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a client of the service's hold may ask: a member sets the line's
// settings and works the line, but what would have the service open a
// file or run a command with its own rights, and the end of the hold, are
// its user's and root's alone.
struct request_case {
    const char* name;
    port_of port;
    bool by_member;     // else by root
    const char* words;  // the comdrv command's words; LOGS is the logs directory
    int status;
    const char* said;  // in the answer
    const char* file;  // in the logs directory: made by the request, or not
    bool reconnect;    // the far end drops the line and takes it again after
};

void PrintTo(const request_case& c, std::ostream* os)
{
    *os << c.name;
}

class what_a_client_asks : public held_by_the_service<request_case> {};

TEST_P(what_a_client_asks, of_the_services_hold)
{
    const request_case& c = GetParam();
    const users& u = *the_users;
    service_place& place = *the_place;
    service& s = *the_service;

    std::vector<std::string> args;
    if (c.by_member)
        args = {"--reuid=" + std::to_string(u.guest), "--regid=" + std::to_string(u.guest_gid),
                "--groups=" + std::to_string(u.group)};
    else
        args = {"--reuid=0", "--regid=0", "--clear-groups"};
    args.push_back(e2e::build_dir() + "/comdrv");
    std::istringstream words(c.words);
    for (std::string word; words >> word;) {
        for (size_t at; (at = word.find("LOGS")) != std::string::npos;)
            word.replace(at, 4, place.log_dir);
        args.push_back(word);
    }
    e2e::program_result got = e2e::run_program("/usr/bin/setpriv", args, place.client_env(entry));
    EXPECT_EQ(got.status, c.status) << got.out << got.err << s.err_text;
    EXPECT_NE((got.out + got.err).find(c.said), std::string::npos) << got.out << got.err;

    // The hold goes on: a line from the far end after the request (and
    // after the line's return) reaches its record.
    if (peer != nullptr && c.reconnect) {
        peer->close_conn();
        ASSERT_TRUE(peer->accept()) << s.err_text;
    }
    bool made = c.status == 0;
    std::string record = place.log_dir + "/" + (made && *c.file != '\0' ? c.file : "board.log");
    const std::string after = "after the request\r\n";
    ASSERT_TRUE(r != nullptr ? r->host_send(after) : peer->send(after));
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes(record).find("< after the request") != std::string::npos;
    })) << e2e::file_bytes(record)
        << s.err_text;
    std::string rec = e2e::file_bytes(record);
    if (*c.file != '\0') {
        EXPECT_EQ(fs::exists(place.log_dir + "/" + c.file), made) << rec;
    }
    if (!made) {
        EXPECT_EQ(rec.find("settings changed"), std::string::npos) << rec;
        EXPECT_EQ(rec.find("onconnect"), std::string::npos) << rec;
        EXPECT_EQ(rec.find("hold end"), std::string::npos) << rec;
    }
}

constexpr const char* not_by_clients = "set in its port file, not by its clients";
constexpr const char* ended_by_keeper = "ended by its user or root";

const request_case request_cases[] = {
    {"a_members_log", port_of::pty, true, "0 set log=LOGS/other.log", 2, not_by_clients,
     "other.log", false},
    {"a_members_log_with_a_speed", port_of::pty, true, "0 set 9600,LOG=LOGS/other.log", 2,
     not_by_clients, "other.log", false},
    {"a_members_log_off", port_of::pty, true, "0 set log=off", 2, not_by_clients, "", false},
    {"a_members_command", port_of::tcp, true, "0 set onconnect=echo\\x20ran", 2, not_by_clients, "",
     true},
    {"a_members_receive_directory", port_of::pty, true, "0 set zmodem=LOGS", 2, not_by_clients, "",
     false},
    {"a_members_speed", port_of::pty, true, "0 set 9600", 0, "9600", "", false},
    {"a_members_record_of_what_is_not_echoed", port_of::pty, true, "0 set logsent=all", 2,
     not_by_clients, "", false},
    {"a_members_record_form", port_of::pty, true, "0 set logecho=800", 0, "", "", false},
    {"a_members_flush", port_of::pty, true, "0 flush", 0, "", "", false},
    {"a_members_release", port_of::pty, true, "release 0", 2, ended_by_keeper, "", false},
    {"a_members_forced_release", port_of::pty, true, "release --force 0", 2, ended_by_keeper, "",
     false},
    {"roots_log", port_of::pty, false, "0 set log=LOGS/other.log", 0, "", "other.log", false},
};

INSTANTIATE_TEST_SUITE_P(service_hold, what_a_client_asks, ::testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
