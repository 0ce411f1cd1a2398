// The program's fixed screen texts, spelled out once for every test.
//
// texts:: holds them as the program's messages say them, which is what the
// unit tests' fake console and a screen on a pipe get. tty_texts:: holds
// them as the end-to-end tests see them on the console's pseudo-terminal,
// where each line feed of a message arrives as CR LF (the echo of typed
// keys is not a message: its LF stays an LF).
#pragma once

#include <string>
#include <string_view>

namespace texts {

// Start-up: the banner on the screen; the usage and the missing driver's
// last words on standard error, as they are (no terminal turns them).
inline const std::string banner = " SOLKAV Nov.1991 Ver 1.0\n\n";
inline const std::string usage = "Usage : solkav [com-number] \n";
inline const std::string not_installed = "Not install COM-Driver. \n";
inline const std::string no_combios = "Combios not exit";

// The terminal loop's start and the key guidance box (Home shows it again).
inline const std::string mode_start = "\n\t      <<** Terminal mode Start **>>";
inline const std::string guidance_keys = "F1:UpLoad  F2:DownLoad  F5:DOS command    F10:END";
inline const std::string guidance_end =
    "\t+----------------------------------------------------+\n\n";
inline const std::string guidance = "\n\t+-------------< HOME Key Gaidance >------------------+"
                                    "\n\t| " +
                                    guidance_keys + " |\n" + guidance_end;

// The prompt line blanked again: CR, as many spaces as the prompt clears, CR.
inline std::string blanking(int spaces)
{
    return "\r" + std::string(static_cast<size_t>(spaces), ' ') + "\r";
}

// F1: the upload.
inline const std::string upload_prompt = "\r Up-load File : ";
inline const std::string upload_blank = blanking(23);
inline const std::string not_found = "\nfile not found.\n";

// F2: the capture file.
inline const std::string capture_prompt = "\nWrite file-name: ";
inline const std::string capture_blank = blanking(37);
inline const std::string exist_question = "\nThis file exist. <A>ppend,<W>rite,<C>ancel ? ";
inline std::string closed(const std::string& name)
{
    return "\nClosed (File Name : " + name + ")\n";
}
inline std::string open_error(const std::string& name)
{
    return "\r File Open Error (" + name + ")\n";
}
inline std::string write_error(const std::string& name)
{
    return "\r File Write Error (" + name + ")\n";
}

// F1 and F2: a name typed that is not used, and why.
inline std::string name_not_used(const std::string& why)
{
    return "\r File name not used: " + why + "\n";
}

// F5: the shell command and the messages framing it.
inline const std::string dos_prompt = "\nDOS command : ";
inline const std::string dos_blank = blanking(54);
inline const std::string dos_execute = "\n===< Dos execute here >===\n";
inline const std::string dos_return = "\n++< Return to Terminal >++\n";
inline const std::string command_stopped =
    "\nThe command stopped; it was ended, as nothing here could continue it.\n";
inline std::string not_run(const std::string& why)
{
    return "not run: " + why + "\n";
}

// zmodem=auto without rz to start.
inline const std::string no_rz =
    "\nZMODEM send not received: no rz on PATH (lrzsz is not installed)\n";

}  // namespace texts

namespace tty_texts {

// What the console's pseudo-terminal shows of the message `text`: each LF
// as CR LF.
inline std::string on_tty(std::string_view text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\n')
            shown += '\r';
        shown += c;
    }
    return shown;
}

inline const std::string banner = on_tty(texts::banner);
inline const std::string not_installed = on_tty(texts::not_installed);
inline const std::string mode_start = on_tty(texts::mode_start);
inline const std::string guidance = on_tty(texts::guidance);
inline const std::string guidance_end = on_tty(texts::guidance_end);
inline const std::string upload_prompt = on_tty(texts::upload_prompt);
inline const std::string not_found = on_tty(texts::not_found);
inline const std::string capture_prompt = on_tty(texts::capture_prompt);
inline const std::string exist_question = on_tty(texts::exist_question);
inline const std::string dos_prompt = on_tty(texts::dos_prompt);
inline const std::string dos_execute = on_tty(texts::dos_execute);
inline const std::string dos_return = on_tty(texts::dos_return);
inline const std::string command_stopped = on_tty(texts::command_stopped);
inline const std::string no_rz = on_tty(texts::no_rz);
inline std::string closed(const std::string& name)
{
    return on_tty(texts::closed(name));
}
inline std::string write_error(const std::string& name)
{
    return on_tty(texts::write_error(name));
}
inline std::string name_not_used(const std::string& why)
{
    return on_tty(texts::name_not_used(why));
}
inline std::string not_run(const std::string& why)
{
    return on_tty(texts::not_run(why));
}

}  // namespace tty_texts
