// One HTTP request as the server hands it to the application: method,
// path, headers, body, the client's address, the path variables of the
// matched route, and a slot for per-request state of the application.
//
// A Request belongs to the thread that serves it; it is not thread-safe.

#ifndef KORVANE_API_HTTP_REQUEST_H_
#define KORVANE_API_HTTP_REQUEST_H_

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/form_parser.h"
#include "api/json_value.h"
#include "core/value.h"

namespace korvane::http {

// Header fields in the order they came. Names compare without regard to
// letter case; values are the bytes as sent, blanks around trimmed except
// the trailing blanks of X-API-Key and Authorization (see RequestParser).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // The first field of that name; nullopt when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent (origin form "/a/b?x=1" or
  // absolute form "http://host/a/b?x=1").
  Request(std::string method, std::string_view target, Headers headers,
          std::string body, std::string peer_address);

  // The method as sent ("GET", "POST", ...); methods are case-sensitive.
  const std::string& method() const { return method_; }
  // The path as sent, percent-escapes kept, as UTF-8 (invalid bytes read
  // as U+FFFD); without the query string. For log lines: routes go by
  // segments().
  const std::string& path() const { return path_; }
  // The path split at each "/" after its leading one, then each segment
  // percent-decoded, as UTF-8: an encoded "/" ("%2F") never separates, so
  // "/v1%2Fx" is the one segment "v1/x". "/" is one empty segment; a path
  // that does not start with "/" ("*") has none.
  const std::vector<std::string>& segments() const { return segments_; }
  // The raw query string after "?", without the "?" (never parameters).
  const std::string& query() const { return query_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return headers_.get(name);
  }
  // The client's address as text (IPv4 dotted, IPv6 compressed, an IPv4
  // peer of a dual-stack socket as IPv4); empty when unknown.
  const std::string& peer_address() const { return peer_address_; }
  // The Content-Type header, "" when absent.
  std::string_view content_type() const;
  // The Content-Length header as declared; nullopt when absent or not a
  // decimal number (a chunked body has none).
  std::optional<uint64_t> content_length() const;
  // The body bytes, whole (chunked bodies de-chunked).
  const std::string& body() const { return body_; }
  // The body once it has been read (the server builds the request from
  // the header first).
  void set_body(std::string body) { body_ = std::move(body); }

  // The body read as JSON whatever the Content-Type, at most
  // kMaxJsonValues values (see parse_json_bounded); no value when it is not
  // well-formed JSON (an empty body included) or holds more values.
  BoundedJson json() const;
  // The form fields of a URL-encoded or multipart/form-data body, by its
  // Content-Type; uploads are skipped and the query string is not read.
  // Refused (see parse_form) for another type, a malformed multipart body
  // or one of more than kMaxFormFields fields.
  FormRead form() const;

  // Whom the request is for, as the application judged it from the
  // header (an authenticated user's id); "" when it did not say. Shared
  // room (body memory) is divided between such users, and between client
  // addresses for requests of no one.
  const std::string& user() const { return user_; }
  void set_user(std::string user) { user_ = std::move(user); }

  // Path variables of the matched route ("alias_name" of
  // "/v1/<alias_name>"); "" when absent.
  std::string_view route_param(std::string_view name) const;
  void set_route_params(std::vector<std::pair<std::string, std::string>> p) {
    route_params_ = std::move(p);
  }

  // Per-request state of the application: the first call creates a T
  // (value-initialized); later calls answer the same object. It lives as
  // long as the request, through the teardown hook. Asking for another
  // type than the first throws std::bad_any_cast.
  template <typename T>
  T& context() {
    if (!context_.has_value()) context_.emplace<T>();
    return std::any_cast<T&>(context_);
  }

 private:
  std::string method_;
  std::string path_;
  std::vector<std::string> segments_;
  std::string query_;
  Headers headers_;
  std::string body_;
  std::string peer_address_;
  std::string user_;
  std::vector<std::pair<std::string, std::string>> route_params_;
  std::any context_;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_REQUEST_H_
