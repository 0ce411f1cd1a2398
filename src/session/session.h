// The session: start-up, the session frame, the terminal loop and the key
// guidance box.
#pragma once

#include <cstddef>
#include <cstdint>

// The entry point: runs the start-up sequence and the session; returns the
// exit status.
int solkav_main(int argc, char** argv);

// The port number of the command line (argc > 1): the first argument as
// atoi reads it, kept to its low 8 bits. When that is not the number as
// typed, or a second argument is ignored, a note on standard error says
// which port is used and how a device is named.
// A first argument that is a name of the table in force (a port file's
// `rack1 = ...`) is that port instead; false, with the reason on standard
// error, for a name whose port is beyond 127.
bool port_argument(int argc, char** argv, int8_t& port);

// Opens the session frame (may end the program when the driver does not
// serve the chosen port), and closes it.
void session_open();
void session_close();

// The terminal loop; returns after F10.
void terminal_loop();

// Takes and shows what arrived (n bytes at `waiting`, as com_arrived gave
// them) while the port's entry has lf=crlf or charset= (its `settings`):
// a block of text up to ESC, or one byte of an escape sequence. Returns 1.
int receive_translated(const uint8_t* waiting, size_t n, int settings);

// show=hex: takes and shows what arrived (n bytes at `waiting`) as hex and
// characters, the port's show=hexN bytes a row, each row stamped with
// stamp=; captured as without it. Returns 1.
int receive_hex(const uint8_t* waiting, size_t n, int settings);

// Prints the key guidance box.
void show_guidance();
