// Turns a container command written as one text into its argument list.
//
// Pure; thread-safe.

#ifndef KORVANE_DOCKER_COMMAND_H_
#define KORVANE_DOCKER_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "docker/result.h"

namespace korvane::docker {

// Splits `command` into words with POSIX shell quoting, as docker's own
// clients do: blanks (space, tab, CR, LF) separate words; '...' is literal;
// inside "..." a backslash escapes only '"' and '\'; outside quotes a
// backslash escapes any character; quoted parts join the word they touch,
// and '' alone is an empty word. No expansion of any kind happens.
// Errors (kind kOther): "No closing quotation", "No escaped character".
Result<std::vector<std::string>> split_command(std::string_view command);

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_COMMAND_H_
