// The AppLog setting value, and the path rule applied to what it yields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/app_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::AppLogSpec parsed = korvane::parse_app_log(text);
  if (parsed.path) {
    std::string path =
        korvane::resolve_relative_to_logdir(*parsed.path, "/var/log/korvane");
    if (path.empty()) std::abort();
  }
  korvane::split_white_space(text, 2);
  return 0;
}
