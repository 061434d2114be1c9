// The AppLog setting: "path [level] [format] [level=x] [format=y]", and the
// rule that puts relative log paths under LogDir.
//
// Pure and thread-safe.

#ifndef KORVANE_CONFIG_APP_LOG_H_
#define KORVANE_CONFIG_APP_LOG_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::array<std::string_view, 7> APP_LOG_LEVELS = {
    "trace", "debug", "info", "warn", "warning", "error", "critical"};
inline constexpr std::array<std::string_view, 2> APP_LOG_FORMATS = {"plain",
                                                                    "json"};

struct AppLogSpec {
  std::optional<std::string> path;    // none when the value has no token
  std::optional<std::string> level;   // lower case, a member of the set
  std::optional<std::string> format;  // lower case, a member of the set
  std::vector<std::string> errors;    // "AppLog: ..." texts; empty if valid

  bool operator==(const AppLogSpec&) const = default;
};

// Parses an AppLog value. Never fails: every problem is an error text.
// Level and format may each be set once, by a bare token or a key=value
// token; the first token is the path, taken literally.
AppLogSpec parse_app_log(std::string_view value);

// "/dev/stdout", "/dev/stderr" and absolute paths unchanged; otherwise
// `path` joined to `log_dir` with one "/" (just `path` when `log_dir` is
// empty). Nothing is normalised.
std::string resolve_relative_to_logdir(std::string_view path,
                                       std::string_view log_dir);

// Splits `text` at runs of Unicode white space. With `max_splits` set,
// stops after that many splits; the remainder keeps its inner and trailing
// white space but loses its leading white space.
std::vector<std::string> split_white_space(std::string_view text,
                                           size_t max_splits = SIZE_MAX);

}  // namespace korvane

#endif  // KORVANE_CONFIG_APP_LOG_H_
