/*
 * Runs the built comdrv as a child process and gathers its standard output and error through two
 * non-blocking pipes. The constructor starts it, and pump moves whatever the pipes hold into
 * out_text and err_text. wait_out and finish call pump in a loop and read the given sessions
 * between rounds, so one thread serves both sides. Output is gathered only during those calls.
 */
#include "e2e/comdrv_background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "e2e/steps.h"
#include "os/clock.h"

namespace e2e {

const std::string& test_lock_dir();

comdrv_background::comdrv_background(const std::vector<std::string>& args, const std::string& table,
                                     const std::string& out_file)
{
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0)
        return;
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return;
    }
    std::map<std::string, std::string> env = {{"COMDRV", table},
                                              {"SOLKAV_LOCK_DIR", test_lock_dir()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC"}};
    env.insert(no_port_files().begin(), no_port_files().end());
    // Built before the fork, so the child has only descriptors to set up before it runs the
    // program.
    program_image image(build_dir() + "/comdrv", args, env);
    pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        // The file replaces the pipe as descriptor 1. The pipe's last write end then closes at the
        // exec, so out_text stays empty.
        if (!out_file.empty()) {
            int f = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (f < 0)
                _exit(126);
            dup2(f, 1);
        }
        dup2(e[1], 2);
        image.exec();
    }
    // While the parent held a write end, read would never return 0 and pump would never see the
    // end.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
}

comdrv_background::~comdrv_background()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {out, err})
        if (fd >= 0)
            close(fd);
}

bool comdrv_background::pump(int ms)
{
    if (out < 0 && err < 0)
        return false;
    // An end already closed is -1 here, which poll skips.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    poll(fds, 2, ms);
    int* ends[2] = {&out, &err};
    std::string* into[2] = {&out_text, &err_text};
    for (int k = 0; k < 2; ++k) {
        while (*ends[k] >= 0) {
            char buf[65536];
            ssize_t n = read(*ends[k], buf, sizeof buf);
            if (n > 0) {
                into[k]->append(buf, static_cast<size_t>(n));
                continue;
            }
            // A negative n, such as EAGAIN from a drained pipe, leaves the end open for the next
            // call.
            if (n == 0) {
                close(*ends[k]);
                *ends[k] = -1;
            }
            break;
        }
    }
    return out >= 0 || err >= 0;
}

bool comdrv_background::wait_out(const std::string& needle, std::initializer_list<run*> sessions,
                                 int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (out_text.find(needle) == std::string::npos) {
        if (now_ms() > deadline)
            return false;
        pump(10);
        for (run* r : sessions)
            r->read_some();
    }
    return true;
}

bool comdrv_background::waits_in(const std::string& where) const
{
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    return eventually([&] { return file_bytes(wchan).find(where) != std::string::npos; });
}

int comdrv_background::finish(std::initializer_list<run*> sessions, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // An end still open at the deadline stops the loop too; wait_status gets that same deadline,
    // not a fresh one.
    while (pump(20) && now_ms() < deadline)
        for (run* r : sessions)
            r->read_some();
    int status = wait_status(pid, deadline, false);
    if (status >= 0)
        pump(0);
    return status;
}

}  // namespace e2e
