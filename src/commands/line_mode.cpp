// input=line: typed keys are kept on a line of the session's own, edited
// there, and go down the line only at Enter, as typed keys go (echoed and
// captured unless the host echoes, in the far end's set), with the line
// end enter= asks for. The line is drawn where the cursor is, after what
// the far end sent; received text first takes it off the screen, and it is
// drawn again after that text once the line is quiet.
//
// Backspace (BS or DEL) erases before the cursor, Delete under it; Left
// and Right move by a character, Ctrl-A and Ctrl-E (and End) to its start
// and end; Up and Down walk the last line_history_max lines sent. Any
// other control character goes out at once, as typed, the line kept.
#include <deque>
#include <string>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"
#include "pc/scan_codes.h"

namespace {

constexpr size_t line_max = 4096;  // the most a line holds; more rings the bell

std::string line;                 // what is being edited, in the terminal's set
size_t cursor = 0;                // a byte offset into it, at a character's start
bool drawn = false;               // the line is on the screen
size_t drawn_at = 0;              // the characters the cursor is past the line's start there
std::deque<std::string> history;  // oldest first
size_t walked = 0;                // history.size() while the line is one's own
std::string draft;                // the line being edited when Up was first pressed

bool continuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// How many characters the bytes [from, to) of the line hold (a UTF-8
// character is one, as the terminal shows it).
size_t characters(size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        n += continuation(static_cast<uint8_t>(line[i])) ? 0 : 1;
    return n;
}

void put(std::string_view text)
{
    screen_write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Takes the line off the screen: the cursor back to its start, and the
// rest of the row cleared.
void erase()
{
    if (!drawn)
        return;
    put(std::string(drawn_at, '\b'));
    put("\x1b[K");
    drawn = false;
}

void draw()
{
    put(line);
    put(std::string(characters(cursor, line.size()), '\b'));
    drawn_at = characters(0, cursor);
    drawn = true;
}

void redraw()
{
    erase();
    draw();
}

size_t previous_start(size_t at)
{
    while (at > 0 && continuation(static_cast<uint8_t>(line[--at])))
        ;
    return at;
}

size_t next_start(size_t at)
{
    if (at < line.size())
        ++at;
    while (at < line.size() && continuation(static_cast<uint8_t>(line[at])))
        ++at;
    return at;
}

void bell()
{
    screen_putc(BEL);
}

// The line goes out as typed keys, and Enter after it.
void send_line()
{
    erase();
    std::string sent;
    sent.swap(line);
    cursor = 0;
    if (!sent.empty()) {
        if (history.empty() || history.back() != sent)
            history.push_back(sent);
        if (history.size() > line_history_max)
            history.pop_front();
    }
    walked = history.size();
    draft.clear();
    for (char ch : sent)
        type_key_as_typed(static_cast<uint8_t>(ch));
    type_key_as_typed(CR);
}

// Up (-1) or Down (+1) through the lines sent.
void walk(int step)
{
    if (step < 0 && walked == 0) {
        bell();
        return;
    }
    if (step > 0 && walked >= history.size()) {
        bell();
        return;
    }
    if (walked == history.size())
        draft = line;
    walked = step < 0 ? walked - 1 : walked + 1;
    line = walked == history.size() ? draft : history[walked];
    cursor = line.size();
    redraw();
}

}  // namespace

void line_input_key(int ch)
{
    ch &= 0xFF;
    switch (ch) {
    case CR:
    case LF: send_line(); return;
    case BS:
    case DEL:
        if (cursor == 0) {
            bell();
            return;
        }
        {
            size_t from = previous_start(cursor);
            line.erase(from, cursor - from);
            cursor = from;
        }
        break;
    case 0x01: cursor = 0; break;            // Ctrl-A
    case 0x05: cursor = line.size(); break;  // Ctrl-E
    default:
        if (ch < 0x20) {
            // Not for the line: goes out at once, as typed.
            line_input_hide();
            type_key_as_typed(ch);
            return;
        }
        if (line.size() >= line_max) {
            bell();
            return;
        }
        line.insert(cursor, 1, static_cast<char>(ch));
        cursor++;
        break;
    }
    redraw();
}

int line_input_extended(int scan_code)
{
    switch (scan_code) {
    case KEY_LEFT: cursor = previous_start(cursor); break;
    case KEY_RIGHT: cursor = next_start(cursor); break;
    case KEY_END: cursor = line.size(); break;
    case KEY_DELETE:
        if (cursor == line.size()) {
            bell();
            return 1;
        }
        line.erase(cursor, next_start(cursor) - cursor);
        break;
    case KEY_UP: walk(-1); return 1;
    case KEY_DOWN: walk(1); return 1;
    default:
        // The session's own keys, and what keys=vt sends, act as always,
        // with the line out of their way until the loop is idle again.
        line_input_hide();
        return 0;
    }
    redraw();
    return 1;
}

void line_input_hide()
{
    erase();
}

void line_input_show()
{
    if (!drawn && !line.empty() && (com_settings() & term_input_line))
        draw();
}

void line_input_reset()
{
    line.clear();
    cursor = 0;
    drawn = false;
    history.clear();
    walked = 0;
    draft.clear();
}
