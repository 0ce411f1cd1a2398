// What each control request does, through the port kind's operations.
//
// The request comes from another program, so it is read as untrusted text:
// only the known words, numbers of a few digits, and settings through the
// same parser as COMDRV, which quotes nothing back unescaped.
#include "comdrv/control/control_request.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/port_access.h"
#include "comdrv/record/line_log.h"
#include "comdrv/table/line_controls.h"
#include "comdrv/table/port_table.h"
#include "os/clock.h"

namespace {

std::string prefix(uint16_t port)
{
    return comdrv_port_prefix(port) + ": ";
}

// Ends the job: with wait at nothing, control_step returns true and the caller can take status and
// text. In this code status 0 is done, 1 is done in part or with an answer that was not good, and
// 2 is refused or failed. The lines must not be the job's own text, which is cleared before they
// are read.
void finish(control_job& job, int status, const std::string& lines)
{
    job.wait = control_job::waits::nothing;
    job.status = status;
    job.text.clear();
    size_t at = 0;
    // Each line gets the port's prefix, so "a\nb" becomes two prefixed lines. A newline at the
    // very end adds no empty line, since at then equals the size and the loop stops; empty input
    // leaves the text empty.
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        job.text += prefix(job.port) + lines.substr(at, end - at) + "\n";
        at = end + 1;
    }
}

// What a kind without the operation says: "the loopback plug has no BREAK".
std::string has_none(const port_ops& ops, const char* what)
{
    std::string kind = ops.kind;
    if (kind == "loop")
        return std::string("the loopback plug has no ") + what;
    if (kind == "tcp" || kind == "telnet")
        return kind + " ports have no " + what + "; use rfc2217";
    return "a " + kind + " port has no " + what;
}

// Finishes the job itself on failure, so a caller only has to return. After true both t.ops and
// t.handle are non-null, which the callers rely on when they call an operation without checking
// again.
bool target_of(control_job& job, control_target& t)
{
    if (!comdrv_control_target(job.port, t) || t.ops == nullptr) {
        finish(job, 2, "the port is not open");
        return false;
    }
    if (t.handle == nullptr) {
        finish(job, 2, "the port is gone; try again when it is back");
        return false;
    }
    return true;
}

// Whole milliseconds as a person writes them: 1 to the maximum.
bool parse_ms(std::string_view text, long& ms)
{
    // Five digits at most keep the sum below 100000, so it cannot overflow before the maximum is
    // checked. A leading zero is refused, which rules out "0" as well as "007". Empty text is
    // refused too, so callers that have a default test for it first.
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return false;
    ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // For "250" the value goes 2, 25, 250. On a bad character later in the text ms is left
        // partly read, so it must not be used after false.
        ms = ms * 10 + (c - '0');
    }
    return ms <= control_break_max_ms;
}

// Either finishes the job at once or leaves the line in BREAK with the job waiting; then
// control_step ends the BREAK when its time is up, or control_abandon does when the session ends
// first.
void begin_break(control_job& job, std::string_view arg)
{
    long ms = control_break_default_ms;
    if (!arg.empty() && !parse_ms(arg, ms)) {
        finish(job, 2,
               "the BREAK's length is 1 to " + std::to_string(control_break_max_ms) + " ms");
        return;
    }
    control_target t;
    if (!target_of(job, t))
        return;
    // A kind may send the whole BREAK itself. It says through used whether it did; when it did
    // not, its result is dropped and the BREAK is made below by switching it on and later off.
    if (t.ops->break_signal != nullptr) {
        bool used = false;
        std::string note;
        std::string error = t.ops->break_signal(t.handle, ms, used, note);
        if (used)
            return finish(job, error.empty() ? 0 : 2, error.empty() ? note : error);
    }
    if (t.ops->set_break == nullptr)
        return finish(job, 2, has_none(*t.ops, "BREAK"));
    std::string error = t.ops->set_break(t.handle, true);
    if (!error.empty())
        return finish(job, 2, error);
    line_log_event(job.port, "BREAK of " + std::to_string(ms) + " ms");
    // The opening is remembered so that control_step can tell this port from the same port number
    // lost and opened again, where this BREAK was never begun.
    job.opened = t.opened;
    job.break_ms = ms;
    job.wait = control_job::waits::break_end;
    job.until = now_ms() + ms;
}

