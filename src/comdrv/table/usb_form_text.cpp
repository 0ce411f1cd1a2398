// The usb:VID:PID[:SERIAL][:IFACE][@USB-PORT] form of a tty entry's
// device, as written: its fields and what is wrong with it.
#include "comdrv/table/usb_form_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include "comdrv/table/entry_text.h"

namespace {

// Splits a usb: device string into fields and checks each one, giving back the first fault found
// as text, or an empty string. The port path is cut off the end first, then the rest is split at
// its colons and judged field by field. The yes-or-no error check runs the same parse and drops
// the fields, so both accept the same forms.
bool is_hex4(std::string_view text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Empty fields are kept, so "0403:6001::1" gives four, the third empty: an interface without a
// serial number. The views point into the caller's text.
std::vector<std::string_view> colon_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

bool usb_is_port_path(std::string_view text)
{
    std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size() || text.size() > 32)
        return false;
    bool digit_before = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            // Each separator needs a digit before it and the text must end on one, so "1-2.3"
            // passes while "1-.2" and "1-2." fail. A second dash falls to the last branch.
            if (!digit_before)
                return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::string usb_hex_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return out;
}

// The device must already begin with "usb:", as the prefix is skipped unchecked. On an error
// `wanted` may be partly filled.
std::string usb_form_parse(std::string_view device, usb_form_fields& wanted)
{
    std::string_view rest = device.substr(4);
    // The USB port after the last '@', when what follows is one.
    std::size_t at = rest.rfind('@');
    // An '@' not followed by a port path stays in the text, so a serial number may contain one.
    if (at != std::string_view::npos && usb_is_port_path(rest.substr(at + 1))) {
        wanted.path = std::string(rest.substr(at + 1));
        rest = rest.substr(0, at);
    }
    std::vector<std::string_view> f = colon_fields(rest);
    if (f.size() < 2 || f.size() > 4)
        return "the form is usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]";
    if (!is_hex4(f[0]) || !is_hex4(f[1]))
        return "vendor and product ids are four hex digits each (usb:0403:6001)";
    wanted.vendor = usb_hex_lower(f[0]);
    wanted.product = usb_hex_lower(f[1]);
    if (f.size() > 2) {
        // Blanks, commas and colons in a serial number are written as
        // \x20, \x2c and \x3a.
        std::string error;
        wanted.serial = entry_text::decode_value(f[2], error);
        if (!error.empty())
            return "serial number: " + error;
        // The raw text is checked here, where an escaped blank is still visible characters; the
        // decoded text is checked next, since an escape can stand for a control byte.
        for (char c : f[2])
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
                return "the serial number has a control character or a space (a blank is \\x20)";
        if (entry_text::has_control_byte(wanted.serial))
            return "the serial number has a control character";
    }
    if (f.size() > 3) {
        std::string_view n = f[3];
        // Three digits at most keep std::stoi within range; 256 to 999 are refused below.
        if (n.empty() || n.size() > 3 ||
            !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "the interface is a number (0, 1, ...)";
        wanted.interface = std::stoi(std::string(n));
        if (wanted.interface > 255)
            return "the interface is a number up to 255";
    }
    return {};
}

bool tty_is_usb_form(std::string_view device)
{
    return device.substr(0, 4) == "usb:";
}

std::string tty_usb_form_error(std::string_view device)
{
    usb_form_fields wanted;
    return usb_form_parse(device, wanted);
}
