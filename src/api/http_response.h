// One HTTP answer: status code, reason phrase, headers and body.
//
// What a handler or hook puts here can never break the framing of the
// answer: control characters are removed from the reason phrase and from
// header values, header names must be tokens, and the server sends no
// body with a 1xx, 204 or 304 status (or to a HEAD request).
//
// Not thread-safe; an answer belongs to the request that makes it.

#ifndef KORVANE_API_HTTP_RESPONSE_H_
#define KORVANE_API_HTTP_RESPONSE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"

namespace korvane::http {

// Content type of text answers.
inline constexpr std::string_view kTextContentType =
    "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

class Response {
 public:
  // 200 with an empty text body.
  Response();

  // A text answer (kTextContentType).
  static Response text(int status, std::string body);
  // A JSON answer (kJsonContentType): to_json(value) and a line end.
  static Response json(int status, const Value& value);

  int status() const { return status_; }
  // The reason phrase sent: the one set, else the standard phrase of the
  // status ("UNKNOWN" for a code without one).
  std::string reason() const;
  // Sets the status code (100..999; std::invalid_argument otherwise) and
  // drops a reason phrase set before.
  void set_status(int status);
  // Sets the reason phrase; control characters (C0, DEL, C1) are removed.
  // nullopt restores the standard phrase.
  void set_reason(std::optional<std::string_view> reason);

  // Header fields; Content-Length, Connection, Date and Transfer-Encoding
  // are the server's own and cannot be set. A name that is not an HTTP
  // token throws std::invalid_argument; control characters are removed
  // from the value. set_header replaces every field of that name.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }
  void set_content_type(std::string_view value) {
    set_header("Content-Type", value);
  }
  std::string_view content_type() const {
    return header("Content-Type").value_or(std::string_view());
  }

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }
  // Moves the body out (the server does so when sending).
  std::string release_body() { return std::move(body_); }

  // Keeps `what` (memory the body draws on, say) as long as the answer:
  // the server keeps the Response until its body has been sent.
  void hold(std::shared_ptr<const void> what) { held_ = std::move(what); }

  // Whether an answer with this status carries a body at all.
  static bool allows_body(int status);

 private:
  int status_ = 200;
  std::optional<std::string> reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<const void> held_;
};

// `text` without control characters: C0 (tab, CR and LF included), DEL
// and the C1 code points written in UTF-8. Other bytes stay as they are.
std::string strip_control_characters(std::string_view text);

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_RESPONSE_H_
