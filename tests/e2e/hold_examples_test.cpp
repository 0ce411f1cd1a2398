// The example scripts for harnesses (examples/), each called as its
// harness calls it, on a line that comdrv hold holds: the harness types
// a command at the board (a shell on the far end's terminal) and waits
// for its answer. The harnesses cannot be installed here; a few lines of
// Python stand in for each, with its exact call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "e2e/net_peer.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::hold;

std::string examples_dir()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
}

// The stand-ins. Each gets the call (as one string, split as the harness
// splits it), sends the line, and expects the answer within 20 s; it
// ends with 0 when the answer came.
const char* const stand_ins = R"(import os, pty, select, subprocess, sys, time, tty
how, call, line, answer = sys.argv[1:5]
if how == 'twister':
    # twister's --device-serial-pty: the script's stdio a pty's master,
    # twister reading and writing the slave.
    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = subprocess.Popen(call.split(), stdout=master, stdin=master, stderr=master)
    os.write(slave, (line + '\n').encode())
    got, until = b'', time.time() + 20
    while answer.encode() not in got and time.time() < until:
        if select.select([slave], [], [], 0.2)[0]:
            got += os.read(slave, 4096)
    proc.terminate()
    proc.wait(timeout=10)
    sys.exit(0 if answer.encode() in got else 1)
