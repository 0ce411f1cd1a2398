#include <clocale>

#include "platform/dos_console.h"
#include "session/session.h"

int main(int argc, char** argv)
{
    // The locale's character set is the one prompt input is drawn in.
    std::setlocale(LC_CTYPE, "");
    con_init();
    return solkav_main(argc, argv);
}
