// The usb:VID:PID[:SERIAL][:IFACE] form of a tty entry's device, as
// written: its fields and what is wrong with it.
#include "comdrv/table/usb_form_text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool is_hex4(std::string_view text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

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

std::string usb_hex_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return out;
}

std::string usb_form_parse(std::string_view device, usb_form_fields& wanted)
{
    std::vector<std::string_view> f = colon_fields(device.substr(4));
    if (f.size() < 2 || f.size() > 4)
        return "the form is usb:VID:PID[:SERIAL][:IFACE]";
    if (!is_hex4(f[0]) || !is_hex4(f[1]))
        return "vendor and product ids are four hex digits each (usb:0403:6001)";
    wanted.vendor = usb_hex_lower(f[0]);
    wanted.product = usb_hex_lower(f[1]);
    if (f.size() > 2) {
        for (char c : f[2])
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
                return "the serial number has a control character or a space";
        wanted.serial = std::string(f[2]);
    }
    if (f.size() > 3) {
        std::string_view n = f[3];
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