// The parts are views into text, which must outlive them. Empty parts are kept: "a,,b" gives "a",
// "" and "b", and empty text gives one empty part, so the result is never empty.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(sep, at);
        parts.push_back(
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return parts;
        at = end + 1;
    }
}

bool is_pause(std::string_view setting)
{
    std::string head(setting.substr(0, 7));
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case one and leaves '='
    // alone, which has that bit already, so "CDELAY=5" is found as "cdelay=".
    std::transform(head.begin(), head.end(), head.begin(), [](char c) { return c | 0x20; });
    return head == "cdelay=" || head == "ldelay=";
}

// The line's own controls and events a request set, as the port has them
// now: rs485, onconnect=, alert= (each one named, off or not).
std::string line_controls_shown(const port_entry& e, const std::vector<std::string_view>& parts)
{
    std::string text;
    // Parts are joined by one space, always in the order rs485, onconnect, alert, whatever order
    // the request named them in.
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    // Only the name before '=' is compared, without regard to case, so a setting that turns
    // something off still counts as named and is shown.
    auto named = [&parts](const char* name) {
        return std::any_of(parts.begin(), parts.end(), [name](std::string_view s) {
            std::string head(s.substr(0, s.find('=')));
            std::transform(head.begin(), head.end(), head.begin(),
                           [](char c) { return static_cast<char>(c | 0x20); });
            return head == name;
        });
    };
    // A fresh entry carrying only onconnect, so that line_controls_text writes nothing else of
    // this port's controls.
    port_entry alone;
    alone.onconnect = e.onconnect;
    if (named("rs485"))
        add(rs485_text(e.rs485));
    if (named("onconnect"))
        add(alone.onconnect.empty() ? "onconnect=off" : line_controls_text(alone));
    if (named("alert"))
        add(e.alert_bell ? "alert=bell" : "alert=off");
    return text;
}

// The record's settings among `parts`, as a set request writes them.
std::string record_settings(const std::vector<std::string_view>& parts)
{
    std::string text;
    for (std::string_view s : parts)
        if (comdrv_is_log_setting(s))
            text += (text.empty() ? "" : ",") + std::string(s);
    return text;
}

