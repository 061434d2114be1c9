// Form bodies: URL-encoded and multipart/form-data, read by the
// Content-Type that comes with them. Input: the Content-Type text up to
// the first newline, then the body. Every field comes out as UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/form_parser.h"
#include "core/unicode.h"

namespace {

void check_fields(const korvane::http::FormFields& fields) {
  for (const auto& [name, value] : fields) {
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

  check_fields(korvane::http::parse_form(content_type, body));
  check_fields(korvane::http::parse_urlencoded(body));
  auto media = korvane::http::parse_media_type(content_type);
  if (auto boundary = media.parameter("boundary")) {
    check_fields(korvane::http::parse_multipart(body, *boundary));
  }
  korvane::http::percent_decode(body, true);
  return 0;
}
