/*
 * Layers the server's request rules on Beast's basic_parser callbacks and adds the helpers that
 * feed a buffer to a parser. put records the bytes in view so that on_field_impl can look back at
 * the raw lines, for folding and for credentials' trailing blanks. After a need_more inside a
 * chunked body, put also runs ChunkLineCheck over the bytes left waiting. Fields are counted,
 * checked and copied into headers_ as they arrive, and on_header_impl judges the Host count and
 * Transfer-Encoding once the whole header is in. prepare_parser comes before parse_buffered, and
 * parse_end is called when the peer ends the stream.
 */
#include "api/http_parse.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdint>
#include <string_view>

namespace korvane::http {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether a Transfer-Encoding list names the chunked coding once and
// nothing else. Empty list elements are allowed by the list syntax.
bool is_only_chunked(std::string_view list) {
  int chunked = 0;
  while (!list.empty()) {
    // When there is no comma, npos is clamped to the list's size, so the element runs to the end;
    // the min on the next line then empties the list instead of stepping past it.
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view element = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
    while (!element.empty() && is_blank(element.front())) {
      element.remove_prefix(1);
    }
    while (!element.empty() && is_blank(element.back())) {
      element.remove_suffix(1);
    }
    if (element.empty()) continue;
    if (!boost::beast::iequals(element, "chunked")) return false;
    ++chunked;
  }
  // "chunked, chunked" counts 2 and an all-blank list counts 0, so both fail; "chunked," passes
  // because the empty element after the comma is skipped.
  return chunked == 1;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Host = uri-host [ ":" port ], where uri-host is a bracketed IP literal or
// a registered name (an IPv4 address is one); an empty value is allowed.
bool is_valid_host(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    // close == 1 is "[]", an empty literal; the port, if any, must begin right after the bracket.
    if (close == std::string_view::npos || close == 1) return false;
    host = value.substr(1, close - 1);
    port = value.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else if (const std::size_t colon = value.find(':');
             colon != std::string_view::npos) {
    // Only the first colon splits, so "a:1:2" leaves ":1:2" as the port, which then fails the
    // digit check.
    host = value.substr(0, colon);
    port = value.substr(colon);
  }
  for (char c : host) {
    // A colon is allowed in the host only inside brackets: "[::1]:80" gives host "::1" and port
    // ":80".
    if (!is_host_char(c) && !(c == ':' && value.front() == '[')) return false;
  }
  if (port.empty()) return true;
  // "host:" leaves an empty port after the colon is dropped, which all_of accepts.
  port.remove_prefix(1);
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "000" is zeros but "" is not, so an empty size before ';' never starts the trailer.
bool is_zeros(std::string_view digits) {
  return !digits.empty() &&
         digits.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

void ChunkLineCheck::restart(std::uint64_t start) {
  // examined_ is left alone: it counts work across all restarts.
  start_ = start;
  pos_ = searched_ = 0;
  started_ = trailer_ = settled_ = false;
}

bool ChunkLineCheck::bare_line_feed(std::uint64_t start,
                                    std::string_view pending) {
  // A new start means the parser has taken bytes, so what was remembered no longer matches the
  // pending bytes.
  if (start != start_) restart(start);
  if (settled_) return false;
  if (!trailer_) {
    // Two bytes tell whether the previous chunk's CR LF comes first.
    if (pending.size() < 2) {
      // With one byte it is not yet known whether "\r\n" leads, but a lone "\n" is a bare LF
      // either way.
      return pending.starts_with("\n");
    }
    if (!started_) {
      pos_ = searched_ = pending.starts_with("\r\n") ? 2 : 0;
      started_ = true;
    }
    const std::size_t end = pending.find_first_of("\r\n", searched_);
    // Only bytes not searched before are counted; npos is clamped to the size.
    examined_ += std::min(end, pending.size()) - searched_;
    if (end == std::string_view::npos) {
      searched_ = pending.size();
      return false;
    }
    if (pending[end] == '\n') return true;
    const std::string_view line = pending.substr(pos_, end - pos_);
    // The size is read before any extension: "1a;x" settles at once, while "0;x" is the last chunk
    // and leads into the trailer.
    if (!is_zeros(line.substr(0, line.find(';')))) {
      settled_ = true;  // a chunk with data: its lines are done
      return false;
    }
    trailer_ = true;
    pos_ = searched_ = end + 2;
  }
  while (true) {
    // Starting past searched_ keeps a re-passed, grown buffer from being searched again.
    const std::size_t from = std::max(pos_, searched_);
    const std::size_t lf = pending.find('\n', from);
    if (lf == std::string_view::npos) {
      if (pending.size() > from) {
        examined_ += pending.size() - from;
        searched_ = pending.size();
      }
      return false;
    }
    examined_ += lf + 1 - from;
    if (pending[lf - 1] != '\r') return true;
    // A line that is only CR LF is the empty line that ends the trailer.
    if (lf == pos_ + 1) {
      settled_ = true;  // the empty line that ends the trailer
      return false;
    }
    pos_ = searched_ = lf + 1;
  }
}

std::size_t RequestParser::put(boost::asio::const_buffer buffer,
                               error_code& ec) {
  // The callbacks run inside the base put and read these pointers; clearing them afterwards makes
  // untrimmed and folded treat later values as out of view.
  input_begin_ = static_cast<const char*>(buffer.data());
  input_end_ = input_begin_ + buffer.size();
  const std::size_t used = basic_parser<true>::put(buffer, ec);
  consumed_ += used;
  // Waiting for more in a chunked body means waiting for a chunk line.
  if (ec == bhttp::error::need_more && is_header_done() && chunked() &&
      chunk_lines_.bare_line_feed(
          consumed_,
          std::string_view(input_begin_ + used, buffer.size() - used))) {
    ec = bhttp::error::bad_chunk;
  }
  input_begin_ = input_end_ = nullptr;
  return used;
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_str,
                                    string_view target, int version,
                                    error_code& ec) {
  message_.target(target);
  if (method != bhttp::verb::unknown) {
    message_.method(method);
  } else {
    // An unknown verb is kept as its text.
    message_.method_string(method_str);
  }
  message_.version(version);
  ec = {};
}

string_view RequestParser::untrimmed(string_view value) const {
  const char* end = value.data() + value.size();
  if (input_begin_ == nullptr || value.data() < input_begin_ ||
      end > input_end_) {
    return value;  // joined from folded lines by the parser
  }
  while (end < input_end_ && is_blank(*end)) ++end;
  return string_view(value.data(),
                     static_cast<std::size_t>(end - value.data()));
}

bool RequestParser::folded(string_view name) const {
  // The parser has the whole header block in view before it reports a
  // field, and its lines end in CR LF; a value holds neither CR nor LF.
  if (input_begin_ == nullptr || name.data() < input_begin_ ||
      name.data() >= input_end_) {
    return true;
  }
  const std::string_view rest(
      name.data(), static_cast<std::size_t>(input_end_ - name.data()));
  const std::size_t cr = rest.find('\r');
  // The byte after the first CR LF starts the next line; a blank there continues the field. A line
  // whose end cannot be seen counts as folded.
  if (cr == std::string_view::npos || cr + 2 >= rest.size()) return true;
  return is_blank(rest[cr + 2]);
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string,
                                  string_view value, error_code& ec) {
  ec = {};
  // Trailer fields end here, so they are neither counted nor kept.
  if (is_header_done()) return;  // a trailer field
  // With a limit of 50, the 51st field fails.
  if (++fields_ > field_limit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (folded(name_string)) {
    ec = bhttp::error::bad_value;
    return;
  }
  if (name == bhttp::field::host) {
    ++host_fields_;
    if (!is_valid_host(value)) {
      ec = bhttp::error::bad_value;
      return;
    }
  }
  if (name == bhttp::field::connection &&
      bhttp::token_list(value).exists("close")) {
    close_requested_ = true;
  }
  if (name == bhttp::field::content_length) has_content_length_ = true;
  if (name == bhttp::field::transfer_encoding) {
    // The trailing comma joins separate fields into one list: "gzip" and "chunked" become
    // "gzip,chunked,", which is_only_chunked rejects.
    transfer_encoding_.append(value.data(), value.size()).push_back(',');
  }
  // The only fields the server itself reads; the rest go to headers_.
  if (name == bhttp::field::connection || name == bhttp::field::expect) {
    message_.insert(name, name_string, value);
  }
  if (name == bhttp::field::authorization ||
      boost::beast::iequals(name_string, "X-API-Key")) {
    value = untrimmed(value);
  }
  headers_.add(std::string(name_string), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  // A version below 11, such as HTTP/1.0, may omit Host; a repeated Host always fails.
  if (host_fields_ > 1 || (host_fields_ == 0 && message_.version() >= 11)) {
    ec = bhttp::error::bad_field;
    return;
  }
  // set replaces every Connection field with this one, so a later close is not lost.
  if (close_requested_) message_.set(bhttp::field::connection, "close");
  if (transfer_encoding_.empty()) return;  // no Transfer-Encoding field
  // The parser's own reading must agree: it frames the body as chunked.
  if (has_content_length_ || message_.version() != 11 ||
      !is_only_chunked(transfer_encoding_) || !chunked()) {
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(
    const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  // Grows up to what is declared, never reserved from it.
  if (length) {
    // With a cap of 1 MiB and a Content-Length of 100, growth stops at 100; a chunked body
    // declares no length, so the cap stays.
    body_cap_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(body_cap_, *length));
  }
}

void RequestParser::append_body(string_view bytes) {
  std::string& text = message_.body();
  const std::size_t need = text.size() + bytes.size();
  if (need > text.capacity()) {
    // From capacity 64, needing 65 with a cap of 1000 reserves 128; a need above the cap is still
    // reserved whole.
    text.reserve(std::max(need, std::min(2 * text.capacity(), body_cap_)));
  }
  text.append(bytes.data(), bytes.size());
}

void RequestParser::cap_body(std::uint64_t limit) {
  body_limit(limit);
  // Clamps a 64-bit limit to size_t where size_t is narrower.
  body_cap_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, static_cast<std::size_t>(-1)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  append_body(body);
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body,
                                              error_code& ec) {
  ec = {};
  append_body(body);
  return body.size();
}

void prepare_parser(RequestParser& parser, const ServerLimits& limits) {
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_size));
  parser.field_limit(limits.max_header_fields);
  parser.cap_body(limits.max_body_size);
}

error_code parse_buffered(RequestParser& parser,
                          boost::beast::flat_buffer& buffer, bool header_only) {
  error_code ec;
  // Not eager, the parser stops after the header (and after each piece).
  parser.eager(!header_only);
  while (buffer.size() > 0 && !parser.is_done() &&
         !(header_only && parser.is_header_done())) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // Every usable byte is taken; the caller reads more.
    if (ec == bhttp::error::need_more) return {};
    // used == 0 with no error would otherwise loop forever.
    if (ec || used == 0) break;
  }
  return ec;
}

std::size_t read_room(const boost::beast::flat_buffer& buffer,
                      std::size_t chunk) {
  return std::min(buffer.max_size() - buffer.size(), chunk);
}

error_code parse_end(RequestParser& parser) {
  // Nothing of a request came, so the close is a clean end rather than a cut message.
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec;
}

}  // namespace korvane::http