// Works in steps: check everything on an empty entry, merge into the port's present entry, apply
// RS-485, then line settings, then the log, and hand the merged entry over last. What is to be
// reported beside the device's own text gathers in job.pacing, one line for each group.
void begin_set(control_job& job, std::string_view settings)
{
    if (settings.empty())
        return finish(job, 2, "no settings given");
    // All of them are checked together first, so that a conflict within
    // the request is refused before anything changes.
    port_entry change;
    std::vector<std::string_view> parts = split(settings, ',');
    // These flags note which groups the request touched, so the answer shows those groups alone
    // and not the whole entry.
    bool pauses = false;
    bool terminal = false;
    bool far_end = false;
    bool answers = false;
    bool controls = false;
    for (std::string_view s : parts) {
        std::string error = comdrv_apply_setting(change, s);
        if (!error.empty())
            return finish(job, 2, error);
        if (change.wait)
            return finish(job, 2, "wait is an entry's setting, for the start of a session");
        pauses |= is_pause(s);
        controls |= comdrv_is_line_control_setting(s);
        terminal |= comdrv_is_terminal_setting(s);
        far_end |= comdrv_is_far_end_setting(s);
        answers |= comdrv_is_answer_setting(s);
    }
    control_target t;
    if (!target_of(job, t))
        return;
    // A port whose record another program keeps (a held port's is the
    // hold's): the record's settings are asked of it, not taken here.
    bool relayed = t.ops->record_request != nullptr &&
                   std::any_of(parts.begin(), parts.end(), comdrv_is_log_setting);
    // Starts from the port's present entry, so settings the request does not name keep their
    // values. Record settings that go to another program are left out of the merge, since this
    // entry does not govern that record.
    port_entry merged = t.entry;
    for (std::string_view s : parts)
        if (!relayed || !comdrv_is_log_setting(s))
            comdrv_apply_setting(merged, s, true);
    // Both pauses are shown even when one was set: with cdelay at 5, a request of "ldelay=20"
    // answers "cdelay=5 ldelay=20".
    if (pauses)
        job.pacing = "cdelay=" + std::to_string(merged.char_delay_ms) +
                     " ldelay=" + std::to_string(merged.line_delay_ms);
    if (answers)
        job.pacing += (job.pacing.empty() ? "" : "\n") + answer_settings_text(merged, true);
    // The session takes a terminal setting at its next byte.
    if (terminal)
        job.pacing += (job.pacing.empty() ? "" : "\n") + entry_terminal_text(merged, true);
    if (far_end)
        job.pacing += (job.pacing.empty() ? "" : "\n") + far_end_settings_text(merged, true);
    // The modem lines from now on, reopens included.
    if (change.dtr != line_level::unset || change.rts != line_level::unset)
        job.pacing += (job.pacing.empty() ? "" : "\n") + modem_settings_text(merged);
    // The RS-485 mode now and at every open; onconnect= and alert= from
    // the next event on.
    if (controls)
        job.pacing += (job.pacing.empty() ? "" : "\n") + line_controls_shown(merged, parts);
    // Done before configure, so a device that refuses the mode ends the request with the line
    // settings untouched and the merged entry not handed over.
    if (change.rs485.set != rs485_mode::state::unset) {
        std::string took;
        std::string error = comdrv_port_rs485(job.port, merged.rs485, took);
        if (!error.empty())
            return finish(job, 2, rs485_text(merged.rs485) + " not set: " + error);
        if (!took.empty())
            job.pacing += "\nthe device took " + took;
    }

    std::string text;
    if (comdrv_has_line_settings(change)) {
        if (t.ops->configure == nullptr)
            return finish(job, 2, has_none(*t.ops, "line settings"));
        std::string error = t.ops->configure(t.handle, change, text);
        if (!error.empty())
            return finish(job, 2, error);
    }
    // The log's file is opened before the answer; one that cannot be leaves
    // the log as it was.
    std::string log_lines;
    if (relayed) {
        // When the request held nothing but record settings, the other program's status and text
        // are the whole answer. In a mixed request the rest is applied already, so a failure there
        // only raises the final status to 1.
        int status = t.ops->record_request(t.handle, "set " + record_settings(parts), log_lines);
        if (std::all_of(parts.begin(), parts.end(), comdrv_is_log_setting))
            return finish(job, status, log_lines);
        if (status != 0)
            job.at_least = 1;
    } else if (!line_log_prepare(job.port, merged, log_lines)) {
        // With only log settings asked for, a failure to prepare the log is a plain failure.
        // Otherwise the other settings stand, the old log and its form go back into merged so the
        // entry does not name a log that was not opened, and the status becomes at least 1.
        if (std::all_of(parts.begin(), parts.end(), comdrv_is_log_setting))
            return finish(job, 2, log_lines);
        merged.log = t.entry.log;
        merged.log_form = t.entry.log_form;
        job.at_least = 1;
    }
    if (!log_lines.empty())
        job.pacing += (job.pacing.empty() ? "" : "\n") + log_lines;
    line_log_event(job.port, "settings changed: " + std::string(settings));
    // The merged entry is handed over only here; none of the returns above gets this far.
    comdrv_control_entry(job.port, merged);
    // Where the far end answers for itself, the result is not known yet. The job keeps pacing and
    // at_least, and control_step adds them to the answer; the text from configure is not used on
    // this path.
    if (comdrv_has_line_settings(change) && t.ops->answers != nullptr) {
        job.opened = t.opened;
        job.wait = control_job::waits::answers;
        job.until = now_ms() + control_answer_wait_ms;
        return;
    }
    if (!job.pacing.empty())
        text += (text.empty() ? "" : "\n") + job.pacing;
    // Here at_least is the status itself: it was raised to 1 above if the log part failed.
    finish(job, job.at_least, text);
}

