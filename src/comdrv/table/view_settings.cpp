// The entry settings of the session's keyboard and view, and of the forms
// of the stamps (view_settings.h).
#include "comdrv/table/view_settings.h"

#include "comdrv/table/entry_text.h"
#include "os/stamp_text.h"

using namespace entry_text;

namespace {

// Turns one name=value setting into changes of a port entry, and writes the session's settings
// back as text. The entry point splits at the first '=' and hands the value to the function for
// that name, which checks it before changing the entry, so a refused value leaves the entry as it
// was. Modes are bits in the entry's `terminal`, while the hex width and stamp forms are fields of
// their own.
std::string bad(std::string_view setting, const char* hint)
{
    return "bad setting " + quoted(setting) + " (" + hint + ")";
}

std::string apply_input(port_entry& entry, std::string_view setting, std::string_view value)
{
    uint16_t bits = 0;
    if (equals_lower(value, "line"))
        bits = term_input_line;
    else if (equals_lower(value, "hex"))
        bits = term_input_hex;
    else if (!equals_lower(value, "normal"))
        return bad(setting, "input=normal, input=line or input=hex");
    // The old mode's bits are cleared first, so the new mode replaces it; normal is no bit set.
    entry.terminal = static_cast<uint16_t>((entry.terminal & ~term_input_mask) | bits);
    return {};
}

// show=text, show=hex (16 bytes a line), show=hexN (1 to hex_width_max).
std::string apply_show(port_entry& entry, std::string_view setting, std::string_view value)
{
    if (equals_lower(value, "text")) {
        entry.terminal &= static_cast<uint16_t>(~term_show_hex);
        return {};
    }
    // `hint.data()` serves as a C string below, which holds only while the view covers a whole
    // literal.
    std::string_view hint = "show=text, show=hex or show=hexN, N bytes a line up to 64";
    if (value.size() < 3 || !equals_lower(value.substr(0, 3), "hex"))
        return bad(setting, hint.data());
    std::string_view digits = value.substr(3);
    // A bare "hex" means 16, also when an earlier setting chose another width.
    int width = 16;
    if (!digits.empty()) {
        width = 0;
        for (char c : digits) {
            // The width is tested before it grows, so a long run of digits cannot overflow:
            // "hex999" stops at its third digit with width 99. "hex65" leaves the loop and is
            // refused by the range test after it, as is a leading zero such as "hex08".
            if (!is_digit(c) || width > hex_width_max)
                return bad(setting, hint.data());
            width = width * 10 + (c - '0');
        }
        if (width < 1 || width > hex_width_max || digits[0] == '0')
            return bad(setting, hint.data());
    }
    entry.hex_width = width;
    entry.terminal |= term_show_hex;
    return {};
}

// stamp=off or stamp=FORM: the screen's stamps.
std::string apply_stamp(port_entry& entry, std::string_view setting, std::string_view value)
{
    if (equals_lower(value, "off")) {
        // Only the bit is cleared; the form chosen earlier stays in the entry.
        entry.terminal &= static_cast<uint16_t>(~term_stamp);
        return {};
    }
    stamp_form form;
    if (!stamp_form_named(value, form))
        return bad(setting, (std::string("stamp=off or stamp=FORM: ") + stamp_form_words).c_str());
    entry.stamp = form;
    entry.terminal |= term_stamp;
    return {};
}

// logstamp=FORM: the stamps of the record's text and hex forms.
std::string apply_log_stamp(port_entry& entry, std::string_view setting, std::string_view value)
{
    stamp_form form;
    if (!stamp_form_named(value, form))
        return bad(setting, (std::string("logstamp=FORM: ") + stamp_form_words).c_str());
    // Unlike the screen's stamp, this sets no bit in `terminal`.
    entry.log_stamp = form;
    return {};
}

}  // namespace

// An empty return means success only when `known` is true, so callers must look at `known` first.
// A bad value of a known name still leaves it true.
std::string comdrv_apply_view_setting(port_entry& entry, std::string_view setting, bool& known)
{
    size_t eq = setting.find('=');
    known = eq != std::string_view::npos;
    if (!known)
        return {};
    std::string_view name = setting.substr(0, eq);
    std::string_view value = setting.substr(eq + 1);
    if (equals_lower(name, "input"))
        return apply_input(entry, setting, value);
    if (equals_lower(name, "show"))
        return apply_show(entry, setting, value);
    if (equals_lower(name, "stamp"))
        return apply_stamp(entry, setting, value);
    if (equals_lower(name, "logstamp"))
        return apply_log_stamp(entry, setting, value);
    known = false;
    return {};
}

// Only the name is looked at, so "show=junk" counts. logstamp is left out, though the function
// above applies it.
bool comdrv_is_view_setting(std::string_view setting)
{
    size_t eq = setting.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view name = setting.substr(0, eq);
    return equals_lower(name, "input") || equals_lower(name, "show") || equals_lower(name, "stamp");
}

std::string view_settings_text(const port_entry& entry)
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    // The time form is written as "on"; the log's stamp form is not written at all.
    if (entry.terminal & term_stamp)
        add(std::string("stamp=") +
            (entry.stamp == stamp_form::time ? "on" : stamp_form_name(entry.stamp)));
    if (entry.terminal & term_input_line)
        add("input=line");
    if (entry.terminal & term_input_hex)
        add("input=hex");
    if (entry.terminal & term_show_hex)
        add(entry.hex_width == 16 ? "show=hex" : "show=hex" + std::to_string(entry.hex_width));
    return text;
}
