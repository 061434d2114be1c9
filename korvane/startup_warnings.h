// Start-up's warnings on the operator's terminal: a misspelt alias key or
// a setting the service works around is written to the application log,
// which the operator starting the service may not be reading; each such
// warning of start-up is also printed to standard error.

#ifndef KORVANE_KORVANE_STARTUP_WARNINGS_H_
#define KORVANE_KORVANE_STARTUP_WARNINGS_H_

#include <ostream>
#include <set>
#include <string>

#include "logger/logger.h"

namespace korvane {

// While alive, collects the warning lines the service logger writes (lines
// the configured level holds back are not seen). Main thread only.
class StartupWarnings {
 public:
  explicit StartupWarnings(std::ostream& err) : err_(err) {}

  // A warning start-up already printed itself: not printed again.
  void mark_printed(const std::string& text) { printed_.insert(text); }

  // Prints each warning collected since the last call as "WARNING: <text>"
  // on `err`, unless `app_log` (the application log's path; empty means
  // standard error) is the same file as standard error: the lines are then
  // on the terminal already. Never throws.
  void echo(const std::string& app_log) noexcept;

 private:
  std::ostream& err_;
  logger::CaptureSink capture_;
  size_t seen_ = 0;
  std::set<std::string> printed_;
};

// Whether the file at `path` is the one standard error writes to (empty
// means standard error itself). False when either cannot be examined.
bool is_standard_error(const std::string& path);

}  // namespace korvane

#endif  // KORVANE_KORVANE_STARTUP_WARNINGS_H_
