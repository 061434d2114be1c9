/*
 * Builds one HTTP answer so that nothing put into it can break the message framing. Every header
 * value and reason phrase passes through strip_control_characters, and check_name admits only
 * header names that are HTTP tokens and not one of the four fields the server writes itself. Names
 * are compared case-insensitively by same_name, so "X-A" and "x-a" are one field. The constructor
 * sets the content type through set_header, so json() replaces it rather than adding a second
 * field.
 */
#include "api/http_response.h"

#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <stdexcept>

#include "api/json_value.h"

namespace korvane::http {
namespace {

namespace bhttp = boost::beast::http;

bool same_name(std::string_view a, std::string_view b) {
  // The size check comes first because strncasecmp compares only a.size() bytes: without it "Date"
  // would match "Date-X".
  return a.size() == b.size() &&
         ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_token(std::string_view name) {
  // Space, colon, CR and LF are not token characters, so a name can never start a second field.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_server_field(std::string_view name) {
  for (std::string_view own :
       {"Content-Length", "Connection", "Date", "Transfer-Encoding"}) {
    if (same_name(name, own)) return true;
  }
  return false;
}

void check_name(std::string_view name) {
  if (!is_token(name) || is_server_field(name)) {
    // The rejected name is stripped too, so its control characters do not travel on in the
    // exception text.
    throw std::invalid_argument("header name not allowed: " +
                                strip_control_characters(name));
  }
}

}  // namespace

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      // A trailing 0xc2, or one followed by a byte outside 0x80..0x9f, is kept. For "\xc2\x85", i
      // skips past both bytes.
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

Response::Response() { set_content_type(kTextContentType); }

Response Response::text(int status, std::string body) {
  Response r;
  r.set_status(status);
  r.body_ = std::move(body);
  return r;
}

Response Response::json(int status, const Value& value) {
  Response r;
  r.set_status(status);
  r.set_content_type(kJsonContentType);
  r.body_ = to_json(value) + "\n";
  return r;
}

std::string Response::reason() const {
  if (reason_) return *reason_;
  std::string_view standard =
      bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  // A phrase that is empty or begins with '<' counts as none, so 799 gives "UNKNOWN".
  if (standard.empty() || standard.front() == '<') return "UNKNOWN";
  return std::string(standard);
}

void Response::set_status(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("HTTP status out of range: " +
                                std::to_string(status));
  }
  status_ = status;
  // A phrase set for the old code is dropped. A custom phrase for 404 must not follow a change to
  // 500.
  reason_.reset();
}

void Response::set_reason(std::optional<std::string_view> reason) {
  if (reason) {
    reason_ = strip_control_characters(*reason);
  } else {
    reason_.reset();
  }
}

void Response::set_header(std::string_view name, std::string_view value) {
  check_name(name);
  // Removing first leaves exactly one field of that name, placed at the end of the list.
  remove_header(name);
  headers_.emplace_back(std::string(name), strip_control_characters(value));
}

void Response::add_header(std::string_view name, std::string_view value) {
  check_name(name);
  headers_.emplace_back(std::string(name), strip_control_characters(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers_,
                [&](const auto& f) { return same_name(f.first, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

bool Response::allows_body(int status) {
  // Every 1xx code is below 200 and so gets false, as do 204 and 304.
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace korvane::http
