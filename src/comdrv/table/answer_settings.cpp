// pace=off|echo, pacewait=MS, lwait=REGEX (lwait= for none) and
// lwaittime=MS: each replaces what was said before it.
#include "comdrv/table/answer_settings.h"

#include <algorithm>

#include "comdrv/pattern/pattern_match.h"
#include "comdrv/table/entry_text.h"

using namespace entry_text;

namespace {

// MS, 1 to `most`, as digits without a leading zero; -1 when it is not.
long milliseconds(std::string_view value, long most)
{
    // Seven digits at most are let through, so the sum below stays under 10,000,000 and cannot
    // overflow a long. Refusing a leading zero refuses 0 itself too, which makes 1 the least
    // value.
    bool canonical = !value.empty() && value.size() <= 7 && value[0] != '0' &&
                     std::all_of(value.begin(), value.end(), is_digit);
    long ms = 0;
    for (char c : canonical ? value : std::string_view())
        ms = ms * 10 + (c - '0');
    return canonical && ms <= most ? ms : -1;
}

}  // namespace

bool comdrv_is_answer_setting(std::string_view setting)
{
    size_t eq = setting.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view name = setting.substr(0, eq);
    return equals_lower(name, "pace") || equals_lower(name, "pacewait") ||
           equals_lower(name, "lwait") || equals_lower(name, "lwaittime");
}

// Expects a setting that comdrv_is_answer_setting has accepted: the '=' is not checked again, and
// a name that matches none of the tests is handled as lwaittime. On an error the entry is left as
// it was.
std::string apply_answer_setting(port_entry& entry, std::string_view setting)
{
    size_t eq = setting.find('=');
    std::string_view name = setting.substr(0, eq);
    std::string_view value = setting.substr(eq + 1);
    if (equals_lower(name, "pace")) {
        if (!equals_lower(value, "echo") && !equals_lower(value, "off"))
            return "bad setting " + quoted(setting) + " (pace=echo or pace=off)";
        entry.pace_echo = equals_lower(value, "echo");
        return {};
    }
    if (equals_lower(name, "lwait")) {
        if (!value.empty()) {
            // The compiled program is dropped at the end of this block; it serves to get the error
            // text, and the entry keeps the pattern as text.
            pattern_program program;
            std::string error;
            if (!pattern_compile({std::string(value)}, 0, program, error))
                return "bad lwait pattern " + quoted(value) + ": " + error;
        }
        entry.line_wait = std::string(value);
        return {};
    }
    bool pace = equals_lower(name, "pacewait");
    long most = pace ? max_pace_wait_ms : max_line_wait_ms;
    long ms = milliseconds(value, most);
    if (ms < 0)
        return "bad setting " + quoted(setting) + " (" +
               std::string(pace ? "pacewait" : "lwaittime") + "=MS, 1 to " + std::to_string(most) +
               ")";
    (pace ? entry.pace_wait_ms : entry.line_wait_ms) = ms;
    return {};
}

// Without `every`, a wait is given when its own feature is on and it differs from the default:
// pacewait says nothing while pace is off, nor lwaittime while there is no lwait pattern. With
// `every`, all four are written, an empty pattern as a bare "lwait=".
std::string answer_settings_text(const port_entry& entry, bool every)
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (every || entry.pace_echo)
        add(entry.pace_echo ? "pace=echo" : "pace=off");
    if (every || (entry.pace_echo && entry.pace_wait_ms != default_pace_wait_ms))
        add("pacewait=" + std::to_string(entry.pace_wait_ms));
    if (every || !entry.line_wait.empty())
        add("lwait=" + encode_value(entry.line_wait));
    if (every || (!entry.line_wait.empty() && entry.line_wait_ms != default_line_wait_ms))
        add("lwaittime=" + std::to_string(entry.line_wait_ms));
    return text;
}
