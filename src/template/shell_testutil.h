// Runs rendered shell text through the real /bin/sh, so tests can check what
// a shell makes of it rather than how the text looks.

#ifndef KORVANE_TEMPLATE_SHELL_TESTUTIL_H_
#define KORVANE_TEMPLATE_SHELL_TESTUTIL_H_

#include <string>
#include <utility>
#include <vector>

namespace korvane::tmpl {

// Runs `/bin/sh -c command` with the test's environment and `variables`
// (name, value) on top, and answers its standard output; its standard
// error goes to /dev/null. Records a test failure if the shell cannot
// start.
std::string run_shell(
    const std::string& command,
    const std::vector<std::pair<std::string, std::string>>& variables = {});

// `printf %s {x}` inside `depth` levels of "`printf %s ...`", written
// without escapes: the shell pairs the backquotes up as it meets them.
std::string nested_backquotes(int depth);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_TESTUTIL_H_
