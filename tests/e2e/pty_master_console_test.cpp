// Standard input, output and error on the master side of a pseudo-terminal
// whose other side a harness reads, as Zephyr's twister starts a console
// (Python's pty and subprocess.Popen(cmd, stdin=master, stdout=master,
// stderr=master)). The harness, a Python script, reads the screen on the
// slave and types there; it plays the board on a second pair, the port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace {

// The harness: starts solkav (argv[1]) the twister way on the master of a
// pair whose slave it sets raw, as pyserial does, and on a port of its own;
// waits for the start, for a line the board sends, for a line typed to
// reach the board; ends the session with F10. Every wait is bounded. It
// prints what it found, one `name=value` a line, the bytes in hex.
const char* harness_script = R"PY(
import os, pty, select, subprocess, sys, termios, time, tty

deadline = time.monotonic() + 20
board, port_slave = pty.openpty()
tty.setraw(port_slave)
port = os.ttyname(port_slave)
master, slave = pty.openpty()
tty.setraw(slave)
before = termios.tcgetattr(slave)

env = dict(os.environ, COMDRV=port)
solkav = subprocess.Popen([sys.argv[1]], stdin=master, stdout=master, stderr=master, env=env)
screen = b""
line = b""
line_ended = False

def pump(until, limit=None):
    global screen, line, line_ended
    end = min(deadline, time.monotonic() + limit) if limit else deadline
    while not until():
        left = end - time.monotonic()
        if left <= 0:
            return False
        fds = [slave] + ([] if line_ended else [board])
        # Short waits: the end of solkav shows on no descriptor.
        ready, _, _ = select.select(fds, [], [], min(left, 0.05))
        for fd in ready:
            try:
                got = os.read(fd, 65536)
            except OSError:
                got = b""
            if fd == slave:
                screen += got
            elif got:
                line += got
            else:
                line_ended = True
    return True

steps = []
steps.append(pump(lambda: b"Terminal mode Start" in screen and screen.endswith(b"+\n\n")))
os.write(board, b"board says hi\r")
steps.append(pump(lambda: b"board says hi" in screen))
os.write(slave, b"typed\r")
steps.append(pump(lambda: b"typed\r" in line))
os.write(slave, b"\x1b[21~")
steps.append(pump(lambda: solkav.poll() is not None))
if solkav.poll() is None:
    solkav.kill()
status = solkav.wait()
# With the port closed its far end reads to the end: all that was sent.
os.close(port_slave)
pump(lambda: line_ended, 5)
after = termios.tcgetattr(slave)
print("steps=" + "".join("1" if s else "0" for s in steps))
print("status=%d" % status)
print("settings_kept=%d" % (before == after))
print("screen=" + screen.hex())
print("line=" + line.hex())
)PY";

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::map<std::string, std::string> report(const std::string& out)
{
    std::map<std::string, std::string> values;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string entry = out.substr(at, end - at);
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return values;
}

}  // namespace

// The screen reaches the harness's side of the pair, keys typed there reach
// the line, and nothing else does: the master is used as it is, never
// reopened by its name (which opens a new pair), its settings not changed.
TEST(pty_master_console, twister_harness_reads_the_screen_and_types_on_the_slave)
{
    std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : e2e::find_program("python3");
    if (python.empty())
        GTEST_SKIP() << "no python3 to play the harness";
    scratch_dir dir;
    std::string script = dir.write("harness.py", harness_script);
    std::map<std::string, std::string> env = e2e::no_port_files();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = dir.path;
    env["TERM"] = "xterm";
    env["LC_ALL"] = "C.UTF-8";
    env["SHELL"] = "/bin/sh";
    e2e::program_result r = e2e::run_program(python, {script, SOLKAV_BIN}, env, -1, 40000);
    ASSERT_EQ(r.status, 0) << r.err;
    auto found = report(r.out);
    std::string screen = from_hex(found["screen"]);
    std::string line = from_hex(found["line"]);
    EXPECT_EQ(found["steps"], "1111") << "start, board's line, typed line, F10\n"
                                      << e2e::visible(screen);
    EXPECT_EQ(found["status"], "0");
    EXPECT_EQ(found["settings_kept"], "1");
    EXPECT_NE(screen.find("board says hi\r\n"), std::string::npos) << e2e::visible(screen);
    EXPECT_NE(screen.find("typed\r\n"), std::string::npos) << e2e::visible(screen);
    // The port's far end read until the port closed: all that was sent.
    EXPECT_BYTES(line, "typed\r");
}
