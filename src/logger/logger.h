// The service logger "korvane", per-thread correlation ids and the audit
// log.
//
// Every module logs through the functions below, one preformatted text per
// call. Each line carries the correlation id of the request served on the
// calling thread. Control characters inside a logged text are escaped, so
// a value that came from a client can never start a line of its own.
//
// Before setup_logging runs, lines go to standard error.
//
// Thread safety: everything here is thread-safe; reopen_logs may run while
// other threads write.

#ifndef KORVANE_LOGGER_LOGGER_H_
#define KORVANE_LOGGER_LOGGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::logger {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kCritical };

// What logging needs of the configuration; the entry program fills it from
// the settings (paths already resolved against LogDir).
struct LoggingSettings {
  std::string log_level = "INFO";  // trace, debug, info, warn(ing), error...
  std::string app_log;             // application log path; empty: stderr
  std::optional<std::string> app_log_level;  // overrides log_level for it
  std::string app_log_format = "plain";      // "plain" or "json"
  std::string audit_log;                     // audit log path; empty: none
};

// Configures the service logger and the audit log. Creates missing parent
// folders. Throws std::runtime_error when a log file cannot be opened.
void setup_logging(const LoggingSettings& settings);

// Reopens every log file (after rotation). Lines written meanwhile by
// other threads are not lost. Throws std::runtime_error on failure.
void reopen_logs();

// The id of the request served on this thread; empty outside a request.
void set_correlation_id(std::optional<std::string> id);
std::string get_correlation_id();

void log(Level level, std::string_view text);
inline void debug(std::string_view text) { log(Level::kDebug, text); }
inline void info(std::string_view text) { log(Level::kInfo, text); }
inline void warning(std::string_view text) { log(Level::kWarning, text); }
inline void error(std::string_view text) { log(Level::kError, text); }

// The fields of one audited request, in their order.
struct AuditRecord {
  std::string source;           // client address
  std::string user = "-";
  std::string alias = "-";
  int64_t duration_ms = 0;
  int status = 0;
  std::string app_code;
  std::string correlation_id;
  std::optional<int64_t> exit_code;
  std::optional<int64_t> pid;
  std::optional<std::string> container_id;
  std::optional<std::string> image_id;
};

// Writes one audit record (one line) to the audit log.
void write_audit(const AuditRecord& record);

// Collects formatted lines in memory, for tests. While alive, every line of
// the service logger (and every audit line) is also recorded here.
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
  std::vector<std::string> audit_lines() const;
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOGGER_H_