void begin_lines(control_job& job)
{
    control_target t;
    if (!target_of(job, t))
        return;
    if (t.ops->modem_lines == nullptr)
        return finish(job, 2, has_none(*t.ops, "modem lines"));
    unsigned lines = 0, known = 0;
    std::string error = t.ops->modem_lines(t.handle, lines, known);
    if (!error.empty())
        return finish(job, 2, error);
    // A line missing from known is "unknown" whatever its bit in lines says. With known holding
    // CTS and DTR and lines holding CTS alone, the answer has CTS on, DTR off and the other four
    // unknown.
    auto state = [&](const char* name, unsigned bit) {
        return std::string(name) + " " +
               (!(known & bit)  ? "unknown"
                : (lines & bit) ? "on"
                                : "off");
    };
    finish(job, 0,
           "in: " + state("CTS", TIOCM_CTS) + ", " + state("DSR", TIOCM_DSR) + ", " +
               state("DCD", TIOCM_CD) + ", " + state("RI", TIOCM_RI) +
               "; out: " + state("DTR", TIOCM_DTR) + ", " + state("RTS", TIOCM_RTS));
}

void begin_line(control_job& job, const char* name, unsigned line, std::string_view arg)
{
    // Checked before the port is looked up, so a malformed request gets this message even when the
    // port is gone. The words must match exactly, in lower case.
    if (arg != "on" && arg != "off")
        return finish(job, 2, std::string(name) + " is on or off");
    bool on = arg == "on";
    control_target t;
    if (!target_of(job, t))
        return;
    if (t.ops->set_line == nullptr)
        return finish(job, 2, has_none(*t.ops, "modem lines"));
    std::string error = t.ops->set_line(t.handle, line, on);
    if (!error.empty())
        return finish(job, 2, error);
    line_log_event(job.port, std::string(name) + (on ? " on" : " off"));
    // The line has been asked for but the far end has yet to confirm it, so control_step reports
    // the far end's answer in place of the text below.
    if (t.ops->answers != nullptr) {
        job.opened = t.opened;
        job.wait = control_job::waits::answers;
        job.until = now_ms() + control_answer_wait_ms;
        return;
    }
    finish(job, 0, std::string(name) + " " + (on ? "on" : "off"));
}

// pulse dtr|rts [MS]: the line goes to its other level for MS and back
// (a reset); a line whose level is not known is taken as on, the level a
// port opens with.
void begin_pulse(control_job& job, std::string_view arg)
{
    // "rts 200" splits into "rts" and "200"; "dtr" alone leaves the length empty, which keeps the
    // default.
    std::string_view which = arg.substr(0, arg.find(' '));
    std::string_view length = arg.find(' ') == std::string_view::npos
                                  ? std::string_view()
                                  : arg.substr(arg.find(' ') + 1);
    if (which != "dtr" && which != "rts")
        return finish(job, 2, "a pulse is of dtr or rts");
    long ms = control_pulse_default_ms;
    if (!length.empty() && !parse_ms(length, ms))
        return finish(job, 2,
                      "the pulse's length is 1 to " + std::to_string(control_break_max_ms) + " ms");
    unsigned line = which == "dtr" ? TIOCM_DTR : TIOCM_RTS;
    const char* name = which == "dtr" ? "DTR" : "RTS";
    control_target t;
    if (!target_of(job, t))
        return;
    if (t.ops->set_line == nullptr)
        return finish(job, 2, has_none(*t.ops, "modem lines"));
    unsigned lines = 0, known = 0;
    // Levels that could not be read count as not known, so a failure to read them does not stop
    // the pulse.
    if (t.ops->modem_lines != nullptr && !t.ops->modem_lines(t.handle, lines, known).empty())
        known = 0;
    // True for a line that is on or not known. If DTR is known and off, this is false: the pulse
    // drives it on and pulse_back_on brings it back to off.
    bool on = !(known & line) || (lines & line);
    std::string error = t.ops->set_line(t.handle, line, !on);
    if (!error.empty())
        return finish(job, 2, error);
    line_log_event(job.port, std::string(name) + " pulse of " + std::to_string(ms) + " ms");
    job.opened = t.opened;
    job.break_ms = ms;
    job.pulse_line = line;
    job.pulse_back_on = on;
    job.wait = control_job::waits::pulse_end;
    job.until = now_ms() + ms;
}

// Reads pulse_back_on, the level the line returns to: true means it was off during the pulse,
// hence "off, then on".
std::string pulse_text(const control_job& job)
{
    const char* name = job.pulse_line == TIOCM_DTR ? "DTR" : "RTS";
    return std::string(name) + " pulse of " + std::to_string(job.break_ms) + " ms sent (" +
           (job.pulse_back_on ? "off, then on" : "on, then off") + ")";
}

