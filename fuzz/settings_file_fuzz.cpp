// Settings file lines: every line either sets a typed value or adds one
// error naming its line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::IniResult result = korvane::parse_ini_text("korvane.conf", text);
  for (const std::string& error : result.errors) {
    if (!error.starts_with("korvane.conf:")) std::abort();
  }
  if (result.value_lines.size() != result.values.size()) std::abort();
  return 0;
}
