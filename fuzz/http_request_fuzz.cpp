// Requests off the wire: the connection's reading steps (api/http_parse.h)
// with the server's default limits, fed the way a connection reads
// (pipelined requests share one buffer), then each parsed message made into
// a Request and its body read as JSON and as a form.
//
// Input: one byte choosing how many bytes each read delivers (1 to 256),
// then the bytes the client sends.

// Beast as the server builds it (src/api/CMakeLists.txt): Boost 1.81 has a
// wrong assertion in its chunk parser.
#define BOOST_DISABLE_ASSERTS

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/http_parse.h"
#include "api/http_request.h"
#include "api/http_server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// A connection's read size.
constexpr size_t kReadChunk = 16 * 1024;

// The client's bytes, handed out `chunk` at a time.
class InputStream {
 public:
  InputStream(std::string_view input, size_t chunk)
      : input_(input), chunk_(chunk) {}

  // Adds up to `room` bytes to `buffer`; false at the end of the input.
  bool read(boost::beast::flat_buffer& buffer, size_t room) {
    if (input_.empty()) return false;
    const size_t n = std::min({chunk_, room, input_.size()});
    asio::buffer_copy(buffer.prepare(n), asio::buffer(input_.data(), n));
    buffer.commit(n);
    input_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view input_;
  size_t chunk_;
};

// One request the way Connection::read_request reads it.
error_code read_request(InputStream& stream, boost::beast::flat_buffer& buffer,
                        korvane::http::RequestParser& parser) {
  error_code ec = korvane::http::parse_buffered(parser, buffer);
  while (!ec && !parser.is_done()) {
    const size_t room = korvane::http::read_room(buffer, kReadChunk);
    if (room == 0) return bhttp::error::buffer_overflow;
    if (!stream.read(buffer, room)) return korvane::http::parse_end(parser);
    ec = korvane::http::parse_buffered(parser, buffer);
  }
  return ec;
}

// What the application sees of one request.
void use(bhttp::request<bhttp::string_body>& message,
         korvane::http::Headers headers) {
  korvane::http::Request request(std::string(message.method_string()),
                                 message.target(), std::move(headers),
                                 std::move(message.body()), "127.0.0.1");
  request.header("X-API-Key");
  request.header("Authorization");
  request.content_length();
  request.segments();
  request.json();
  request.form();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const korvane::http::ServerLimits kLimits;
  // The connection's buffer bound: the header limit and four reads.
  InputStream stream(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
      size_t{data[0]} + 1);
  boost::beast::flat_buffer buffer;
  buffer.max_size(kLimits.max_header_size + 4 * kReadChunk);
  for (int i = 0; i < 8; ++i) {
    korvane::http::RequestParser parser;
    korvane::http::prepare_parser(parser, kLimits);
    if (buffer.size() == 0 &&
        !stream.read(buffer, korvane::http::read_room(buffer, kReadChunk))) {
      break;
    }
    if (read_request(stream, buffer, parser)) break;
    korvane::http::Headers headers = parser.take_headers();
    bhttp::request<bhttp::string_body> message = parser.release();
    const bool keep_alive = message.keep_alive();
    use(message, std::move(headers));
    if (!keep_alive) break;
  }
  return 0;
}
