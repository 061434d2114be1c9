// The YAML reader on arbitrary bytes: every input either loads or yields
// an error text, within the reader's bounds on depth, size and merges.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = korvane::parse_yaml(text);
  // A failure always says why.
  if (!value.ok() && value.error().message.empty()) std::abort();
  return 0;
}
