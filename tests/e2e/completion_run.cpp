#include "e2e/completion_run.h"

#include <filesystem>
#include <fstream>

#include "e2e/steps.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(__FILE__).parent_path().parent_path().parent_path();

// Sources both scripts, then calls the function registered for WORDS[0]
// as bash does: COMP_WORDS, COMP_CWORD (the last word) and COMP_TYPE set,
// and the command, the word and the word before it as arguments.
const char* const driver = R"(
source "$SCRIPTS/solkav" && source "$SCRIPTS/comdrv" || exit 3
if [ $# = 0 ]; then complete -p solkav comdrv; exit; fi
name=${1##*/}
registered=$(complete -p "$name") || exit 4
function=${registered##*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

}  // namespace

std::string completion_offered(const std::string& dir, const std::vector<std::string>& words,
                               int type, const std::map<std::string, std::string>& env,
                               const std::string& path)
{
    fs::path script = fs::path(dir) / "driver.sh";
    std::ofstream(script) << driver;

    std::string line = "env -i PATH=" + path + " LC_ALL=C";
    for (const auto& [name, value] : env)
        line += " " + name + "='" + value + "'";
    line += " SCRIPTS='" + (source_root / "completion").string() +
            "' COMP_TYPE=" + std::to_string(type) + " timeout 20 bash --norc --noprofile '" +
            script.string() + "'";
    for (const std::string& w : words)
        line += " '" + w + "'";
    line += " 2>&1";

    std::string out;
    if (int status = command_output(line, out); status != 0)
        out += "exit " + std::to_string(status) + "\n";
    return out;
}

}  // namespace e2e
