#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"
#include "device/files.h"

namespace {

// One chunk of the file: up to and including an LF, at most 511 bytes.
char upload_buf[512];

// 1 when ESC was typed; any other key is dropped.
int escape_typed()
{
    // The end of the keyboard's input lets the upload finish: the loop
    // ends the session afterwards.
    if (!key_ready()) {
        // A lone ESC is told from the start of a longer key before the
        // next chunk goes.
        key_settle();
        if (!key_ready())
            return 0;
    }
    if (key_input_ended())
        return 0;
    return key_read() == ESC;
}

// Sends the chunk; 0 when the line stopped taking data (the driver has
// said so once; the rest of the upload would only be dropped).
int send_chunk()
{
    int settings = com_settings();
    const auto* p = reinterpret_cast<const uint8_t*>(upload_buf);
    while (*p != 0) {
        // The text up to the next Ctrl-Z (skipped) or the chunk's end.
        size_t n = 0;
        while (p[n] != 0 && p[n] != SUB)
            n++;
        if (n > 0 && !send_text(p, n, settings))
            return 0;
        p += n;
        if (*p == SUB)
            p++;
    }
    return 1;
}

}  // namespace

void upload_file()
{
    msg_printf("\r Up-load File : ");
    line_status status = read_line(cmd_line);
    if (cmd_line[0] == 0) {
        msg_printf("\r                       \r");
        return;
    }
    if (const char* why = line_refusal(status, cmd_line, line_for_name)) {
        msg_printf("\r File name not used: %s\n", why);
        return;
    }
    int file = open_read_file(cmd_line);
    if (file < 0) {
        msg_printf("\nfile not found.\n");
        return;
    }
    // As with fgets: nothing at the end of the file and on a read error,
    // even when part of the chunk had been read; that part is not sent.
    for (;;) {
        int got = read_file_chunk(file, upload_buf, sizeof upload_buf);
        // A file that has nothing yet (a FIFO) lets the keys in meanwhile.
        if (got == chunk_key) {
            script_send_all();
            if (escape_typed())
                break;
            continue;
        }
        if (got != chunk_read || escape_typed())
            break;
        // A script's text goes between the lines, each piece whole.
        script_send_all();
        if (!send_chunk())
            break;
    }
    close_read_file(file);
}
