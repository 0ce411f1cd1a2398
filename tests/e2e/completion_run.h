// The bash completion as bash runs it: the scripts sourced into a plain
// bash, the function each registers called with the words and completion
// type bash would give it, and what it offers read back.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

// What the function registered for words[0] offers for the last word,
// one candidate a line; with no words, what the scripts registered
// (complete -p). "exit N" is added when bash failed. COMP_TYPE is `type`
// (9 TAB, 63 the list on a second TAB). The bash runs in an environment of
// PATH=`path`, LC_ALL=C and `env` alone; its driver script is written into
// the directory `dir`.
std::string completion_offered(const std::string& dir, const std::vector<std::string>& words,
                               int type, const std::map<std::string, std::string>& env,
                               const std::string& path);

}  // namespace e2e
