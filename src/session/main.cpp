#include "platform/dos_console.h"
#include "session/session.h"

int main(int argc, char** argv)
{
    con_init();
    return solkav_main(argc, argv);
}
