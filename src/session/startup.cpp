/*
 * Takes the program from its command line to its exit status. The help and version options are
 * answered first and touch no port; otherwise a banner is printed, the argument count and the
 * driver are checked, and the port argument is turned into port_no, the shared variable the
 * session then works on. The session itself is three calls in a fixed order: open, loop, close. A
 * failed check prints its reason and gives status 1 before the console's mode has been changed.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

// Shown in the start-up banner alone; --version prints SOLKAV_VERSION, so changing one leaves the
// other as it was.
const char* const version = "Nov.1991 Ver 1.0";

// In paragraphs: a message holds at most 1 KiB.
const char* const help_text[] = {
    "Usage: solkav [PORT]\n"
    "       solkav --help | --version\n"
    "\n",
    "A serial-line terminal: what arrives on the port is shown, what you type is\n"
    "sent down the line and echoed. PORT is a port number of the communications\n"
    "driver, 0 when left out, or a port's name in the port file; the comdrv\n"
    "command lists them.\n"
    "\n"
    "Keys: F1 sends a text file, F2 records the session into a file (F2 again\n"
    "closes it), F5 runs a shell command, Home shows the keys, F10 leaves. With\n"
    "keys=vt, Ctrl-] and then one of these keys sends that key to the host.\n"
    "\n",
    "The port table is the environment variable COMDRV: entries separated by white\n"
    "space, entry N is port N; unset, the file ~/.config/comdrv/ports (else\n"
    "/etc/comdrv/ports), one entry a line, each may be named (rpi3 = ENTRY);\n"
    "without a file, the serial devices found on this machine. An entry is\n"
    "DEVICE[,SETTING...]:\n"
    "  DEVICE   a tty path (/dev/ttyUSB0), usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]\n"
    "           (an adapter by what it is), loop, tcp:HOST:PORT, telnet:HOST:PORT or\n"
    "           rfc2217:HOST:PORT\n"
    "  SETTING  a speed (115200, or any the device takes: 74880), a frame (8N1),\n"
    "           rtscts, xonxoff or none,\n"
    "           cdelay=MS or ldelay=MS (a pause after each byte or line end sent),\n",
    "           pace=echo (each byte waits for the far end's answer, at most\n"
    "           pacewait=MS, 100), lwait=REGEX (each line waits for an answer that\n"
    "           matches, such as a prompt: lwait=>\\x20$; at most lwaittime=MS,\n"
    "           10000),\n"
    "           wait (a device or server not there at start is waited for),\n"
    "           zmodem=auto (a ZMODEM send the far end begins starts rz),\n"
    "           echo=off, cr=cr, bs=del, keys=vt, or vt for all four: a host that\n"
    "           echoes, ends its lines with CR LF, erases with DEL and takes\n"
    "           VT220/xterm keys, such as a Linux console;\n",
    "           lf=crlf (a received bare LF shown as CR LF), enter=crlf or\n"
    "           enter=lf (what Enter sends; cr when left out), charset=NAME (the\n"
    "           host's character set as iconv names it: sjis, euc-jp, cp437,\n"
    "           latin1), dtr=off or rts=off (the modem lines as the port opens)\n"
    "           log=PATH (a record of the line: a file, or a directory for a file\n"
    "           a port and day), logformat=text, hex or raw, logecho=MS and\n"
    "           logsent=all (with echo=off, sent bytes not echoed back within MS\n"
    "           are logged as a count; all keeps them), logstamp=FORM (the\n"
    "           record's stamps), stamp=on (each received line shown begins with\n"
    "           the time it arrived) or stamp=FORM: time (on), delta (since the\n"
    "           line before), start (since the session began), iso or epoch,\n",
    "           input=line (keys edited on a line of their own, sent at Enter;\n"
    "           Up and Down for the last 100 lines) or input=hex (a byte for each\n"
    "           two hex digits typed), show=hex or show=hexN (received bytes as\n"
    "           hex and characters, N a row, 16 when left out),\n"
    "           rs485 or rs485=FLAGS (the RS-485 mode at every open),\n"
    "           onconnect=CMD (run at every open and reopen, its output shown\n"
    "           between received lines; a blank written \\x20), alert=bell (the\n"
    "           bell when the port is lost and when it is back)\n"
    "Example: COMDRV=/dev/ttyUSB0,115200,vt solkav\n"
    "\n",
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "See solkav(1) and comdrv(1).\n",
};

// --help and --version, taken as the first argument only, so that
// `solkav 1 -h` still means port 1.
bool is_option(const char* arg, const char* short_name, const char* long_name)
{
    // The whole argument must match, case included. Something like -x therefore goes on to
    // port_argument, where, unless it names a port, it reads as port 0 with a note.
    return std::strcmp(arg, short_name) == 0 || std::strcmp(arg, long_name) == 0;
}

}  // namespace

int solkav_main(int argc, char** argv)
{
    // Tested ahead of the argument count and the driver, so help is given with status 0 even where
    // no port exists or more arguments follow.
    if (argc > 1 && is_option(argv[1], "-h", "--help")) {
        for (const char* paragraph : help_text)
            msg_printf("%s", paragraph);
        return 0;
    }
    if (argc > 1 && is_option(argv[1], "-V", "--version")) {
        msg_printf("solkav %s\n", SOLKAV_VERSION);
        return 0;
    }
    msg_printf(" SOLKAV %s\n\n", version);
    // argc counts the program name: `solkav 1 2` (3) passes and port_argument notes that the 2 is
    // ignored, while `solkav 1 2 3` (4) is refused here.
    if (argc > 3) {
        err_printf("Usage : solkav [com-number] \n");
        return 1;
    }
    // The driver is there when its table has a port 0; only the port
    // chosen is opened (session_open), so a port 0 that another program
    // holds keeps no other port from being used.
    if (!com_installed(port_no)) {
        msg_printf("Not install COM-Driver. \n");
        err_printf("%s\n", com_absent_reason(port_no));
        err_printf("Combios not exit");
        return 1;
    }
    // port_no is written only on success; with no argument it keeps the value tested above. A
    // number out of range does not stop the start: 300, when it is no port's name, keeps its low 8
    // bits and becomes port 44, with a note.
    if (argc > 1 && !port_argument(argc, argv, port_no))
        return 1;
    // Needs the final port_no, and ends the program itself with status 1 if that port is not
    // present. Once it returns, the console is raw and Ctrl-Break ignored.
    session_open();
    // Comes back after F10 or at the end of the keyboard's input, with an open capture already
    // ended; both ways give status 0.
    terminal_loop();
    // Puts back the device mode session_open saved, so it must not run without that call before
    // it.
    session_close();
    return 0;
}
