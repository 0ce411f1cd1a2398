// The communications driver's port table.
//
// COMDRV is typed by hand or comes from a script, so the parser trusts
// nothing in it: no number is converted beyond a few digits, and text
// quoted back in a reason is cut short and has its unprintable bytes
// escaped, so that a reason is always safe to print on the console.
#include "comdrv/table/port_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comdrv/table/discovery.h"
#include "comdrv/table/entry_text.h"
#include "comdrv/table/ports_file.h"
#include "comdrv/table/usb_form_text.h"

using namespace entry_text;

namespace {

// The port number of a network entry: decimal, 1..65535, as written by a
// person (no sign, no leading zero).
bool canonical_service(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return false;
    if (!std::all_of(text.begin(), text.end(), is_digit))
        return false;
    long value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value <= 65535;
}

// HOST:PORT after "tcp:", "telnet:" or "rfc2217:"; an IPv6 address is written in
// brackets, so the port is always after the last colon.
std::string apply_network(port_entry& entry, port_kind kind, std::string_view rest)
{
    entry.kind = kind;
    std::string_view host;
    std::string_view service;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return "unclosed [ in host " + quoted(rest);
        host = rest.substr(1, close - 1);
        if (!host.empty() && host.find(':') == std::string_view::npos)
            return "only an IPv6 address goes in brackets, not " + quoted(host);
        std::string_view after = rest.substr(close + 1);
        if (after.empty() || after[0] != ':')
            return "missing port after " + quoted(rest.substr(0, close + 1));
        service = after.substr(1);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return "missing port: the form is HOST:PORT";
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return "IPv6 address " + quoted(host) + " must be in brackets";
    }
    if (host.empty())
        return "empty host";
    if (has_control_byte(host) || host.find_first_of("[]") != std::string_view::npos)
        return "bad host " + quoted(host);
    if (service.empty())
        return "missing port: the form is HOST:PORT";
    if (!canonical_service(service))
        return "bad port " + quoted(service);
    entry.host = std::string(host);
    entry.service = std::string(service);
    return {};
}

bool has_line_settings(const port_entry& entry)
{
    return entry.speed != 0 || entry.data_bits != 0 || entry.flow != flow_control::unset ||
           entry.dtr != line_level::unset || entry.rts != line_level::unset;
}

std::string apply_device(port_entry& entry, std::string_view device)
{
    if (device.empty())
        return "empty device";
    if (device.substr(0, 4) == "tcp:")
        return apply_network(entry, port_kind::tcp, device.substr(4));
    if (device.substr(0, 8) == "rfc2217:")
        return apply_network(entry, port_kind::rfc2217, device.substr(8));
    if (device.substr(0, 7) == "telnet:")
        return apply_network(entry, port_kind::telnet, device.substr(7));
    if (device == "loop") {
        entry.kind = port_kind::loop;
        return {};
    }
    if (tty_is_usb_form(device)) {
        entry.kind = port_kind::tty;
        entry.device = std::string(device);
        std::string error = tty_usb_form_error(device);
        return error.empty() ? error : error + ", not " + quoted(device);
    }
    if (device[0] != '/')
        return "device must be an absolute path, usb:VID:PID[:SERIAL][:IFACE], loop, "
               "tcp:HOST:PORT, telnet:HOST:PORT or rfc2217:HOST:PORT";
    // A NUL would cut the path short when it is opened.
    if (has_control_byte(device))
        return "device " + quoted(device) + " has a control character";
    entry.kind = port_kind::tty;
    entry.device = std::string(device);
    return {};
}

port_entry parse_entry(std::string_view text)
{
    port_entry entry;
    entry.text = std::string(text);
    std::size_t comma = text.find(',');
    entry.error = apply_device(entry, text.substr(0, comma));
    while (entry.error.empty() && comma != std::string_view::npos) {
        std::size_t start = comma + 1;
        comma = text.find(',', start);
        std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        entry.error = comdrv_apply_setting(entry, text.substr(start, end - start));
        // Raw TCP carries bytes only; the far end's line is set there. The
        // modem lines, which such a port has none of, are said at the open.
        if (entry.error.empty() &&
            (entry.kind == port_kind::tcp || entry.kind == port_kind::telnet) &&
            (entry.speed != 0 || entry.data_bits != 0 || entry.flow != flow_control::unset))
            entry.error = std::string(entry.kind == port_kind::tcp ? "tcp" : "telnet") +
                          " ports take no line settings; use rfc2217";
    }
    return entry;
}

// Digits after `prefix` in `name`, or empty when `name` is not prefix
// followed by one or more digits.
}  // namespace

bool comdrv_has_line_settings(const port_entry& entry)
{
    return has_line_settings(entry);
}

std::vector<port_entry> comdrv_parse(const std::string& value)
{
    std::vector<port_entry> table;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i]))
            ++i;
        std::size_t start = i;
        while (i < value.size() && !is_space(value[i]))
            ++i;
        if (i > start)
            table.push_back(parse_entry(std::string_view(value).substr(start, i - start)));
    }
    return table;
}

std::string comdrv_quoted(std::string_view text)
{
    return quoted(text);
}

namespace {

// Why the last table loaded is empty.
std::string empty_reason = "no serial port found on this machine";

}  // namespace

std::vector<port_entry> comdrv_table(table_origin* origin)
{
    table_origin here;
    table_origin& from = origin != nullptr ? *origin : here;
    from = table_origin{};
    if (const char* value = std::getenv("COMDRV")) {
        from.source = table_source::comdrv;
        empty_reason = "COMDRV has no entry";
        return comdrv_parse(value);
    }
    ports_file file;
    if (ports_file_find(file)) {
        from.source = table_source::file;
        from.file = file.shown;
        from.errors = file.errors;
        from.notes = file.notes;
        if (!file.errors.empty())
            empty_reason =
                file.errors[0] + (file.errors.size() > 1 ? " (and more: comdrv lists them)" : "");
        else
            empty_reason = file.shown + " has no entry";
        return file.entries;
    }
    empty_reason = "no serial port found on this machine";
    std::vector<port_entry> table;
    for (const std::string& path : comdrv_discover()) {
        port_entry entry;
        entry.text = path;
        entry.kind = port_kind::tty;
        entry.device = path;
        table.push_back(entry);
    }
    return table;
}

std::string comdrv_name_hidden(const std::string& name)
{
    if (std::getenv("COMDRV") == nullptr || name.empty())
        return {};
    ports_file file;
    if (!ports_file_find(file))
        return {};
    for (const port_entry& entry : file.entries)
        if (entry.name == name)
            return file.shown;
    return {};
}

std::string comdrv_port_prefix(size_t number)
{
    return "comdrv: port " + std::to_string(number);
}

std::string comdrv_table_empty_reason()
{
    return empty_reason;
}
