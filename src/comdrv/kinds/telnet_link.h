// A telnet client's connection to a server, as both telnet kinds of port
// use it: made and negotiated while the port opens, then data in and out
// through the telnet codec, with what the codec owes the server sent ahead
// of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/kinds/telnet.h"

struct telnet_link {
    int fd = -1;
    telnet_codec telnet;
    std::vector<uint8_t> owed;  // bytes for the server not yet taken by the socket
    net_early early;            // data that came while the port opened
    int ended = 0;              // the errno of an end seen then, for after that data
    net_end_watch end;          // what the connection's end is judged by
};

// Connects to the entry's host and service, taking at most about
// timeout_ms, and makes the codec owe its answers to the socket; the link
// keeps what comes while the port opens, as far as the receive buffer
// takes it. `start` is when the connect began, `watched` until when a
// server that refuses with a line of text is watched for. False with
// `error` set when no connection was made. The link must not move
// afterwards (the codec points into it).
bool telnet_link_connect(telnet_link& l, const port_entry& entry, const open_context& context,
                         int timeout_ms, std::string& error, long long& start, long long& watched);

// Asks for binary mode and suppress go-ahead both ways (each side then
// sends every byte value a character at a time); true once they are
// settled, agreed or refused.
void telnet_link_request_basics(telnet_link& l);
bool telnet_link_basics_settled(const telnet_link& l);

inline bool telnet_settled(telnet_q state)
{
    return state == telnet_q::yes || state == telnet_q::no;
}

// Until `settled(user)` and nothing is owed, or `deadline` (monotonic
// ms); at least until `watched`, for a server that refuses with a line of
// text after the options. Data that comes meanwhile is kept for the first
// reads, as far as the receive buffer takes it: past that the server is not
// read. False with `error` set when the server refused or the wait failed.
bool telnet_link_negotiate(telnet_link& l, long long watched, long long deadline,
                           bool (*settled)(void* user), void* user, std::string& error);

// Hands what is owed to the socket; false when the connection failed.
bool telnet_link_pay(telnet_link& l);

// True while so much is owed to a server that does not read (answers to a
// storm of option requests) that the server is not read until it takes it,
// so it is held back instead.
bool telnet_link_owes_too_much(const telnet_link& l);

// The port's read: the data first kept, then the data the server sends, its
// commands acted on; the connection's end once that data is handed on.
long telnet_link_read(telnet_link& l, uint8_t* buf, size_t n);

// The port's write: reports data bytes taken. A byte goes out whole (0xFF
// doubled, CR with its NUL outside binary mode) or not at all; when the
// socket takes only the first half of one, the byte counts as taken and its
// other half is owed, to go out before anything else.
long telnet_link_write(telnet_link& l, const uint8_t* buf, size_t n);

// The port's holding: owed bytes the socket did not take yet.
int telnet_link_holding(const telnet_link& l);

void telnet_link_close(telnet_link& l);
