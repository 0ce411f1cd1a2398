/*
 * Sets up the console, then returns solkav_main's result as exit status.
 */
#include "device/console.h"
#include "session/session.h"

int main(int argc, char** argv)
{
    console_init();
    return solkav_main(argc, argv);
}
