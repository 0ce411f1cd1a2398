// The settings of the line's own controls and of the events that call the
// user. Their values may hold what an entry cannot (a blank, a comma), so
// they come written with the escapes of an entry's values (\xNN and \\,
// undone before they get here) and are written back with them.
#include "comdrv/table/line_controls.h"

#include <algorithm>

#include "comdrv/table/entry_text.h"

using namespace entry_text;

namespace {

// Whole milliseconds, 0 to the most.
bool parse_delay(std::string_view text, long& ms)
{
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), is_digit) ||
        (text.size() > 1 && text[0] == '0'))
        return false;
    ms = 0;
    for (char c : text)
        ms = ms * 10 + (c - '0');
    return ms <= rs485_delay_max_ms;
}

std::string apply_rs485(port_entry& entry, std::string_view setting, std::string_view value)
{
    rs485_mode mode;
    mode.set = rs485_mode::state::on;
    if (value.empty() || equals_lower(value, "on")) {
        mode.rts_on_send = true;
        entry.rs485 = mode;
        return {};
    }
    if (equals_lower(value, "off")) {
        mode.set = rs485_mode::state::off;
        entry.rs485 = mode;
        return {};
    }
    std::string bad = "bad setting " + quoted(setting) +
                      " (rs485, rs485=off or rs485= a list of rts_on_send, rts_after_send, "
                      "delay_before=MS, delay_after=MS, rx_during_tx; MS 0 to " +
                      std::to_string(rs485_delay_max_ms) + ")";
    size_t at = 0;
    for (;;) {
        size_t end = value.find(',', at);
        std::string_view flag = value.substr(at, end == std::string_view::npos ? end : end - at);
        std::string_view name = flag.substr(0, flag.find('='));
        std::string_view ms = flag.find('=') == std::string_view::npos
                                  ? std::string_view()
                                  : flag.substr(flag.find('=') + 1);
        if (equals_lower(flag, "rts_on_send"))
            mode.rts_on_send = true;
        else if (equals_lower(flag, "rts_after_send"))
            mode.rts_after_send = true;
        else if (equals_lower(flag, "rx_during_tx"))
            mode.rx_during_tx = true;
        else if (equals_lower(name, "delay_before") && parse_delay(ms, mode.delay_before_ms))
            ;
        else if (equals_lower(name, "delay_after") && parse_delay(ms, mode.delay_after_ms))
            ;
        else
            return bad;
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    entry.rs485 = mode;
    return {};
}

std::string apply_onconnect(port_entry& entry, std::string_view value)
{
    if (value.empty())
        return "empty command (onconnect=CMD or onconnect=off)";
    if (value.size() > onconnect_max)
        return "onconnect command longer than " + std::to_string(onconnect_max) + " bytes";
    if (has_control_byte(value))
        return "onconnect command " + quoted(value) + " has a control character";
    entry.onconnect = equals_lower(value, "off") ? std::string() : std::string(value);
    return {};
}

std::string apply_alert(port_entry& entry, std::string_view setting, std::string_view value)
{
    if (equals_lower(value, "bell"))
        entry.alert_bell = true;
    else if (equals_lower(value, "off"))
        entry.alert_bell = false;
    else
        return "bad setting " + quoted(setting) + " (alert=bell or alert=off)";
    return {};
}

}  // namespace

namespace {

// rs485's flags written as settings of their own: the entry cut them at
// its commas.
bool is_rs485_flag(std::string_view name)
{
    for (const char* flag :
         {"rts_on_send", "rts_after_send", "rx_during_tx", "delay_before", "delay_after"})
        if (equals_lower(name, flag))
            return true;
    return false;
}

}  // namespace

bool comdrv_is_line_control_setting(std::string_view setting)
{
    std::string_view name = setting.substr(0, setting.find('='));
    return equals_lower(name, "rs485") || equals_lower(name, "onconnect") ||
           equals_lower(name, "alert") || is_rs485_flag(name);
}

std::string comdrv_apply_line_control(port_entry& entry, std::string_view setting, bool& known)
{
    known = comdrv_is_line_control_setting(setting);
    if (!known)
        return {};
    size_t eq = setting.find('=');
    std::string_view name = setting.substr(0, eq);
    if (is_rs485_flag(name))
        return "rs485's flags are one value, their commas written \\x2c: "
               "rs485=rts_on_send\\x2cdelay_before=5";
    if (eq == std::string_view::npos && !equals_lower(name, "rs485"))
        return "bad setting " + quoted(setting) +
               (equals_lower(name, "alert") ? " (alert=bell or alert=off)"
                                            : " (onconnect=CMD or onconnect=off)");
    // The value comes with its escapes undone (comdrv_apply_setting).
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1);
    if (equals_lower(name, "rs485"))
        return eq != std::string_view::npos && value.empty()
                   ? "bad setting " + quoted(setting) + " (rs485 or rs485=FLAGS)"
                   : apply_rs485(entry, setting, value);
    if (equals_lower(name, "onconnect"))
        return apply_onconnect(entry, value);
    return apply_alert(entry, setting, value);
}

std::string rs485_text(const rs485_mode& mode)
{
    if (mode.set == rs485_mode::state::unset)
        return {};
    if (mode.set == rs485_mode::state::off)
        return "rs485=off";
    if (mode.rts_on_send && !mode.rts_after_send && !mode.rx_during_tx &&
        mode.delay_before_ms == 0 && mode.delay_after_ms == 0)
        return "rs485";
    std::string flags;
    auto add = [&flags](const std::string& flag) { flags += (flags.empty() ? "" : ",") + flag; };
    if (mode.rts_on_send)
        add("rts_on_send");
    if (mode.rts_after_send)
        add("rts_after_send");
    if (mode.delay_before_ms != 0)
        add("delay_before=" + std::to_string(mode.delay_before_ms));
    if (mode.delay_after_ms != 0)
        add("delay_after=" + std::to_string(mode.delay_after_ms));
    if (mode.rx_during_tx)
        add("rx_during_tx");
    if (flags.empty())
        return "rs485=delay_before=0";
    return "rs485=" + encode_value(flags);
}

std::string line_controls_text(const port_entry& entry)
{
    std::string text = rs485_text(entry.rs485);
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (!entry.onconnect.empty())
        add("onconnect=" + encode_value(entry.onconnect));
    if (entry.alert_bell)
        add("alert=bell");
    return text;
}
