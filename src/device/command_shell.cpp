#include "device/command_shell.h"

#include "device/com_port.h"
#include "services/receive_dir.h"
#include "services/shell.h"

namespace {

int (*receive_keys)();

bool keys_for_receive()
{
    return receive_keys != nullptr && receive_keys() != 0;
}

}  // namespace

// The shell gets the terminal only once everything the session printed is
// on it (shell_run hands the terminal over that way).
int shell_execute(const char* line)
{
    return shell_run(line) == shell_stopped ? command_stopped : 0;
}

int command_left_running()
{
    return shell_left_running();
}

int receive_execute(const char* line, int dir, int (*keys)())
{
    receive_keys = keys;
    int result = shell_run_receive(line, dir, keys_for_receive);
    receive_keys = nullptr;
    switch (result) {
    case shell_stopped: return receive_stopped;
    case shell_cut_off: return receive_cut_off;
    case shell_ended_by_key: return receive_ended_by_key;
    default: return result;
    }
}

int receive_dir(std::string& shown, std::string& error)
{
    return receive_dir_open(com_zmodem_dir(), shown, error);
}

long receive_dir_count(int dir)
{
    return receive_dir_entries(dir);
}

void receive_dir_done(int dir)
{
    receive_dir_close(dir);
}

long long command_clock_ms()
{
    return shell_clock_ms();
}

int command_available(const char* program)
{
    return shell_finds(program) ? 1 : 0;
}

void shell_script_sender(void (*send)())
{
    shell_on_script(send);
}
