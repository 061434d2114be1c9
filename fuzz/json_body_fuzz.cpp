// JSON request bodies into values, and values back into JSON answers.
// Whatever loads serializes to ASCII JSON that loads again and serializes
// to the same text. Strings decoded apart from the library (see
// parse_json_bounded) read exactly as the library reads them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = korvane::http::parse_json(text);
  // Strings read apart from the library (all of them here) read alike.
  const auto apart = korvane::http::parse_json_bounded(text, SIZE_MAX, 1);
  if (apart.value.has_value() != value.has_value()) std::abort();
  if (!value) return 0;
  if (korvane::http::to_json(*apart.value) != korvane::http::to_json(*value)) {
    std::abort();
  }
  const std::string json = korvane::http::to_json(*value);
  for (char c : json) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  auto again = korvane::http::parse_json(json);
  if (!again || korvane::http::to_json(*again) != json) std::abort();
  // A bound reads the same value or stops, never anything else.
  for (size_t max_values : {size_t{1}, size_t{4}, size_t{64}}) {
    const korvane::http::BoundedJson bounded =
        korvane::http::parse_json_bounded(text, max_values);
    if (bounded.too_many_values == bounded.value.has_value()) std::abort();
    if (bounded.value && korvane::http::to_json(*bounded.value) != json) {
      std::abort();
    }
  }
  return 0;
}
