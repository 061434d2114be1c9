// Runs rendered shell text through the real /bin/sh, so tests can check what
// a shell makes of it rather than how the text looks.

#ifndef KORVANE_TEMPLATE_SHELL_TESTUTIL_H_
#define KORVANE_TEMPLATE_SHELL_TESTUTIL_H_

#include <string>

namespace korvane::tmpl {

// Runs `/bin/sh -c command` and answers its standard output; its standard
// error goes to /dev/null. Records a test failure if the shell cannot start.
std::string run_shell(const std::string& command);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_TESTUTIL_H_
