// Form bodies (application/x-www-form-urlencoded and multipart/form-data)
// and the media type of a Content-Type header.
//
// Field names and values are decoded to UTF-8, invalid sequences replaced
// by U+FFFD. Parts of a multipart body that carry a file name are uploads,
// never fields, and are skipped. A multipart body that does not parse is
// refused with the reason, never read as a form without fields.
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

// A media type (RFC 9110): type and subtype lower-cased, parameters in
// their order, names lower-cased, quoted values unquoted.
struct MediaType {
  std::string type;  // "type/subtype"
  std::vector<std::pair<std::string, std::string>> parameters;

  // The first parameter of that (lower-case) name.
  std::optional<std::string> parameter(std::string_view name) const;
  // How many parameters have that (lower-case) name.
  size_t count(std::string_view name) const;
};

// Reads `type "/" subtype *( OWS ";" OWS [ name "=" value ] )` with tokens
// and quoted strings as RFC 9110 defines them, blanks allowed around the
// whole; nullopt for anything else (no substring is ever taken for the
// type).
std::optional<MediaType> parse_media_type(std::string_view content_type);

// What a form parser read: the fields, or the reason the body is refused
// (a short sentence for the client; no fields then).
struct FormRead {
  FormFields fields;
  std::optional<std::string> error;
};

// Each parser below stops reading and refuses the body as "Too many form
// fields (at most <max_fields>)" as soon as it holds more fields.

// Decodes "a=1&b=x+y&c=%2F": "+" is a blank, "%HH" a byte, a malformed
// escape stays as written; pieces are split at "&" only; a piece without
// "=" is a field with the empty value; empty pieces are skipped. Every
// text is such a body.
FormRead parse_urlencoded(std::string_view body,
                          size_t max_fields = kMaxFormFields);

// Reads the fields of a multipart/form-data body with that boundary. A
// part's "name" comes from its Content-Disposition header; a part with a
// "filename" (even an empty one) is an upload and skipped, as is a part
// without a name. Line breaks may be CR LF or a bare LF. Refused, with
// "Invalid multipart body: " and the reason: a boundary that is not 1 to
// 70 of the characters RFC 2046 allows ("invalid boundary"), no delimiter
// line of that boundary ("boundary not found"), a delimiter followed by
// more than blanks on its line ("malformed delimiter line"), a part whose
// header block does not end ("unterminated part header"), no closing
// delimiter ("no closing delimiter").
FormRead parse_multipart(std::string_view body, std::string_view boundary,
                         size_t max_fields = kMaxFormFields);

// The fields of `body` by the media type of `content_type`: URL-encoded,
// or multipart with exactly one boundary parameter ("Invalid multipart
// body: no boundary" without, "... boundary given twice" with two). Any
// other type, or a text that is no media type, is refused as
// "Unsupported content type".
FormRead parse_form(std::string_view content_type, std::string_view body,
                    size_t max_fields = kMaxFormFields);

// "%HH" decoding (a malformed escape stays as written), with "+" read as a
// blank when `plus_is_space`. The result is raw bytes.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace korvane::http

#endif  // KORVANE_API_FORM_PARSER_H_
