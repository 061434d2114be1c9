// The one log reopening of the running service: SIGHUP and the operator's
// reopen endpoint both go through it, so that the health record tells the
// outcome of the latest reopening, whichever asked for it.

#ifndef KORVANE_CONFIG_LOG_REOPEN_H_
#define KORVANE_CONFIG_LOG_REOPEN_H_

namespace korvane {

class Config;

// Reopens the log files (logger::reopen_logs) and records the outcome in
// the health record of `config` (record_log_reopen): a failure leaves it
// "Degraded" until a later reopening succeeds, a success clears an
// earlier failure. Rethrows the logger's failure (std::runtime_error
// naming the file) after recording it. Thread-safe.
void reopen_logs_recorded(Config& config);

}  // namespace korvane

#endif  // KORVANE_CONFIG_LOG_REOPEN_H_
