// libFuzzer target for the COMDRV parser and the port file's. Beyond not
// crashing, every table must hold together: one entry per white-space
// separated word, each either refused with a printable reason or carrying
// settings in range; a port file gives entries or printable errors, never
// both, and its names have the form of a name, each once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comdrv/table/port_table.h"
#include "comdrv/table/ports_file.h"
#include "comdrv/table/usb_form_text.h"

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void check_entry(const port_entry& e)
{
    check(!e.text.empty());
    for (char c : e.text)
        check(!is_space(c));
    if (!e.error.empty()) {
        check(e.error.size() < 200);
        for (char c : e.error)
            check(c >= 0x20 && c < 0x7f);
        return;
    }
    if (e.kind == port_kind::loop) {
        check(e.device.empty());
    } else if (e.kind == port_kind::tcp || e.kind == port_kind::rfc2217 ||
               e.kind == port_kind::telnet) {
        check(e.device.empty() && !e.host.empty() && !e.service.empty());
        long port = std::strtol(e.service.c_str(), nullptr, 10);
        check(port >= 1 && port <= 65535);
        if (e.kind != port_kind::rfc2217)
            check(e.speed == 0 && e.data_bits == 0 && e.flow == flow_control::unset);
    } else {
        check(!e.device.empty());
        check(e.device[0] == '/' ||
              (tty_is_usb_form(e.device) && tty_usb_form_error(e.device).empty()));
        check(e.device.find('\0') == std::string::npos);
    }
    check(e.speed >= 0 && e.speed <= 999999999);  // any rate of up to 9 digits
    check(e.data_bits == 0 || (e.data_bits >= 5 && e.data_bits <= 8));
    check(e.stop_bits == 0 || e.stop_bits == 1 || e.stop_bits == 2);
    check(e.parity == 0 || std::string("NEOMS").find(e.parity) != std::string::npos);
    check((e.data_bits == 0) == (e.parity == 0) && (e.parity == 0) == (e.stop_bits == 0));
    // The log's path is opened as it stands: no byte of it cuts it short or
    // reaches a terminal as a control.
    for (char c : e.log)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string value(reinterpret_cast<const char*>(data), size);
    std::vector<port_entry> table = comdrv_parse(value);

    std::size_t words = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (!is_space(value[i]) && (i == 0 || is_space(value[i - 1])))
            ++words;
    check(table.size() == words);
    for (const port_entry& e : table)
        check_entry(e);

    ports_file file;
    file.shown = "ports";
    ports_file_parse(value, file);
    check(file.entries.empty() || file.errors.empty());
    for (const std::string& error : file.errors) {
        check(error.compare(0, 6, "ports:") == 0 && error.size() < 300);
        for (char c : error)
            check(c >= 0x20 && c < 0x7f);
    }
    for (std::size_t i = 0; i < file.entries.size(); ++i) {
        const port_entry& e = file.entries[i];
        check(e.error.empty());
        check_entry(e);
        check(e.name.empty() || ports_file_is_name(e.name));
        for (std::size_t j = 0; j < i; ++j)
            check(e.name.empty() || file.entries[j].name != e.name);
    }
    return 0;
}