// The pulse's time is up (and the far end answered its first half, where
// it answers): the line goes back.
bool end_pulse(control_job& job, const control_target& t, long long now)
{
    // This wait covers the pulse's length alone. Once the state is pulse_answer, until holds the
    // answer's deadline instead, and the call must go on to ask for the answer before that.
    if (job.wait == control_job::waits::pulse_end && now < job.until)
        return false;
    if (t.ops->answers != nullptr) {
        // Entered once, on the first step after the pulse's time. The state changes so that later
        // steps do not push the deadline back each time.
        if (job.wait == control_job::waits::pulse_end) {
            job.wait = control_job::waits::pulse_answer;
            job.until = now + control_answer_wait_ms;
        }
        std::string text;
        int done = t.ops->answers(t.handle, now >= job.until, text);
        // Nothing to report yet: the line stays at its pulse level and the next step asks again.
        if (done == 0)
            return false;
        // The answer to the first half is kept for the final text, and a result other than 1 makes
        // the final status at least 1. The line is put back below in either case.
        job.before = text;
        job.at_least = done == 1 ? 0 : 1;
    }
    std::string error = t.ops->set_line(t.handle, job.pulse_line, job.pulse_back_on);
    if (!error.empty()) {
        finish(job, 2, "the pulse could not be ended: " + error);
        return true;
    }
    // Putting the line back is a second request to the far end with an answer and deadline of its
    // own, so the job goes on in the answers state and control_step finishes it.
    if (t.ops->answers != nullptr) {
        job.pacing = pulse_text(job);
        job.wait = control_job::waits::answers;
        job.until = now + control_answer_wait_ms;
        return false;
    }
    finish(job, 0, pulse_text(job));
    return true;
}

void begin_flush(control_job& job)
{
    control_target t;
    if (!target_of(job, t))
        return;
    std::string text;
    // A held port's queues are the hold's: it drops them and counts.
    if (t.ops != nullptr && t.ops->hold_request != nullptr) {
        if (t.handle == nullptr)
            return finish(job, 2, "the port is gone; try again when it is back");
        // The status and text come back from the hold and are passed on as they are.
        int status = t.ops->hold_request(t.handle, "flush", text);
        return finish(job, status, text);
    }
    std::string error = comdrv_port_flush(job.port, text);
    finish(job, error.empty() ? 0 : 2, error.empty() ? text : error);
}

void begin_stats(control_job& job)
{
    // A held port's counts are the hold's, which has the line.
    control_target t;
    // target_of is not used, because it would refuse a port that is gone. Only a held port needs
    // its handle here; for the others comdrv_port_stats decides, and its empty text means the port
    // is not open.
    if (comdrv_control_target(job.port, t) && t.ops != nullptr && t.ops->hold_request != nullptr) {
        if (t.handle == nullptr)
            return finish(job, 2, "the port is gone; try again when it is back");
        std::string text;
        int status = t.ops->hold_request(t.handle, "stats", text);
        return finish(job, status, text);
    }
    std::string text = comdrv_port_stats(job.port);
    if (text.empty())
        return finish(job, 2, "the port is not open");
    finish(job, 0, text);
}

// The file the port's log writes to now (a held port's: the hold's).
void begin_log(control_job& job)
{
    control_target t;
    // As with the counts, only a port whose record is kept elsewhere needs a handle; otherwise the
    // log's path is given even while the port is gone.
    if (comdrv_control_target(job.port, t) && t.ops != nullptr &&
        t.ops->record_request != nullptr) {
        if (t.handle == nullptr)
            return finish(job, 2, "the port is gone; try again when it is back");
        std::string text;
        int status = t.ops->record_request(t.handle, "log", text);
        return finish(job, status, text);
    }
    std::string path = line_log_path(job.port);
    if (path.empty())
        return finish(job, 2, "no log is kept (log=PATH starts one)");
    finish(job, 0, "log " + path);
}

}  // namespace

