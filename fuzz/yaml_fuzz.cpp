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
  std::string error;
  auto value = korvane::parse_yaml(text, &error);
  if (!value && error.empty()) std::abort();  // a failure always says why
  return 0;
}
