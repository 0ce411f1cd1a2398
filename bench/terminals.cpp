// The terminals under test: solkav, the plain relay, and the peers a user
// would pick instead, each run as a plain pass-through at the port's
// current settings.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bench_run.h"

namespace {

bool in_path(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= p.size()) {
        size_t colon = p.find(':', from);
        std::string dir =
            p.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return false;
}

}  // namespace

std::vector<terminal> all_terminals(const std::string& solkav_bin, const std::string& relay_bin,
                                    const std::string& base_bin)
{
    std::vector<terminal> v;

    terminal relay;
    relay.name = "relay";
    relay.program = relay_bin;
    relay.ready_marker = "Terminal mode Start";
    relay.capture = capture_kind::argument;
    relay.capture_check = terminal::capture_form::identity;
    v.push_back(relay);

    terminal s;
    s.name = "solkav";
    s.program = solkav_bin;
    s.ready_marker = "Terminal mode Start";
    s.screen_cr_crlf = true;
    s.capture = capture_kind::f2_prompt;
    s.capture_check = terminal::capture_form::cr_crlf;
    s.upload = upload_kind::f1_prompt;
    s.quit_keys = "\x1b[21~";  // F10
    s.solkav = true;
    v.push_back(s);

    // picocom shows the port's bytes as they come with empty maps; its log
    // holds every byte read from the port, before mapping.
    terminal pc;
    pc.name = "picocom";
    pc.program = "picocom";
    pc.ready_marker = "Terminal ready";
    pc.capture = capture_kind::argument;
    pc.capture_check = terminal::capture_form::identity;
    pc.quit_keys = "\x01\x18";  // C-a C-x
    v.push_back(pc);

    terminal tio;
    tio.name = "tio";
    tio.program = "tio";
    tio.ready_marker = "Connected";
    tio.capture = capture_kind::argument;
    tio.capture_check = terminal::capture_form::identity;
    tio.quit_keys = "\x14q";  // C-t q
    v.push_back(tio);

    // minicom and screen emulate a terminal and redraw their own screen on
    // ours: what reaches the console is not the port's bytes, so their
    // receive figures are counted, not checked.
    terminal mc;
    mc.name = "minicom";
    mc.program = "minicom";
    mc.ready_marker = "";
    mc.screen = check_mode::count;
    mc.capture = capture_kind::argument;
    mc.capture_check = terminal::capture_form::cr_dropped;  // its capture leaves CRs out
    mc.quit_keys = "\x01x";                                 // C-a x, then Enter on "Yes"
    mc.quit_confirm = "\r";
    v.push_back(mc);

    terminal sc;
    sc.name = "screen";
    sc.program = "screen";
    sc.ready_marker = "";
    sc.screen = check_mode::count;
    sc.capture = capture_kind::argument;
    sc.capture_check = terminal::capture_form::identity;
    sc.quit_by_screen_command = true;
    v.push_back(sc);

    // Another build of solkav, measured beside it: right after it.
    if (!base_bin.empty()) {
        s.name = "base";
        s.program = base_bin;
        v.insert(v.begin() + 2, s);
    }

    for (terminal& t : v)
        t.available = in_path(t.program);
    return v;
}

std::vector<std::string> terminal_argv(const terminal& t, const run_env& env,
                                       const std::string& port, const std::string& capture_path)
{
    const bool cap = !capture_path.empty();
    if (t.name == "relay") {
        std::vector<std::string> a{t.program, port};
        if (cap)
            a.push_back(capture_path);
        return a;
    }
    if (t.solkav)
        return {t.program};
    if (t.name == "picocom") {
        std::vector<std::string> a{t.program, "--noinit", "--noreset", "--nolock", "--imap",
                                   "",        "--omap",   "",          "--emap",   ""};
        if (cap) {
            a.push_back("--logfile");
            a.push_back(capture_path);
        }
        a.push_back(port);
        return a;
    }
    if (t.name == "tio") {
        std::vector<std::string> a{t.program, "--color", "none"};
        if (cap) {
            a.push_back("--log");
            a.push_back("--log-file");
            a.push_back(capture_path);
        }
        a.push_back(port);
        return a;
    }
    if (t.name == "minicom") {
        std::vector<std::string> a{t.program, "-o", "-c", "off", "-D", port};
        if (cap) {
            a.push_back("-C");
            a.push_back(capture_path);
        }
        return a;
    }
    if (t.name == "screen") {
        std::vector<std::string> a{t.program, "-S", env.session, "-c", env.tmpdir + "/screenrc"};
        if (cap) {
            a.push_back("-L");
            a.push_back("-Logfile");
            a.push_back(capture_path);
        }
        a.push_back(port);
        return a;
    }
    return {t.program};
}

std::vector<std::string> terminal_env(const terminal& t, const run_env& env,
                                      const std::string& port, const std::string& entry_settings)
{
    std::vector<std::string> e{"TERM=xterm", "LINES=", "COLUMNS="};
    if (t.solkav) {
        e.push_back("COMDRV=" + port + t.entry_settings + entry_settings);
        e.insert(e.end(), t.env.begin(), t.env.end());
        return e;
    }
    // Peers read their settings from the home directory: give them an empty one.
    e.push_back("HOME=" + env.tmpdir + "/home");
    e.push_back("MINICOM=");
    e.push_back("SCREENDIR=" + env.tmpdir + "/screens");
    e.push_back("STY=");
    return e;
}

std::vector<std::string> own_control_env(const run_env& env)
{
    return {"XDG_RUNTIME_DIR=" + env.tmpdir + "/run", "SOLKAV_LOCK_DIR=" + env.tmpdir + "/lock"};
}

std::string comdrv_of(const terminal& t)
{
    return t.program.substr(0, t.program.rfind('/') + 1) + "comdrv";
}

void terminal_quit(const terminal& t, const run_env& env, int console_master)
{
    if (t.quit_by_screen_command) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("SCREENDIR", (env.tmpdir + "/screens").c_str(), 1);
            setenv("HOME", (env.tmpdir + "/home").c_str(), 1);
            execlp(t.program.c_str(), t.program.c_str(), "-S", env.session.c_str(), "-X", "quit",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) {
            // bounded: the command only talks to the session's socket
            for (int i = 0; i < 300; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid)
                    return;
                sleep_ms(10);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return;
    }
    if (t.quit_keys.empty())
        return;
    write_all(console_master, t.quit_keys, 1000);
    if (!t.quit_confirm.empty()) {
        drain_quiet(console_master, 200, 1000);
        write_all(console_master, t.quit_confirm, 1000);
    }
}
