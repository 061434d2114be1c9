#include "api/http_parse.h"

#include <algorithm>
#include <cstdint>

namespace korvane::http {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

void prepare_parser(RequestParser& parser, const ServerLimits& limits) {
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_size));
  parser.body_limit(limits.max_body_size);
}

error_code parse_buffered(RequestParser& parser,
                          boost::beast::flat_buffer& buffer) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

std::size_t read_room(const boost::beast::flat_buffer& buffer,
                      std::size_t chunk) {
  return std::min(buffer.max_size() - buffer.size(), chunk);
}

error_code parse_end(RequestParser& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec;
}

}  // namespace korvane::http
