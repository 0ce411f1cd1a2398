#include <cctype>
#include <cstdint>
#include <string>

#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

// A decimal integer as the C library's atoi reads it (leading white
// space, optional sign, digits up to the first non-digit), kept to its low
// 8 bits. Only the low bits are carried, so no input can overflow.
int8_t port_number(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint8_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = static_cast<uint8_t>(value * 10 + (*text - '0'));
    if (negative)
        value = static_cast<uint8_t>(-value);
    return static_cast<int8_t>(value);
}

// Digits alone, of a number from 0 to 127: the port the conversion keeps
// as typed.
bool plain_port_number(const char* text)
{
    if (*text == 0)
        return false;
    int value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > 127)
            return false;
    }
    return true;
}

// An argument as typed, fit for the terminal: printable ASCII as is.
std::string shown(const char* text)
{
    std::string out;
    for (const char* p = text; *p != 0 && out.size() < 40; ++p)
        out += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
    return out;
}

}  // namespace

bool port_argument(int argc, char** argv, int8_t& port)
{
    long named = com_port_named(argv[1]);
    if (named > 127) {
        err_printf("solkav: \"%s\" is port %s, and solkav takes ports 0 to 127; to use it, "
                   "set COMDRV to its entry (COMDRV=/dev/ttyUSB0 solkav)\n",
                   shown(argv[1]).c_str(), std::to_string(named).c_str());
        return false;
    }
    std::string why;
    if (named >= 0) {
        port = static_cast<int8_t>(named);
    } else {
        port = port_number(argv[1]);
        if (!plain_port_number(argv[1])) {
            why = "\"" + shown(argv[1]) + "\" is not a port number from 0 to 127";
            std::string hidden = com_name_hidden(argv[1]);
            if (!hidden.empty())
                why += " (a name of " + hidden + ", whose names COMDRV keeps out of the table)";
        }
    }
    if (argc > 2)
        why += std::string(why.empty() ? "" : ", and ") + "the second argument \"" +
               shown(argv[2]) + "\" is ignored";
    if (!why.empty())
        err_printf("solkav: %s: port %s is used; to name a device, set COMDRV "
                   "(COMDRV=/dev/ttyUSB0 solkav)\n",
                   why.c_str(), std::to_string(port).c_str());
    return true;
}
