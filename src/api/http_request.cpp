/*
 * Builds a Request from the method, target, header fields, body and peer address, and derives the
 * path, the decoded path segments and the query from the target while constructing it. Headers
 * keep fields in arrival order; a lookup scans them linearly, ignores letter case and returns the
 * first match. The body readers pass the stored body to the JSON and form parsers with fixed
 * limits, and route parameters are found by exact name.
 */
#include "api/http_request.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

#include "api/json_value.h"
#include "core/unicode.h"

namespace korvane::http {
namespace {

// Sizes are compared first so that strncasecmp covers both whole names: "Host" matches "host" but
// not "Hostname".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path part of a request target, absolute form included.
std::string_view target_path(std::string_view target) {
  size_t end = target.find_first_of("?#");
  std::string_view path = target.substr(0, end);
  if (!path.empty() && path[0] != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

// Splits first, decodes then: an escape never makes a separator.
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  // A target such as "*" yields no segments.
  if (path.empty() || path[0] != '/') return out;
  for (std::size_t start = 1;;) {
    // A trailing or doubled slash gives an empty segment: "/v1//x/" yields v1, "", x, "".
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(unicode::sanitize_utf8(
        percent_decode(path.substr(start, end - start), false)));
    if (end == path.size()) return out;
    start = end + 1;
  }
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (same_name(f.first, name)) return f.second;
  }
  return std::nullopt;
}

Request::Request(std::string method, std::string_view target, Headers headers,
                 std::string body, std::string peer_address)
    : method_(std::move(method)),
      path_(unicode::sanitize_utf8(target_path(target))),
      segments_(decoded_segments(target_path(target))),
      headers_(std::move(headers)),
      body_(std::move(body)),
      peer_address_(std::move(peer_address)) {
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    // The query runs from after '?' up to any '#', so the fragment is never part of it.
    query_ = std::string(rest.substr(0, rest.find('#')));
  }
}

std::string_view Request::content_type() const {
  return headers_.get("Content-Type").value_or(std::string_view());
}

std::optional<uint64_t> Request::content_length() const {
  std::optional<std::string_view> text = headers_.get("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] =
      std::from_chars(text->data(), text->data() + text->size(), n);
  // A partial parse such as "12x" or an overflowing number counts as absent, not as a number.
  if (ec != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return n;
}

BoundedJson Request::json() const {
  return parse_json_bounded(body_, kMaxJsonValues);
}

FormRead Request::form() const {
  return parse_form(content_type(), body_, kMaxFormFields);
}

std::string_view Request::route_param(std::string_view name) const {
  for (const auto& [key, value] : route_params_) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace korvane::http
