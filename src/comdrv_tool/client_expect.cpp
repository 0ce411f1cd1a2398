// comdrv expect: the patterns go to the session, which looks at what it
// receives and answers with the matched text (which pattern, when there
// are several), the time-out or the port's loss.
#include <unistd.h>

#include "comdrv_tool/client_scripts.h"

int script_expect(const script_plan& plan, const script_connect& connect)
{
    int fd = connect();
    if (fd < 0)
        return 2;
    std::string patterns;
    for (const std::string& p : plan.patterns)
        patterns += (patterns.empty() ? "" : std::string(1, '\0')) + p;
    std::string request =
        "expect " + std::string(plan.backlog ? "1 " : "0 ") + std::to_string(plan.timeout_ms) +
        " " + std::to_string(plan.quiet_ms) + " " + std::to_string(plan.print_group) + " " +
        (plan.through_loss ? "1 " : "0 ") + std::to_string(patterns.size()) + "\n" + patterns;
    int status = script_answer(fd, request, true);
    close(fd);
    return status;
}
