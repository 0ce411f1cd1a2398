// comdrv [N] send | expect | watch: a script beside the person in the
// session, through the session's control socket. The arguments are
// checked first (a slip is answered with the usage at once), then the
// session is reached.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "os/stamp_text.h"

struct script_plan {
    std::string verb;
    // send: the text (escapes done), or the file to read ("-": standard input)
    std::string text;
    std::string file;
    bool from_file = false;
    // expect
    std::vector<std::string> patterns;  // escapes done
    long long timeout_ms = 10000;
    long long quiet_ms = 100;
    int print_group = 0;  // 0: the whole match
    bool backlog = false;
    bool through_loss = false;
    // watch
    bool both = false;
    bool hex = false;
    bool stamp = false;
    stamp_form stamp_as = stamp_form::time;  // --stamp=FORM
    bool prefix = false;
    std::vector<std::string> ports;  // named after the verb, as given
    // attach (and watch --backlog, as expect's)
    bool read_only = false;
    bool typed = false;
    long replay = 0;  // lines
};

bool is_script_verb(const std::string& word);

// Reads the words after the port number into `plan`; 0, or the exit
// status of a usage error (said on standard error).
int script_prepare(const std::vector<std::string>& words, script_plan& plan);

// A new connection to the session, or -1 (the reason said already).
using script_connect = std::function<int()>;

// Each runs the request and gives the exit status.
int script_send(const script_plan& plan, const script_connect& connect);
int script_expect(const script_plan& plan, const script_connect& connect);

// A port to watch: its name as the command line gives it (the prefix of
// its lines) and the way to its session.
struct watch_port {
    std::string name;
    script_connect connect;
};
int script_watch(const script_plan& plan, const std::vector<watch_port>& ports);
int script_attach(const script_plan& plan, const script_connect& connect);  // client_attach.cpp

// Sends the request and takes the whole answer (the session closes after
// it), with no bound on the time; its status, or 2 with a line said when
// none came. What follows the status goes to standard output for status
// 0 (with a line end when `line_end`), else to standard error. The
// statuses are 0 to 3.
int script_answer(int fd, const std::string& request, bool line_end);
