#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

const char* const version = "Nov.1991 Ver 1.0";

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

}  // namespace

int solkav_main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::fputs("solkav " SOLKAV_VERSION "\n", stdout);
        return 0;
    }
    msg_printf(" SOLKAV %s\n\n", version);
    if (argc > 3) {
        err_printf("Usage : solkav [com-number] \n");
        return 1;
    }
    if (!com_present(port_no)) {
        msg_printf("Not install COM-Driver. \n");
        err_printf("Combios not exit");
        return 1;
    }
    if (argc > 1)
        port_no = port_number(argv[1]);
    session_open();
    terminal_loop();
    session_close();
    return 0;
}
