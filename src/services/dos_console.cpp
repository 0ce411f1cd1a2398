// The console service on the POSIX terminal.
#include "services/dos_console.h"

#include "comdrv/driver.h"
#include "console/screen_glyphs.h"
#include "console/terminal.h"
#include "os/event_wait.h"
#include "os/hot_path.h"

// The terminal is set up before the driver is given a hook that calls into it.
void con_init()
{
    term_init();
    // A refill of the driver's buffer outside the waits means a burst is
    // on: the keyboard is asked again then.
    comdrv_on_refill(term_look_soon);
}

HOT_PATH uint8_t con_input_status()
{
    return term_key_status();
}

// con_input_status answers 0xFF both for a waiting key and for ended input; this call tells the
// two apart.
uint8_t con_input_ended()
{
    return static_cast<uint8_t>(term_keys_ended());
}

uint8_t con_direct_input()
{
    return term_key_read();
}

// ev_script adds a waiting script to what ends the wait.
uint8_t con_wait_key_or_script()
{
    return static_cast<uint8_t>(term_key_wait(ev_script));
}

size_t con_key_sequence(const uint8_t** bytes)
{
    return term_key_sequence(bytes);
}

HOT_PATH void con_char_output(uint8_t ch)
{
    term_put(ch);
}

HOT_PATH void con_block_output(const uint8_t* bytes, size_t n)
{
    term_put_block(bytes, n);
}

HOT_PATH uint8_t* con_output_reserve(size_t* room)
{
    return term_reserve(room);
}

// Completes con_output_reserve: the bytes already lie in the terminal's buffer, so only their
// count is passed, and it must not exceed the room reported.
HOT_PATH void con_output_commit(size_t n)
{
    term_commit(n);
}

uint8_t con_wait_output_room(int keys)
{
    return static_cast<uint8_t>(term_wait_room(keys));
}

void con_settle_input()
{
    term_key_settle();
}

HOT_PATH size_t con_output_before_look()
{
    return term_output_before_look();
}

// bios_serial hands this function to comdrv_on_message, so its signature must keep fitting that
// callback.
void con_write_text(int handle, const char* text, size_t n)
{
    term_write_text(handle, text, n);
}

// Goes through term_echo, not term_put, which con_char_output uses for bytes that must pass
// unchanged.
void con_direct_screen(uint8_t ch)
{
    term_echo(ch);
}

const char* con_codeset()
{
    return glyph_codeset();
}

uint16_t con_get_devinfo(int handle)
{
    return term_get_devinfo(handle);
}

void con_set_devinfo(int handle, uint16_t word)
{
    term_set_devinfo(handle, word);
}

void con_idle_wait()
{
    term_idle_wait();
}

void con_flush()
{
    term_flush();
}

void con_release_terminal()
{
    term_release();
}

// Pairs with con_release_terminal, once the child is done with the terminal.
void con_reclaim_terminal()
{
    term_reclaim();
}