// Starts the request and returns its job, which is either finished or waiting; a waiting one must
// be given to control_step until that returns true, or to control_abandon. The request's text is
// only needed during this call.
control_job control_begin(uint16_t port, std::string_view request)
{
    control_job job;
    job.port = port;
    size_t space = request.find(' ');
    std::string_view verb = request.substr(0, space);
    std::string_view arg =
        space == std::string_view::npos ? std::string_view() : request.substr(space + 1);
    // Verbs match exactly, and those that take no argument are tested together with an empty one,
    // so "lines x" falls through to the unknown request.
    if (verb == "break")
        begin_break(job, arg);
    else if (verb == "set")
        begin_set(job, arg);
    else if (verb == "lines" && arg.empty())
        begin_lines(job);
    else if (verb == "log" && arg.empty())
        begin_log(job);
    else if (verb == "dtr")
        begin_line(job, "DTR", TIOCM_DTR, arg);
    else if (verb == "rts")
        begin_line(job, "RTS", TIOCM_RTS, arg);
    else if (verb == "pulse")
        begin_pulse(job, arg);
    else if (verb == "flush" && arg.empty())
        begin_flush(job);
    else if (verb == "stats" && arg.empty())
        begin_stats(job);
    else
        finish(job, 2, "unknown request");
    return job;
}

// Takes a waiting job one step further without blocking and returns true once it is finished;
// calling it again after that changes nothing.
bool control_step(control_job& job, long long now)
{
    if (job.wait == control_job::waits::nothing)
        return true;
    control_target t;
    // The port must be present and in the same opening as when the job began. A reopened port has
    // another value in opened, so a BREAK or pulse is never ended on an opening that did not start
    // it.
    bool same = comdrv_control_target(job.port, t) && t.handle != nullptr && t.opened == job.opened;
    if (job.wait == control_job::waits::break_end) {
        if (!same) {
            finish(job, 2, "the port was lost during the BREAK");
            return true;
        }
        if (now < job.until)
            return false;
        std::string error = t.ops->set_break(t.handle, false);
        if (!error.empty())
            finish(job, 2, "the BREAK could not be ended: " + error);
        else
            finish(job, 0, "BREAK of " + std::to_string(job.break_ms) + " ms sent");
        return true;
    }
    if (job.wait == control_job::waits::pulse_end || job.wait == control_job::waits::pulse_answer) {
        if (!same) {
            finish(job, 2, "the port was lost during the pulse");
            return true;
        }
        return end_pulse(job, t, now);
    }
    // Only the answers state is left here. It is entered only when the kind has the answers
    // operation, and same holds the job to that opening.
    if (!same) {
        finish(job, 2, "the port was lost before the answer came");
        return true;
    }
    std::string text;
    // The second argument tells the kind that the deadline has passed. A result of 0 keeps the job
    // waiting, 1 is a good answer, and anything else gives status 1.
    int done = t.ops->answers(t.handle, now >= job.until, text);
    if (done == 0)
        return false;
    // One closing newline is dropped so that the pacing lines joined next do not follow an empty
    // line.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!job.pacing.empty())
        text += (text.empty() ? "" : "\n") + job.pacing;
    // Set only by a pulse, whose first half was answered earlier. It is joined without a newline,
    // so any break between the two answers has to come from its own end.
    if (!job.before.empty())
        text = job.before + text;
    // The worse of the two wins: a good answer after a log that could not be opened still gives 1.
    finish(job, std::max(done == 1 ? 0 : 1, job.at_least), text);
    return true;
}

// For a session that ends while a job waits: a BREAK or a pulse still under way is undone at once,
// without waiting for its time, so the line is not left in that state. Jobs waiting only for an
// answer are left as they are, since they have nothing to put back.
void control_abandon(control_job& job)
{
    bool pulse =
        job.wait == control_job::waits::pulse_end || job.wait == control_job::waits::pulse_answer;
    if (job.wait != control_job::waits::break_end && !pulse)
        return;
    control_target t;
    // If the port was lost or reopened there is nothing of this job's to undo on it. The
    // operations' errors are not looked at, and the job finishes with status 2 either way.
    if (comdrv_control_target(job.port, t) && t.handle != nullptr && t.opened == job.opened) {
        if (pulse)
            t.ops->set_line(t.handle, job.pulse_line, job.pulse_back_on);
        else
            t.ops->set_break(t.handle, false);
    }
    finish(job, 2,
           pulse ? "the session ended during the pulse" : "the session ended during the BREAK");
}
