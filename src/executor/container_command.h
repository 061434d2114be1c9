// The argument list of a container command.
//
// The command template is split into words by POSIX shell rules first and
// each word is rendered on its own afterwards, so a request value can never
// add, remove or split an argument: a placeholder yields exactly the part
// of the one word it stands in, blanks and quotes in the value included.
// A placeholder holding blanks or quotes of its own (`{replace(x, ' ', '_')}`)
// stays whole inside its word; blocks that are no placeholder (`{print $1}`)
// are split like any other text.
//
// Thread-safe: no shared state.

#ifndef KORVANE_EXECUTOR_CONTAINER_COMMAND_H_
#define KORVANE_EXECUTOR_CONTAINER_COMMAND_H_

#include <string>
#include <vector>

#include "core/result.h"
#include "core/value.h"

namespace korvane {

// The words of `command_template` (see docker/command.h for the quoting
// rules), each rendered with `params` (no shell quoting, no run directory).
// Fails when the template's quotes do not close, when a word does not
// render, or when a rendered word holds a NUL byte.
Result<std::vector<std::string>> render_container_command(
    const std::string& command_template, const ValueMap& params);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_CONTAINER_COMMAND_H_
