/*
 * Routes every line of the spdlog logger "korvane" through one sink. The sink escapes the text,
 * tags it with the calling thread's correlation id, copies it to each live capture sink and writes
 * it to the current application file. Process-wide state is built on first use and holds immutable
 * snapshots behind atomic shared pointers. setup_logging builds a fresh Outputs and stores it
 * whole, so a thread mid-write keeps its old snapshot alive through its own shared_ptr. Setup,
 * reopen and capture registration share one mutex, while writers read the snapshots without it.
 * Audit records skip the level filter and go to the audit file, or to the application file when no
 * audit file is set.
 */
#include "logger/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/mutex.h"
#include "logger/log_file.h"
#include "logger/log_format.h"

namespace korvane::logger {

// Held by shared_ptr both by its CaptureSink and by the capture list, so a writer still holding an
// older list can append after the sink is gone.
struct CaptureSink::Impl {
  mutable Mutex mutex;
  std::vector<Line> lines GUARDED_BY(mutex);
  std::vector<std::string> audit GUARDED_BY(mutex);
};

namespace {

constexpr char kLoggerName[] = "korvane";

// Each thread starts with an empty id, which is also what clearing it stores.
thread_local std::string t_correlation_id;

// Where lines go; replaced whole by setup_logging.
struct Outputs {
  Format format = Format::kPlain;
  std::shared_ptr<LogFile> app;    // never null
  std::shared_ptr<LogFile> audit;  // null: audit lines go to `app`
};

using Captures = std::vector<std::shared_ptr<CaptureSink::Impl>>;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kCritical:
      return spdlog::level::critical;
  }
  // Reached only for a value outside the listed enumerators.
  return spdlog::level::info;
}

// spdlog's critical and any other value, such as off, map to kCritical.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::err:
      return Level::kError;
    default:
      return Level::kCritical;
  }
}

// Process-wide state. Never destroyed: detached threads may log while the
// process exits.
// Every line reads `outputs` and `captures` without a lock: each is an
// atomic snapshot, replaced whole. `logger` is set before any use.
struct State {
  // Writers load() this; setup stores a new pointer and never changes the pointee.
  std::atomic<std::shared_ptr<const Outputs>> outputs;
  // Starts as an empty list, so load() never yields null.
  std::atomic<std::shared_ptr<const Captures>> captures;
  // Serialises setup, reopen and capture changes: a change of `captures`
  // reads and replaces it, which two at once would undo.
  Mutex setup_mutex;
  std::shared_ptr<spdlog::logger> logger;
};

// Declared ahead because RouterSink::log needs it before the definition below.
State& state();

// The one sink of the "korvane" logger: formats each line with the
// calling thread's correlation id and hands it to the current outputs.
class RouterSink final : public spdlog::sinks::sink {
 public:
  // Captures receive the escaped text before the file write, each under its own mutex; the loaded
  // list snapshot keeps every Impl alive for the loop.
  void log(const spdlog::details::log_msg& msg) override {
    const Level level = from_spdlog(msg.level);
    const std::string text =
        escape_text(std::string_view(msg.payload.data(), msg.payload.size()));
    // Escaped too, so an id taken from a client cannot break a line either.
    const std::string correlation_id = escape_text(t_correlation_id);
    State& s = state();
    if (const auto captures = s.captures.load()) {
      for (const auto& capture : *captures) {
        MutexLock lock(capture->mutex);
        capture->lines.push_back({level, text, correlation_id});
      }
    }
    // Loaded once, so format and file come from the same setup even if setup_logging swaps outputs
    // meanwhile.
    const auto outputs = s.outputs.load();
    outputs->app->write_line(
        format_line(outputs->format, msg.time, level, correlation_id, text));
  }
  void flush() override {}  // every line is written unbuffered
  // The layout comes from setup_logging.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The starting setup is plain layout to standard error at info level, with no audit file.
State* make_state() {
  auto* s = new State;
  auto outputs = std::make_shared<Outputs>();
  outputs->app = std::make_shared<LogFile>("/dev/stderr");
  s->outputs.store(std::move(outputs));
  s->captures.store(std::make_shared<const Captures>());
  s->logger = std::make_shared<spdlog::logger>(kLoggerName,
                                               std::make_shared<RouterSink>());
  s->logger->set_level(spdlog::level::info);
  // This component owns the name; an earlier logger of that name yields.
  spdlog::drop(kLoggerName);
  spdlog::register_logger(s->logger);
  return s;
}

State& state() {
  // The function-local static is built once even when threads first log at the same time; it is
  // never deleted, so no destructor runs at exit.
  static State* const s = make_state();
  return *s;
}

// Registers "korvane" as soon as the library loads, for code that looks it
// up in spdlog's registry.
[[maybe_unused]] const bool kRegistered = (state(), true);

// Copy-on-write: copies the current list, adds or removes impl, then publishes the copy; readers
// iterating the old list are undisturbed. Removal drops every entry equal to impl.
void change_captures(const std::shared_ptr<CaptureSink::Impl>& impl, bool add) {
  State& s = state();
  MutexLock lock(s.setup_mutex);
  auto next = std::make_shared<Captures>(*s.captures.load());
  if (add) {
    next->push_back(impl);
  } else {
    next->erase(std::remove(next->begin(), next->end(), impl), next->end());
  }
  s.captures.store(std::move(next));
}

}  // namespace

