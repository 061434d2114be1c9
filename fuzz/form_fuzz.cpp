// Form bodies: URL-encoded and multipart/form-data, read by the
// Content-Type that comes with them. Input: the Content-Type text up to
// the first newline, then the body. Every field comes out as UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/form_parser.h"
#include "core/unicode.h"

namespace {

// Whatever is read is UTF-8, never more fields than the bound, and a
// refused body gives no fields.
void check_fields(const korvane::http::FormRead& read, size_t max_fields) {
  if (read.error && !read.fields.empty()) std::abort();
  if (read.fields.size() > max_fields) std::abort();
  for (const auto& [name, value] : read.fields) {
    if (!korvane::unicode::is_valid_utf8(name) ||
        !korvane::unicode::is_valid_utf8(value)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string_view content_type = input.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? std::string_view()
                                                        : input.substr(cut + 1);

  // A small bound as well, so that the fuzzer reaches it.
  for (size_t max_fields : {korvane::http::kMaxFormFields, size_t{3}}) {
    check_fields(korvane::http::parse_form(content_type, body, max_fields),
                 max_fields);
    check_fields(korvane::http::parse_urlencoded(body, max_fields), max_fields);
    auto media = korvane::http::parse_media_type(content_type);
    if (auto boundary = media ? media->parameter("boundary") : std::nullopt) {
      check_fields(korvane::http::parse_multipart(body, *boundary, max_fields),
                   max_fields);
    }
  }
  korvane::http::percent_decode(body, true);
  return 0;
}
