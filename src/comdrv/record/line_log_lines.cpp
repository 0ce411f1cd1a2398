// The words of the log's own lines (line_log_lines.h).
#include "comdrv/record/line_log_lines.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Builds the settings part of the opening line. A number of 0 means not set and is skipped, and
// `add` drops empty parts, so a helper that returns nothing leaves no double space: speed 9600
// with frame 8N1 starts as "9600 8N1".
std::string settings_of(const port_entry& e)
{
    std::string text;
    auto add = [&text](const std::string& part) {
        if (!part.empty())
            text += (text.empty() ? "" : " ") + part;
    };
    if (e.speed != 0)
        add(std::to_string(e.speed));
    if (e.data_bits != 0)
        add(std::string{char('0' + e.data_bits), e.parity, char('0' + e.stop_bits)});
    // Indexed by the value of flow_control, so the order here must follow the enum's; the empty
    // first text makes `add` skip it.
    static const char* const flows[] = {"", "none", "rtscts", "xonxoff"};
    add(flows[static_cast<int>(e.flow)]);
    if (e.char_delay_ms != 0)
        add("cdelay=" + std::to_string(e.char_delay_ms));
    if (e.line_delay_ms != 0)
        add("ldelay=" + std::to_string(e.line_delay_ms));
    add(answer_settings_text(e));
    add(entry_terminal_text(e));
    add(log_settings_text(e));
    return text;
}

}  // namespace

std::string line_log_opening(const port_entry& entry, uint16_t port, const char* what)
{
    return std::string(what) + ": " + program_invocation_short_name + " " SOLKAV_VERSION " (pid " +
           std::to_string(getpid()) + "), port " + std::to_string(port) + ", entry " + entry.text +
           ", settings " + settings_of(entry);
}

const char* line_log_signal_name(int sig)
{
    switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    }
    return nullptr;
}

bool line_log_is_last_line(std::string_view text)
{
    if (text == line_log_off_line || text.rfind(line_log_moved_line, 0) == 0)
        return true;
    // "NAME end", "NAME end (SIGNAL)"
    size_t end = text.find(" end");
    // The name before " end" must be a single word that is not empty: "session end" passes with
    // end at 7, "the session end" does not.
    if (end == 0 || end == std::string_view::npos ||
        text.substr(0, end).find(' ') != std::string_view::npos)
        return false;
    std::string_view rest = text.substr(end + 4);
    // Whatever follows must be nothing or a signal in brackets, so "session ending" leaves "ing"
    // and is refused.
    return rest.empty() || (rest.rfind(" (SIG", 0) == 0 && rest.back() == ')');
}
