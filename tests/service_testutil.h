// Harness of the end-to-end tests: a folder with settings, auth and alias
// directories for one run of the real `korvane` binary, the process
// itself, and a small HTTP client.

#ifndef KORVANE_TESTS_SERVICE_TESTUTIL_H_
#define KORVANE_TESTS_SERVICE_TESTUTIL_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testutil.h"
#include "testing/free_port.h"

namespace korvane::e2e {

using testutil::kPatience;
using testutil::Process;
using testutil::TempDir;

// Path of the korvane binary under test.
std::string binary();

using testing::free_port;

// The output block of an alias that answers its standard output as text.
inline constexpr char kStdoutOutput[] =
    "  output:\n    single_value:\n      source: \"%stdOut\"\n"
    "      content-type: text/plain\n";

// A process alias; `command` is written as a YAML plain scalar.
std::string process_alias(const std::string& name, const std::string& command);
// A process alias that creates the file `started`, then waits until the
// file `release` exists (a minute at most) and prints "done": a request
// that stays in flight exactly as long as the test needs.
std::string gated_alias(const std::string& name, const std::string& started,
                        const std::string& release);
// A container alias on the local test image.
std::string container_alias(const std::string& name);
// An auth file with one user allowed `aliases` ("[a, b]") under `key`.
std::string user_file(const std::string& name, const std::string& aliases,
                      const std::string& key);

// The settings and folders of one service run. Defaults: 127.0.0.1 on a
// free port, Container false, logs at info level in logs/, the PID file,
// auth/, aliases/ and shared/ inside the folder, watcher off.
class ServiceDir {
 public:
  ServiceDir();

  TempDir dir;
  int port;
  std::map<std::string, std::string> settings;
  // The words that start the program: binary() unless a test runs another
  // copy of it, or runs it through a wrapper.
  std::vector<std::string> command;

  std::string auth_dir() const { return dir.file("auth"); }
  std::string alias_dir() const { return dir.file("aliases"); }
  std::string pid_file() const { return dir.file("korvane.pid"); }
  std::string app_log() const;  // its contents so far

  // A user "ann" (key "key-ann") for the aliases echo and slow, and those
  // two aliases (slow sleeps 3 s).
  void write_standard_files();

  // Writes korvane.conf from `settings` and answers its path.
  std::string write_config() const;
  // {command..., "--config", <written conf>, extra...}.
  std::vector<std::string> argv(
      const std::vector<std::string>& extra = {}) const;
  // Starts the binary; the KORVANE_ settings variables of the test's own
  // environment are removed, `env` is applied on top.
  std::unique_ptr<Process> start(
      const std::vector<std::string>& extra = {},
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
      bool close_stdin = false) const;
  // The same through `wrapper`, a command that ends by running the argv it
  // is given (such as setpriv or a shell that sets a limit first).
  std::unique_ptr<Process> start_wrapped(
      const std::vector<std::string>& wrapper) const;

  std::string url(const std::string& path) const;
};

// Runs to the end (kPatience at most) and answers status, stdout and
// stderr.
struct Finished {
  std::optional<int> status;
  std::string out, err;
};
Finished run_to_end(std::unique_ptr<Process> process);

struct HttpResult {
  long status = 0;  // 0: no answer (connection refused, ...)
  std::string body;
  std::string error;
};

// One request, given up after kPatience. `ca_file` non-empty: HTTPS
// trusting that certificate (the host name is not checked).
HttpResult http(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers = {},
                const std::string& body = "", const std::string& ca_file = "");

// POST /v1/<alias> with a JSON body and key-ann.
HttpResult call_alias(const ServiceDir& service, const std::string& alias,
                      const std::string& json = "{}");

// Waits until the health endpoint answers at all (true) or the process
// ends.
bool wait_until_serving(const ServiceDir& service, Process& process,
                        const std::string& ca_file = "");

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_SERVICE_TESTUTIL_H_
