// Placeholder actions until the user commands are in.
#include "commands/commands.h"

#include <cstdio>

#include "session/shared.h"

void read_line(char* buf) { buf[0] = 0; }
void run_dos_command() {}
void upload_file() {}
void toggle_capture() {}
void capture_write(int ch) { std::fputc(ch, capture_fp); }
void capture_end()
{
    std::fclose(capture_fp);
    capture_fp = nullptr;
}
