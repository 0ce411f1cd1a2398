// The text typed at a prompt as the echo drew it: where its characters
// begin and end, and how many columns each took.
#pragma once

// The last character of the n bytes at `buf`: its length in bytes (0 when
// n is 0), and in *cells the columns its echo took.
int last_char_bytes(const char* buf, int n, int* cells);

// The bytes at the end of the n at `buf` that begin a character not yet
// complete (held back by the echo, not drawn); 0 when the n bytes end on a
// whole character.
int held_char_bytes(const char* buf, int n);

// Makes the echo forget the bytes of a character it holds back.
void echo_forget_held();
