#include "commands/commands.h"

#include <cstdio>

#include "device/com_port.h"
#include "device/console.h"
#include "device/files.h"

namespace {

// One chunk of the file: up to and including an LF, at most 511 bytes.
char upload_buf[512];

// 1 when ESC was typed; any other key is dropped.
int escape_typed()
{
    if (!key_ready())
        return 0;
    return key_read() == ESC;
}

// Sends the chunk; 0 when the line stopped taking data (the driver has
// said so once; the rest of the upload would only be dropped).
int send_chunk()
{
    for (const char* p = upload_buf; *p != 0; p++) {
        if (*p == SUB)
            continue;
        send_char(static_cast<unsigned char>(*p));
        if (com_timed_out())
            return 0;
    }
    return 1;
}

}  // namespace

void upload_file()
{
    msg_printf("\r Up-load File : ");
    read_line(cmd_line);
    if (cmd_line[0] == 0) {
        msg_printf("\r                       \r");
        return;
    }
    FILE* fp = open_read_file(cmd_line);
    if (fp == nullptr) {
        msg_printf("\nfile not found.\n");
        return;
    }
    // fgets gives nothing at the end of the file and on a read error, even
    // when part of the chunk had been read: that part is not sent.
    while (std::fgets(upload_buf, sizeof upload_buf, fp) != nullptr) {
        if (escape_typed())
            break;
        if (!send_chunk())
            break;
    }
    std::fclose(fp);
}
