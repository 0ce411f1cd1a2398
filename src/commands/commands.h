// The actions behind the function keys, and the line editor they share.
#pragma once

// Reads a line typed at a prompt into `buf` (line_size bytes), Backspace
// the only editing key; returns on Enter.
void read_line(char* buf);

// F5: runs a command line through the command interpreter.
void run_dos_command();

// F1: sends a text file down the line as if it were typed.
void upload_file();

// F2: opens a capture file, or closes the open one.
void toggle_capture();

// Appends one byte to the open capture file (capture_fp must be open).
void capture_write(int ch);

// Closes the open capture file at the end of the session, with no message
// unless its last bytes could not be written.
void capture_end();
