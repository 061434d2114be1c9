// Form bodies (application/x-www-form-urlencoded and multipart/form-data)
// and the media-type text of a Content-Type header.
//
// Field names and values are decoded to UTF-8, invalid sequences replaced
// by U+FFFD. Parts of a multipart body that carry a file name are uploads,
// never fields, and are skipped. A malformed multipart body yields no
// fields at all.
//
// Thread-safe: the functions keep no state.

#ifndef KORVANE_API_FORM_PARSER_H_
#define KORVANE_API_FORM_PARSER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

// Form fields in the order they came; a name may occur more than once.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Most fields a form body may hold (each part of a multipart body counts,
// uploads included): an alias takes a handful of named parameters, so this
// is far above any real form and still bounds the work one body costs.
inline constexpr size_t kMaxFormFields = 10'000;

// Longest multipart boundary (RFC 2046 allows 1 to 70 characters); a longer
// one makes the body malformed, which keeps the search for it cheap.
inline constexpr size_t kMaxBoundaryLength = 70;

// A Content-Type text split into its media type (lower-cased, without
// blanks) and its parameters (names lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> parameters;

  // The first parameter of that (lower-case) name.
  std::optional<std::string> parameter(std::string_view name) const;
};
MediaType parse_media_type(std::string_view content_type);

// Each parser below answers nullopt, having stopped reading, as soon as
// the body turns out to hold more than `max_fields` fields.

// Decodes "a=1&b=x+y&c=%2F": "+" is a blank, "%HH" a byte, a malformed
// escape stays as written; pieces are split at "&" only; a piece without
// "=" is a field with the empty value; empty pieces are skipped.
std::optional<FormFields> parse_urlencoded(std::string_view body,
                                           size_t max_fields = kMaxFormFields);

// Reads the fields of a multipart/form-data body with that boundary.
// A part's "name" comes from its Content-Disposition header; a part with a
// "filename" (even an empty one) is an upload and skipped, as is a part
// without a name. Answers an empty list for a malformed body (missing
// boundary line, unterminated part or headers, no closing boundary, a
// boundary longer than kMaxBoundaryLength).
std::optional<FormFields> parse_multipart(std::string_view body,
                                          std::string_view boundary,
                                          size_t max_fields = kMaxFormFields);

// The fields of `body` by its Content-Type: URL-encoded or multipart by
// the media type; every other type (and a multipart type without
// boundary) has no fields.
std::optional<FormFields> parse_form(std::string_view content_type,
                                     std::string_view body,
                                     size_t max_fields = kMaxFormFields);

// "%HH" decoding (a malformed escape stays as written), with "+" read as a
// blank when `plus_is_space`. The result is raw bytes.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace korvane::http

#endif  // KORVANE_API_FORM_PARSER_H_
