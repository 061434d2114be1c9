// Requests off the wire: Beast's request parser with the server's default
// limits, fed the way a connection reads (pipelined requests share one
// buffer), then each parsed message made into a Request and its body read
// as JSON and as a form.
//
// Input: one byte choosing how many bytes each read delivers (1 to 256),
// then the bytes the client sends.

// Beast as the server builds it (src/api/CMakeLists.txt): Boost 1.81 has a
// wrong assertion in its chunk parser.
#define BOOST_DISABLE_ASSERTS

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/http_request.h"
#include "api/http_server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// A SyncReadStream that hands out the input `chunk` bytes at a time.
class InputStream {
 public:
  InputStream(std::string_view input, size_t chunk)
      : input_(input), chunk_(chunk) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    if (input_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    size_t n = asio::buffer_copy(
        buffers, asio::buffer(input_.data(), std::min(chunk_, input_.size())));
    input_.remove_prefix(n);
    return n;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }

 private:
  std::string_view input_;
  size_t chunk_;
};

// What the application sees of one request.
void use(bhttp::request<bhttp::string_body>& message) {
  korvane::http::Headers headers;
  for (const auto& field : message) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  korvane::http::Request request(std::string(message.method_string()),
                                 message.target(), std::move(headers),
                                 std::move(message.body()), "127.0.0.1");
  request.header("X-API-Key");
  request.header("Authorization");
  request.content_length();
  request.json();
  request.form();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const korvane::http::ServerLimits kLimits;
  // The connection's buffer bound: the header limit and four reads.
  constexpr size_t kReadChunk = 16 * 1024;
  InputStream stream(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
      size_t{data[0]} + 1);
  boost::beast::flat_buffer buffer;
  buffer.max_size(kLimits.max_header_size + 4 * kReadChunk);
  for (int i = 0; i < 8; ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kLimits.max_header_size));
    parser.body_limit(kLimits.max_body_size);
    error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    if (ec) break;
    bhttp::request<bhttp::string_body> message = parser.release();
    const bool keep_alive = message.keep_alive();
    use(message);
    if (!keep_alive) break;
  }
  return 0;
}
