// The steps of reading one request off a connection with Beast's parser,
// shared by the server's connections and the request fuzz target: bytes
// are parsed as they arrive, the reader waits only when the parser needs
// more.

#ifndef KORVANE_API_HTTP_PARSE_H_
#define KORVANE_API_HTTP_PARSE_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/http_request.h"
#include "api/http_server.h"

namespace korvane::http {

// Finds a chunk line ended by a bare LF among the bytes a chunked body's
// parser waits on (from where it waits for a chunk-size line: after the
// CR LF that ends the previous chunk's data, if any). Such a line would
// never be taken, so the body would wait for its time limit. Past the last
// chunk, the trailer's lines are looked at up to its end. Each byte is
// looked at about once however thinly the bytes arrive: what was found
// clean is remembered while the waiting bytes start at the same place.
// Not thread-safe.
class ChunkLineCheck {
 public:
  // `pending`: the bytes waiting, the first of them at offset `start` of
  // the stream; a later call with the same `start` passes them again,
  // grown. True when a bare LF ends one of the chunk lines.
  bool bare_line_feed(std::uint64_t start, std::string_view pending);
  // Bytes looked at so far: the work done, for tests.
  std::uint64_t bytes_examined() const { return examined_; }

 private:
  void restart(std::uint64_t start);

  std::uint64_t start_ = static_cast<std::uint64_t>(-1);
  std::size_t pos_ = 0;       // where the line being looked at begins
  std::size_t searched_ = 0;  // bytes before this hold no end of it
  bool started_ = false;      // pos_ is known
  bool trailer_ = false;      // past the last chunk's line
  bool settled_ = false;      // nothing left to look at from start_
  std::uint64_t examined_ = 0;
};

// Beast's request parser with the framing a server must hold to:
// - A request with Transfer-Encoding is read only when its codings are
//   exactly `chunked` (the one coding this server decodes), it is HTTP/1.1
//   and it has no Content-Length; anything else fails the header with
//   bad_transfer_encoding, since its length cannot be known and a proxy in
//   front may frame it otherwise.
// - Room for a body is never reserved from its declared length: the
//   buffer grows by doubling as bytes come, up to the declared length or
//   the body limit.
// - Trailer fields of a chunked body are dropped: they never join the
//   header fields the application reads.
// - The header fields are kept once, as Headers for the application,
//   where the values of X-API-Key and Authorization keep their trailing
//   blanks (every other value is trimmed on both sides), so credentials
//   are judged on the bytes sent. The message itself carries only the
//   fields the server reads (Connection, Expect).
// - A header of more fields than the field limit fails with header_limit,
//   as one of more bytes than the header limit does.
// - A field folded over lines (obs-fold) fails the header with bad_value:
//   proxies disagree on what it means, and a folded credential or framing
//   field must not be read one way here and another way in front.
// - The header must hold exactly one Host field with a valid value (a host,
//   optionally with ":port"); HTTP/1.0 may omit it, since it predates Host
//   and this server serves no virtual hosts. Anything else fails the header
//   with bad_field (missing or repeated) or bad_value (malformed).
// - `close` in any Connection field ends the connection after the answer:
//   the message then carries the one field "Connection: close", so that its
//   keep_alive() is false (Beast's reads the first Connection field only).
// One parser reads one request; not thread-safe.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  RequestParser() = default;

  // Parses what `buffer` holds (see basic_parser::put); answers the bytes
  // used. Hides the base class's put so that field values can be traced
  // back to the bytes received.
  std::size_t put(boost::asio::const_buffer buffer,
                  boost::beast::error_code& ec);

  // Sets the body limit (see basic_parser::body_limit); a body's buffer
  // grows no further than that.
  void cap_body(std::uint64_t limit);
  // Sets how many fields a request header may have.
  void field_limit(std::size_t limit) { field_limit_ = limit; }

  Message& get() { return message_; }
  Message release() { return std::move(message_); }
  // The header fields in their order, credentials untrimmed (see above).
  Headers take_headers() { return std::move(headers_); }
  // Bytes the chunk-line check has looked at (see ChunkLineCheck).
  std::uint64_t chunk_line_bytes_examined() const {
    return chunk_lines_.bytes_examined();
  }

 private:
  void on_request_impl(boost::beast::http::verb method,
                       boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name,
                     boost::beast::string_view name_string,
                     boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body,
                           boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Appends body bytes, growing the buffer no further than body_cap_.
  void append_body(boost::beast::string_view bytes);
  // A value as received: `value` extended over the blanks that followed
  // it on its line, when it lies in the bytes being parsed.
  boost::beast::string_view untrimmed(boost::beast::string_view value) const;
  // Whether the field whose name starts at `name` goes on over a folded
  // line; true too when its line cannot be seen in the bytes being parsed.
  bool folded(boost::beast::string_view name) const;

  Message message_;
  Headers headers_;
  // The bytes of the put() in progress.
  const char* input_begin_ = nullptr;
  const char* input_end_ = nullptr;
  bool has_content_length_ = false;
  std::size_t body_cap_ = static_cast<std::size_t>(-1);
  // Every Transfer-Encoding value, each followed by a comma: empty exactly
  // when the header has no such field.
  std::string transfer_encoding_;
  int host_fields_ = 0;
  std::size_t fields_ = 0;
  std::size_t field_limit_ = static_cast<std::size_t>(-1);
  bool close_requested_ = false;
  // Bytes of the stream the parser has used, and the chunk-line check
  // over what it waits on.
  std::uint64_t consumed_ = 0;
  ChunkLineCheck chunk_lines_;
};

// Sets the limits and eager parsing on a fresh parser.
void prepare_parser(RequestParser& parser, const ServerLimits& limits);

// Feeds what `buffer` holds to `parser` and consumes what it used. Needing
// more bytes is no error; the caller reads more unless the parser is done.
// `header_only`: stops once the header is complete, taking no byte of the
// body, so that the caller may decide whether to read it at all.
boost::beast::error_code parse_buffered(RequestParser& parser,
                                        boost::beast::flat_buffer& buffer,
                                        bool header_only = false);

// How many bytes the next read may add to `buffer`: at most `chunk`, 0
// when the buffer is full (the request is then refused as too large).
std::size_t read_room(const boost::beast::flat_buffer& buffer,
                      std::size_t chunk);

// The peer ended the stream: completes a message that runs to the end of
// the stream; end_of_stream when nothing of a request came, else the
// parser's error for a message cut short.
boost::beast::error_code parse_end(RequestParser& parser);

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_PARSE_H_