if how == 'pipes':
    # labgrid's console (microcom found in PATH), ssh: stdio pipes.
    proc = subprocess.Popen(call.split(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write((line + '\n').encode())
    proc.stdin.flush()
    got, until = b'', time.time() + 20
    while answer.encode() not in got and time.time() < until:
        if select.select([proc.stdout], [], [], 0.2)[0]:
            got += os.read(proc.stdout.fileno(), 4096)
    proc.terminate()
    proc.wait(timeout=10)
    sys.exit(0 if answer.encode() in got else 1)
import pexpect
if how == 'yocto':
    # oeqa: the configuration's command and its extra arguments.
    conf = dict((k.strip(), v.strip().strip('"')) for k, v in
                (l.split('=', 1) for l in open(call) if '=' in l and not l.startswith('#')))
    call = conf['TEST_SERIALCONTROL_CMD'] + ' ' + conf.get('TEST_SERIALCONTROL_EXTRA_ARGS', '')
# LAVA's connect and oeqa's serial console: pexpect.spawn of the command.
child = pexpect.spawn(call, timeout=20, encoding='latin-1')
child.sendline(line)
child.expect(answer)
child.close(force=True)
)";

int run_stand_in(const std::string& table, const std::string& how, const std::string& call,
                 std::string& out)
{
    scratch_dir dir;
    std::string script = dir.write("stand_in.py", stand_ins);
    // The example scripts and comdrv on the search path, as installed.
    std::string words = e2e::env_words(table);
    words.replace(words.find("PATH='"), 6,
                  "PATH='" + examples_dir() + ":" + e2e::build_dir() + ":");
    return e2e::command_output("timeout 60 " + words + " python3 " + script + " " + how + " '" +
                                   call + "' 'echo board-$((6*7))' 'board-42' 2>&1",
                               out);
}

struct harness_case {
    const char* name;
    const char* how;
    const char* call;  // PORT for the port's number; EXAMPLES for examples/
};

class hold_examples : public ::testing::TestWithParam<harness_case> {};

TEST_P(hold_examples, the_harness_types_at_the_board_through_the_hold)
{
    const harness_case& c = GetParam();
    if (std::string(c.how) != "twister") {
        std::string out;
        if (e2e::command_output("python3 -c 'import pexpect' 2>&1", out) != 0)
            GTEST_SKIP() << "python3-pexpect is not installed (scripts/deps: python3-pexpect)";
    }
    scratch_dir dir;
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    e2e::far_program board({"/bin/sh", "-i"}, line.far_path(), dir.path, dir.at("board.log"));
    ASSERT_GT(board.pid, 0);
    // The board is port 3, as in the examples.
    std::string table =
        dir.at("tty0") + " " + dir.at("tty1") + " " + dir.at("tty2") + " " + line.port_path();
    hold h(table, {"3"});
    ASSERT_TRUE(h.ready()) << h.err_text;
    std::string call = c.call;
    size_t at = call.find("EXAMPLES");
    if (at != std::string::npos)
        call.replace(at, 8, examples_dir());
    std::string out;
    EXPECT_EQ(run_stand_in(table, c.how, call, out), 0) << out << h.err_text;
}

const harness_case harness_cases[] = {
    {"zephyr_twister_device_serial_pty", "twister", "twister-device-serial-pty 3"},
    {"lava_connection_command", "lava", "lava-connect 3"},
    {"lava_connection_command_with_a_replay", "lava", "lava-connect 3 5"},
    {"yocto_test_serialcontrol_cmd", "yocto", "EXAMPLES/yocto-serialcontrol.conf"},
};

INSTANTIATE_TEST_SUITE_P(, hold_examples, ::testing::ValuesIn(harness_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ser2net exporting the far end's line as labgrid's exporter does
// (telnet(rfc2217)), in the foreground, stopped at the end.
struct exporter {
    scratch_dir dir;
    int port = e2e::free_port();
    pid_t pid = -1;

    explicit exporter(const std::string& device)
    {
        std::string config = dir.write(
            "ser2net.yaml", "%YAML 1.1\n---\nconnection: &board\n    accepter: "
                            "telnet(rfc2217),tcp,127.0.0.1," +
                                std::to_string(port) + "\n    connector: serialdev," + device +
                                ",115200n81,local\n    options:\n      mdns: false\n"
                                "      max-connections: 10\n");
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setsid();
            execlp("ser2net", "ser2net", "-n", "-u", "-c", config.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~exporter()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (!e2e::eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 2000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    bool listening()
    {
        return e2e::eventually([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        });
    }
};

// labgrid's console: microcom -s SPEED -t HOST:PORT, found in PATH.
TEST(hold_examples_labgrid, microcom_attaches_to_the_hold_of_the_exporters_port)
{
    if (e2e::find_program("ser2net", "/usr/sbin").empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/deps: ser2net)";
    scratch_dir dir;
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    e2e::far_program board({"/bin/sh", "-i"}, line.far_path(), dir.path, dir.at("board.log"));
    ASSERT_GT(board.pid, 0);
    exporter ser2net(line.port_path());
    ASSERT_TRUE(ser2net.listening());
    std::string target = "127.0.0.1:" + std::to_string(ser2net.port);
    std::string table = "rfc2217:" + target + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;

    // As labgrid runs it: the board answers what is typed.
    std::string out;
    EXPECT_EQ(run_stand_in(table, "pipes", "microcom -s 115200 -t " + target, out), 0)
        << out << h.err_text;
    std::string words = e2e::env_words(table);
    words.replace(words.find("PATH='"), 6,
                  "PATH='" + examples_dir() + ":" + e2e::build_dir() + ":");

    // --listenonly with --logfile: what comes is in the file too.
    std::string log = dir.at("console.log");
    ASSERT_EQ(e2e::command_output("timeout 20 " + words + " microcom -s 115200 -t " + target +
                                      " --listenonly --logfile=" + log +
                                      " >/dev/null 2>&1 & echo $!",
                                  out),
              0);
    pid_t listener = static_cast<pid_t>(std::stol(out));
    // Attached once what a script sends comes back in its file.
    EXPECT_TRUE(e2e::eventually(
        [&] {
            e2e::comdrv({"0", "send", "echo listened-$((2*3))\\n"}, table);
            return e2e::file_bytes(log).find("listened-6") != std::string::npos;
        },
        10000))
        << e2e::file_bytes(log);
    kill(listener, SIGTERM);

    // A HOST:PORT that no hold serves: one line, status 2.
    int other = e2e::free_port();
    EXPECT_EQ(e2e::command_output(words + " microcom -s 115200 -t 127.0.0.1:" +
                                      std::to_string(other) + " </dev/null 2>&1",
                                  out),
              2);
    EXPECT_EQ(out, "microcom: no hold serves rfc2217:127.0.0.1:" + std::to_string(other) +
                       " or telnet:127.0.0.1:" + std::to_string(other) +
                       " (comdrv hold holds one)\n");
}

// A lab host reached with ssh: an sshd of the test's own on 127.0.0.1,
// its host key, the client's key and both configurations in the scratch
// directory; the lab host's environment (its port table) set by sshd.
struct lab_host {
    scratch_dir dir;
    int port = e2e::free_port();
    pid_t pid = -1;
    std::string config;  // the client's: Host lab-host

    explicit lab_host(const std::string& table)
    {
        std::string out;
        if (e2e::command_output("ssh-keygen -q -t ed25519 -N '' -f " + dir.at("host_key") +
                                    " && ssh-keygen -q -t ed25519 -N '' -f " + dir.at("id") +
                                    " && cp " + dir.at("id.pub") + " " + dir.at("keys") + " 2>&1",
                                out) != 0)
            return;
        mkdir("/run/sshd", 0755);  // sshd's own, where the system has none yet
        std::string env;
        for (const auto& [k, v] : e2e::tool_env(table))
            env += " \"" + k + "=" + (k == "PATH" ? e2e::build_dir() + ":" + v : v) + "\"";
        std::string server = dir.write(
            "sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                               dir.at("host_key") + "\nPidFile none\nAuthorizedKeysFile " +
                               dir.at("keys") +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPermitRootLogin "
                               "prohibit-password\nSetEnv" +
                               env + "\n");
        config =
            dir.write("ssh_config", "Host lab-host\n  HostName 127.0.0.1\n  Port " +
                                        std::to_string(port) + "\n  IdentityFile " + dir.at("id") +
                                        "\n  IdentitiesOnly yes\n  BatchMode yes\n"
                                        "  StrictHostKeyChecking no\n  UserKnownHostsFile " +
                                        dir.at("known_hosts") + "\n  LogLevel ERROR\n");
        std::string log = dir.at("sshd.log");
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            setsid();
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", server.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~lab_host()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (!e2e::eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 2000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    // Answers a command once it listens.
    bool up()
    {
        std::string out;
        return pid > 0 &&
               e2e::eventually(
                   [&] {
                       return e2e::command_output(
                                  "timeout 10 ssh -F " + config + " lab-host true 2>&1", out) == 0;
                   },
                   10000);
    }
};

TEST(hold_examples_ssh, ssh_to_the_lab_host_attaches_and_runs_a_session_there)
{
    if (access("/usr/sbin/sshd", X_OK) != 0 || e2e::find_program("ssh").empty())
        GTEST_SKIP() << "openssh is not installed (scripts/deps: openssh-server, openssh-client)";
    if (e2e::find_program("tmux").empty())
        GTEST_SKIP() << "tmux is not installed (scripts/deps: tmux)";
    scratch_dir dir;
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    e2e::far_program board({"/bin/sh", "-i"}, line.far_path(), dir.path, dir.at("board.log"));
    ASSERT_GT(board.pid, 0);
    // The far end's shell takes LF for Enter.
    std::string table = line.port_path() + ",replay=5,enter=lf";
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    lab_host lab(table);
    ASSERT_TRUE(lab.up()) << e2e::file_bytes(lab.dir.at("sshd.log"));

    // ssh lab-host comdrv 0 attach, its stdio pipes (LAVA's connect, a script).
    std::string out;
    EXPECT_EQ(
        run_stand_in(table, "pipes", "ssh -F " + lab.config + " lab-host comdrv 0 attach", out), 0)
        << out << e2e::file_bytes(lab.dir.at("sshd.log"));

    // ssh -t lab-host solkav 0 at a terminal: the session there types at
    // the board, and F10 leaves it held.
    std::string tmux = "tmux -L solkav-ssh-" + std::to_string(getpid());
    ASSERT_EQ(e2e::command_output(tmux + " -f /dev/null new-session -d -x 100 -y 30 'ssh -t -F " +
                                      lab.config + " lab-host solkav 0' 2>&1",
                                  out),
              0)
        << out;
    auto screen = [&] {
        std::string text;
        e2e::command_output(tmux + " capture-pane -p 2>&1", text);
        return text;
    };
    EXPECT_TRUE(
        e2e::eventually([&] { return screen().find("F10:END") != std::string::npos; }, 10000))
        << screen();
    e2e::command_output(tmux + " send-keys 'echo again-$((3*3))' Enter 2>&1", out);
    EXPECT_TRUE(
        e2e::eventually([&] { return screen().find("again-9") != std::string::npos; }, 10000))
        << screen();
    e2e::command_output(tmux + " send-keys F10 2>&1", out);
    EXPECT_TRUE(e2e::eventually(
        [&] { return e2e::command_output(tmux + " has-session 2>/dev/null", out) != 0; }, 10000))
        << screen();
    e2e::command_output(tmux + " kill-server 2>/dev/null", out);
}

}  // namespace
