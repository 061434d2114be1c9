// The service logger "korvane", per-thread correlation ids and the audit
// log.
//
// Every module logs through the functions below, one preformatted text per
// call. Each line carries the correlation id of the request served on the
// calling thread ("-" in plain lines and null in json lines outside a
// request). Control characters inside a logged text (C0, DEL, C1, U+2028,
// U+2029) and bytes that are not UTF-8 are escaped ("\n", "\r", "\t",
// "\xHH", "\u2028"), so a value that came from a client can never start a
// line of its own. Backslashes are kept as they are.
//
// Line layouts:
//   plain: 2026-12-14 17:00:00,123 INFO [<id>] <text>
//   json:  {"time":"2026-12-14T17:00:00.123+01:00","level":"info",
//           "correlation_id":"<id>","message":"<text>"}   (one line)
//
// Before setup_logging runs, lines at info and above go to standard error
// in the plain layout. Every line is written with one write(2) on an
// unbuffered descriptor, so it reaches the file at once.
//
// The logger is also registered in spdlog's registry as "korvane"
// (service_logger()); lines logged through it directly get the same
// layout, escaping and correlation id.
//
// Thread safety: everything here is thread-safe; setup_logging and
// reopen_logs may run while other threads write.

#ifndef KORVANE_LOGGER_LOGGER_H_
#define KORVANE_LOGGER_LOGGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace korvane::logger {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kCritical };

// What logging needs of the configuration; the entry program fills it from
// the settings (paths already resolved against LogDir, AppLog split into
// path, level and format).
struct LoggingSettings {
  // trace, debug, info, warn, warning, error, critical in any letter case.
  // An unknown name means warning (the settings default) and is reported
  // by a warning line.
  std::string log_level = "warn";
  // Application log path; empty: standard error. "/dev/stdout" and
  // "/dev/stderr" name the process's own streams (never reopened).
  std::string app_log;
  std::optional<std::string> app_log_level;  // wins over log_level
  // "plain" or "json" (any letter case; unknown: plain with a warning).
  // The audit log uses the same layout.
  std::string app_log_format = "plain";
  // Audit log path; empty: audit records go to the application log as
  // info lines "audit: <fields>", whatever the level.
  std::string audit_log;
};

// Configures the service logger and the audit log, replacing any previous
// setup. Creates missing parent folders; files are opened for appending
// (mode 0640 before umask). Throws std::runtime_error when a log file
// cannot be opened; the previous setup then stays in force.
void setup_logging(const LoggingSettings& settings);

// Reopens every log file at its path (after rotation: lines written before
// go to the renamed file, lines after to a new file at the path). Lines
// written meanwhile by other threads are not lost. Throws
// std::runtime_error when a file cannot be reopened; that file keeps
// writing to its previous descriptor and the others are still reopened.
void reopen_logs();

// The id of the request served on this thread; empty outside a request.
// set_correlation_id(std::nullopt) clears it.
void set_correlation_id(std::optional<std::string> id);
std::string get_correlation_id();

// Writes `text` at `level` when the configured level lets it through.
// Never throws.
void log(Level level, std::string_view text);
// Whether a message at `level` would be written, so that a caller can skip
// making a costly one. Thread-safe.
bool enabled(Level level);
inline void debug(std::string_view text) { log(Level::kDebug, text); }
inline void info(std::string_view text) { log(Level::kInfo, text); }
inline void warning(std::string_view text) { log(Level::kWarning, text); }
inline void error(std::string_view text) { log(Level::kError, text); }

// The spdlog logger "korvane" (also in spdlog's registry). It lives until
// the process ends.
std::shared_ptr<spdlog::logger> service_logger();

// The fields of one audited request, in their order.
struct AuditRecord {
  std::string source;  // client address
  std::string user = "-";
  std::string alias = "-";
  int64_t duration_ms = 0;
  int status = 0;
  std::string app_code;
  std::string correlation_id;
  // Absent (nullopt): none; holding nullopt: the placeholder "-".
  std::optional<std::optional<int64_t>> exit_code;
  std::optional<std::optional<int64_t>> pid;
  std::optional<std::string> container_id;
  std::optional<std::string> image_id;
};

// Writes one audit record as one line, never filtered by level:
//   plain: <time> source=<v> user=<v> ... image_id=<v>   (the eleven fields
//          in order; a value that is empty or holds a blank, quote, "=",
//          backslash or non-ASCII byte is written in double quotes with
//          backslash escapes; an absent value is -)
//   json:  {"time":...,"source":...,...,"image_id":...}  (absent: null;
//          the placeholder "-": "-")
// Throws std::runtime_error when the audit log cannot be written.
void write_audit(const AuditRecord& record);

// Collects lines in memory, for tests. While alive, every line the service
// logger lets through (and every audit line) is also recorded here.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  struct Line {
    Level level;
    std::string text;            // the text as logged (escaped)
    std::string correlation_id;  // id of the thread that logged it
  };
  std::vector<Line> lines() const;
  // Audit lines as written to the audit log, without the line end.
  std::vector<std::string> audit_lines() const;
  // Whether a line text or an audit line contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOGGER_H_
