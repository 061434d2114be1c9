// The steps of reading one request off a connection with Beast's parser,
// shared by the server's connections and the request fuzz target: bytes
// are parsed as they arrive, the reader waits only when the parser needs
// more.

#ifndef KORVANE_API_HTTP_PARSE_H_
#define KORVANE_API_HTTP_PARSE_H_

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

#include "api/http_server.h"

namespace korvane::http {

using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the limits and eager parsing on a fresh parser.
void prepare_parser(RequestParser& parser, const ServerLimits& limits);

// Feeds what `buffer` holds to `parser` and consumes what it used. Needing
// more bytes is no error; the caller reads more unless the parser is done.
boost::beast::error_code parse_buffered(RequestParser& parser,
                                        boost::beast::flat_buffer& buffer);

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
