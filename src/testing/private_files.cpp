// Compiled into every test program: the files and folders tests make for
// the service must be ones it trusts (no group or other write), whatever
// the umask of the shell that runs the tests (a checkout's 0002, say).

#include <sys/stat.h>

namespace {

const mode_t kUmaskBefore = [] {
  const mode_t before = ::umask(022);
  ::umask(before | 022);
  return before;
}();

}  // namespace
