// comdrv expect: the pattern goes to the session, which looks at what it
// receives and answers with the matched text, or the time-out.
#include <unistd.h>

#include "comdrv_tool/control_scripts.h"

int script_expect(const script_plan& plan, const script_connect& connect)
{
    int fd = connect();
    if (fd < 0)
        return 2;
    std::string request = "expect " + std::string(plan.backlog ? "1 " : "0 ") +
                          std::to_string(plan.timeout_ms) + " " +
                          std::to_string(plan.pattern.size()) + "\n" + plan.pattern;
    int status = script_answer(fd, request, true);
    close(fd);
    return status;
}
