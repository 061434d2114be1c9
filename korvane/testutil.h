// Helpers for the tests of the entry program and the end-to-end tests:
// temporary folders, TLS material made on the spot, and child processes
// with captured output.

#ifndef KORVANE_KORVANE_TESTUTIL_H_
#define KORVANE_KORVANE_TESTUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "testing/patience.h"
#include "testing/temp_dir.h"

namespace korvane::testutil {

using testing::eventually;
using testing::kPatience;
using testing::TempDir;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// A new P-256 private key in PEM (PKCS#8); encrypted with `pass_phrase`
// when one is given.
std::string make_key_pem(const std::string& pass_phrase = "");

// A self-signed certificate in PEM for the key in `key_pem` (unencrypted),
// with subject CN `common_name`, valid from now + `not_before` to now +
// `not_after` (seconds, negative for the past).
std::string make_cert_pem(const std::string& key_pem,
                          const std::string& common_name, long not_before,
                          long not_after);

// A child process with its standard output and error captured in files.
class Process {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool close_stdin = false;  // else /dev/null
    std::string cwd;           // empty: the test's own
  };
  // Starts `argv` (argv[0] is the path) with the test's environment
  // changed by `options.env` (nullopt unsets). Fails the test (ADD_FAILURE)
  // and leaves pid() 0 when it cannot start.
  Process(const std::vector<std::string>& argv, Options options);
  Process(const std::vector<std::string>& argv) : Process(argv, Options()) {}
  // Kills a child still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the end; answers the exit status, or the
  // negated signal number, or nullopt when the limit passed first.
  std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
  void signal(int signum) const;
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  TempDir capture_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace korvane::testutil

#endif  // KORVANE_KORVANE_TESTUTIL_H_