// Opens the new files before taking the lock, so a throwing LogFile constructor leaves the old
// outputs stored. For example, log_level "info" with app_log_level "error" yields error.
void setup_logging(const LoggingSettings& settings) {
  const std::string level_text =
      settings.app_log_level.value_or(settings.log_level);
  const std::optional<Level> level = parse_level(level_text);
  const std::optional<Format> format = parse_format(settings.app_log_format);

  auto outputs = std::make_shared<Outputs>();
  outputs->format = format.value_or(Format::kPlain);
  outputs->app = std::make_shared<LogFile>(
      settings.app_log.empty() ? "/dev/stderr" : settings.app_log);
  if (!settings.audit_log.empty()) {
    outputs->audit = std::make_shared<LogFile>(settings.audit_log);
  }
  State& s = state();
  {
    MutexLock lock(s.setup_mutex);
    s.outputs.store(std::move(outputs));
    // An unknown level name falls back to warning.
    s.logger->set_level(to_spdlog(level.value_or(Level::kWarning)));
  }
  // Reported only after the new setup is in place, so the warning goes to the new file; being at
  // warning level, it passes the fallback level.
  if (!level) {
    warning("Unknown log level '" + level_text + "', using warning");
  }
  if (!format) {
    warning("Unknown log format '" + settings.app_log_format +
            "', using plain");
  }
}

// Tries every file even when one fails, and rethrows the first failure's text after the loop; a
// null audit (none configured) is skipped.
void reopen_logs() {
  State& s = state();
  // Holding setup_mutex keeps setup_logging from swapping outputs during the reopen.
  MutexLock lock(s.setup_mutex);
  const auto outputs = s.outputs.load();
  std::string failure;
  for (const auto& file : {outputs->app, outputs->audit}) {
    if (!file) continue;
    try {
      file->reopen();
    } catch (const std::runtime_error& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

void set_correlation_id(std::optional<std::string> id) {
  // nullopt becomes the empty string, the same as a never-set id.
  t_correlation_id = std::move(id).value_or(std::string());
}

std::string get_correlation_id() { return t_correlation_id; }

void log(Level level, std::string_view text) {
  // The level check happens inside spdlog's log; any exception from the logger or its sink stops
  // here.
  try {
    state().logger->log(to_spdlog(level),
                        spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // Logging never fails its caller.
  }
}

bool enabled(Level level) {
  return state().logger->should_log(to_spdlog(level));
}

std::shared_ptr<spdlog::logger> service_logger() { return state().logger; }

// Formats the audit line once with the loaded layout; captures get that line even when it is
// instead written to the application file in a prefixed form.
void write_audit(const AuditRecord& record) {
  const TimePoint now = std::chrono::system_clock::now();
  State& s = state();
  const auto outputs = s.outputs.load();
  const std::string line = format_audit(outputs->format, now, record);
  // Only read here; nothing below relies on writes made under setup_mutex.
  const auto captures = s.captures.load();  // keeps the list alive
  for (const auto& capture : *captures) {
    MutexLock lock(capture->mutex);
    capture->audit.push_back(line);
  }
  bool written;
  if (outputs->audit) {
    written = outputs->audit->write_line(line);
  } else {
    written = outputs->app->write_line(format_line(
        outputs->format, now, Level::kInfo, escape_text(t_correlation_id),
        "audit: " + audit_fields(record)));
  }
  // The message names the file that was tried: the audit file if set, otherwise the application
  // file.
  if (!written) {
    throw std::runtime_error(
        "Cannot write audit record to '" +
        (outputs->audit ? outputs->audit : outputs->app)->path() + "'");
  }
}

// Registration makes every later line and audit record reach this sink; the destructor removes it
// again.
CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
  change_captures(impl_, true);
}

CaptureSink::~CaptureSink() { change_captures(impl_, false); }

// Returns a copy taken under the lock, so callers may read it while other threads keep logging.
std::vector<CaptureSink::Line> CaptureSink::lines() const {
  MutexLock lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> CaptureSink::audit_lines() const {
  MutexLock lock(impl_->mutex);
  return impl_->audit;
}

// Searches the escaped line texts (not the formatted file lines), then the audit lines.
bool CaptureSink::contains(std::string_view fragment) const {
  MutexLock lock(impl_->mutex);
  for (const Line& line : impl_->lines) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  for (const std::string& line : impl_->audit) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  MutexLock lock(impl_->mutex);
  impl_->lines.clear();
  impl_->audit.clear();
}

}  // namespace korvane::logger
