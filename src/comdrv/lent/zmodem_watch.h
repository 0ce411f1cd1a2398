// zmodem=auto: the far end's ZMODEM send found in what the driver reads,
// held out of the receive buffer until the program has taken what came
// before it.
#pragma once

#include <cstdint>

// Registers the watch with the driver: until then no send is looked for.
void zmodem_watch_serve();

// zmodem=auto: 1 when the far end began a ZMODEM send on `port` and
// every byte received before it has been taken. Until
// comdrv_zmodem_release, the port is not read.
int comdrv_zmodem_begun(uint16_t port);
// The send's header and what came with it become received bytes, to be
// taken as any others (by rz on the lent line), and the port is read again.
void comdrv_zmodem_release(uint16_t port);
