// Exit-code maps written in YAML (a bare status or a mapping of code keys),
// and the status each exit code then resolves to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml.h"
#include "validator/exit_code_map.h"
#include "validator/exit_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = korvane::parse_yaml(text);
  if (!raw.ok()) return 0;
  std::vector<std::string> errors;
  auto parsed = korvane::parse_exit_code_map(raw.value(), "fuzz", &errors);
  if (parsed) parsed->to_value();
  const std::optional<int64_t> codes[] = {std::nullopt, 0,   1,  2,
                                          127,          255, -1, 256};
  for (const auto& code : codes) {
    korvane::ResolvedExitStatus status =
        korvane::resolve_exit_status(parsed, code);
    // Only a plain success leaves the reason to the server.
    if (!status.text && status.status != korvane::kPlainSuccessStatus) {
      std::abort();
    }
    if (status.text && status.text->empty()) std::abort();
  }
  return 0;
}
