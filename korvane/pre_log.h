// The one line a fatal start-up error leaves in the default application
// log while logging is not yet set up.

#ifndef KORVANE_KORVANE_PRE_LOG_H_
#define KORVANE_KORVANE_PRE_LOG_H_

#include <string>
#include <string_view>

namespace korvane {

// Where the line goes: the default application log.
inline constexpr std::string_view PRE_INIT_LOG = "/var/log/korvane/app.log";

// Appends "<local time %Y-%m-%d %H:%M:%S>,000 ERROR korvane <msg>\n" to
// `path`, creating its missing parent folders. Best effort: every
// file-system failure is swallowed. Thread-compatible.
void log_pre_init_error(std::string_view msg,
                        const std::string& path = std::string(PRE_INIT_LOG));

}  // namespace korvane

#endif  // KORVANE_KORVANE_PRE_LOG_H_
