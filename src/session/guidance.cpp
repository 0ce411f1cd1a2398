/*
 * Prints the key help box, each row led by a line feed to start afresh.
 */
#include "device/console.h"
#include "session/session.h"

void show_guidance()
{
    msg_printf("\n\t+-------------< HOME Key Gaidance >------------------+");
    msg_printf("\n\t| F1:UpLoad  F2:DownLoad  F5:DOS command    F10:END |");
    msg_printf("\n\t+----------------------------------------------------+\n\n");
}
