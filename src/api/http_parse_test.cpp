/*
 * Drives the request parser the way a connection would: raw request text is copied into a flat
 * buffer, all at once or a few bytes per read, and passed through prepare_parser and
 * parse_buffered. The test then checks the error code, whether the message finished, the header
 * fields taken out and the bytes left over. The parse helper runs that loop for most tests; the
 * trailer-cost and body-memory tests run it inline so they can read parser counters or stop after
 * the header. Most cases run at several step sizes, so each rule must hold wherever the reads
 * split the bytes.
 */
#include "api/http_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Parses `text` fed `step` bytes at a time, as a connection reads it;
// what stays unread is left in `rest`.
struct Parsed {
  // The first error parse_buffered reported; the feeding loop stops on it, so later bytes are
  // never parsed.
  error_code ec;
  // Set only when the parser finished the whole message; message and headers are filled in only
  // then and stay empty otherwise.
  bool done = false;
  RequestParser::Message message;
  Headers headers;
  // Whatever follows the consumed bytes; for a finished request this should be exactly the next
  // request, byte for byte.
  std::string rest;
};

// A step of 0 feeds the whole text in one read; otherwise each read is the step capped by what is
// left, so step 7 over 20 bytes feeds 7, 7, then 6.
Parsed parse(const std::string& text, std::size_t step = 0) {
  RequestParser parser;
  // The default ServerLimits are applied before the first parse_buffered, and every test here
  // relies on those defaults.
  prepare_parser(parser, ServerLimits{});
  boost::beast::flat_buffer buffer;
  Parsed out;
  std::size_t fed = 0;
  do {
    const std::size_t n =
        step == 0 ? text.size() : std::min(step, text.size() - fed);
    boost::asio::buffer_copy(buffer.prepare(n),
                             boost::asio::buffer(text.data() + fed, n));
    buffer.commit(n);
    fed += n;
    // Each call consumes what it can from the front of buffer; unconsumed bytes stay there and the
    // next piece is appended after them.
    out.ec = parse_buffered(parser, buffer);
  } while (!out.ec && !parser.is_done() && fed < text.size());
  out.done = parser.is_done();
  if (out.done) {
    // Headers are taken out of the parser before release hands over the message.
    out.headers = parser.take_headers();
    out.message = parser.release();
  }
  // rest is built from the bytes still buffered and then the text never fed, so together they are
  // everything after what the parser consumed.
  out.rest.assign(static_cast<const char*>(buffer.data().data()),
                  buffer.size());
  out.rest += text.substr(fed);
  return out;
}

// A complete request used as the bytes that follow a first one: it must either survive whole in
// rest or never be parsed as a request.
const std::string kNext = "GET /v1/next HTTP/1.1\r\nHost: x\r\n\r\n";

// A request body that holds a whole second request.
std::string with_encoding(const std::string& field_lines) {
  // field_lines are the only framing fields, so after the blank line kNext sits where a body would
  // be; a parser that misjudged the length could take it as a second request.
  return "POST /v1/echo HTTP/1.1\r\nHost: x\r\n" + field_lines + "\r\n" + kNext;
}

struct FramingCase {
  const char* name;
  std::string field_lines;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Whatever coding is named, a length that cannot be told is refused at
// the header: the bytes after it are never read as a request.
TEST_P(FramingTest, UnreadableLengthIsRefused) {
  // Whole-text and byte-by-byte feeding must both end in the same refusal, so the rule cannot
  // depend on where a read ends.
  for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    Parsed p = parse(with_encoding(GetParam().field_lines), step);
    // Refused by the framing rule or Beast's own check; either is a 400.
    EXPECT_TRUE(p.ec == bhttp::error::bad_transfer_encoding ||
                p.ec == bhttp::error::bad_content_length)
        << GetParam().name << " step " << step << ": " << p.ec.message();
  }
}

// Every row is refused: a coding other than a lone chunked, chunked listed twice or not last,
// chunked with a parameter, an empty value, or chunked together with Content-Length in either
// order.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(
        FramingCase{"gzip", "Transfer-Encoding: gzip\r\n"},
        FramingCase{"compress", "Transfer-Encoding: compress\r\n"},
        FramingCase{"identity", "Transfer-Encoding: identity\r\n"},
        FramingCase{"xchunked", "Transfer-Encoding: xchunked\r\n"},
        FramingCase{"chunked then identity",
                    "Transfer-Encoding: chunked, identity\r\n"},
        FramingCase{"gzip then chunked",
                    "Transfer-Encoding: gzip, chunked\r\n"},
        FramingCase{"chunked twice", "Transfer-Encoding: chunked, chunked\r\n"},
        FramingCase{"two fields",
                    "Transfer-Encoding: gzip\r\n"
                    "Transfer-Encoding: chunked\r\n"},
        FramingCase{"chunked with a parameter",
                    "Transfer-Encoding: chunked;q=1\r\n"},
        FramingCase{"empty", "Transfer-Encoding: \r\n"},
        FramingCase{"with Content-Length",
                    "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
        FramingCase{"after Content-Length",
                    "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
        FramingCase{"gzip with Content-Length",
                    "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_': "chunked then identity" yields chunked_then_identity.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(Framing, ChunkedInAnyCaseAndBlanksIsRead) {
  // The coding name is matched without regard to case and trailing blanks are ignored; each body
  // is one three-byte chunk followed by the zero-size last chunk.
  for (const std::string te : {"chunked", "Chunked", "chunked  "}) {
    Parsed p =
        parse("POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te +
              "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kNext);
    ASSERT_FALSE(p.ec) << te << ": " << p.ec.message();
    ASSERT_TRUE(p.done) << te;
    EXPECT_EQ(p.message.body(), "abc");
    // rest equal to kNext shows the parser stopped exactly at the end of the chunked body and did
    // not read into the next request.
    EXPECT_EQ(p.rest, kNext);
  }
}

TEST(Framing, HttpOneZeroWithTransferEncodingIsRefused) {
  Parsed p =
      parse("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  // HTTP/1.0 gets bad_transfer_encoding even when the coding is chunked.
  EXPECT_EQ(p.ec, bhttp::error::bad_transfer_encoding);
}

// Trailer fields never join the header fields, whatever their name.
TEST(Framing, TrailerFieldsAreDropped) {
  // Steps 0, 1 and 7 split the trailer lines at different points, including mid-name and
  // mid-value.
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    Parsed p = parse(
        "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "\r\n2\r\n{}\r\n0\r\nX-API-Key: key-ann\r\n"
        "Authorization: Bearer t\r\nX-Other: 1\r\n\r\n",
        step);
    ASSERT_FALSE(p.ec) << p.ec.message();
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.message.body(), "{}");
    // The trailer carries credential names; none of them reaches the message or Headers, so a
    // trailer cannot supply a key the header lacked.
    EXPECT_EQ(p.message.count("X-API-Key"), 0u) << step;
    EXPECT_EQ(p.message.count("Authorization"), 0u) << step;
    EXPECT_EQ(p.message.count("X-Other"), 0u) << step;
    // Only the two fields of the header proper reach Headers.
    EXPECT_EQ(p.headers.fields().size(), 2u) << step;  // Host, TE
    EXPECT_EQ(p.headers.get("X-API-Key"), std::nullopt);
  }
}

// A chunk line ended by a bare LF is refused as soon as it is seen, fed
// whole or byte by byte, rather than waited on; LF inside chunk data is
// data.
TEST(Framing, ChunkLinesEndedByBareLineFeedsAreRefused) {
  const std::string head =
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    bool refused;
  };
  // Each refused body ends one line with a bare LF: a chunk-size line, with or without an
  // extension, the line after chunk data, the last-chunk line, the final blank line or a trailer
  // line. The two accepted bodies put the LF only inside the three data bytes "a\nb".
  const Case cases[] = {
      {"3\nabc\n0\n\n", true},
      {"3\n", true},
      {"3;x=1\nabc\r\n0\r\n\r\n", true},
      {"3\r\nabc\r\n2\n", true},
      {"3\r\nabc\n0\r\n\r\n", true},
      {"0\n\n", true},
      {"0\r\n\n", true},
      {"0\r\nX-A: 1\n\r\n", true},
      {"00;e=1\r\nX-A: 1\r\nX-B: 2\n", true},
      {"3\r\na\nb\r\n0\r\n\r\n", false},
      {"3\r\na\nb\r\n0\r\nX-A: 1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    // "3\n" has nothing after the LF, so the refusal has to come from the LF itself and not from
    // waiting for a CR that never arrives; steps 0 to 3 move the LF to different offsets within a
    // read.
    for (std::size_t step : {0, 1, 2, 3}) {
      SCOPED_TRACE(c.body + " step " + std::to_string(step));
      Parsed p = parse(head + c.body, step);
      if (c.refused) {
        // Beast's own check may see it first, as a malformed extension.
        EXPECT_TRUE(p.ec == bhttp::error::bad_chunk ||
                    p.ec == bhttp::error::bad_chunk_extension)
            << p.ec.message();
        // A refused chunk never yields a finished message.
        EXPECT_FALSE(p.done);
      } else {
        EXPECT_FALSE(p.ec) << p.ec.message();
        EXPECT_TRUE(p.done);
        EXPECT_EQ(p.message.body(), "a\nb");
      }
    }
  }
  // The next request's own lines are not the trailer's.
  Parsed p = parse(head + "0\r\n\r\nGET / HTTP/1.1\nHost: x\n\n");
  EXPECT_FALSE(p.ec) << p.ec.message();
  EXPECT_TRUE(p.done);
}

// A long trailer arriving a few bytes at a time is looked at about once,
// not again at every read: the work grows with its length, not its square.
TEST(Framing, TrailerArrivingThinlyIsScannedOnce) {
  // One trailer of many short lines just over 90 KiB, and one trailer that is a single line of the
  // same size.
  std::string trailer;
  while (trailer.size() < 90 * 1024) trailer += "X-Field: some value here\r\n";
  const std::string long_line =
      "X-Long: " + std::string(90 * 1024, 'v') + "\r\n";
  for (const std::string& fields : {trailer, long_line}) {
    const std::string text =
        "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "\r\n2\r\n{}\r\n0\r\n" +
        fields + "\r\n";
    RequestParser parser;
    prepare_parser(parser, ServerLimits{});
    boost::beast::flat_buffer buffer;
    error_code ec;
    // Eight bytes per read: a scan that restarted at the start of the trailer on every read would
    // touch about N squared over 16 bytes, over 500 million for N near 92,000, against the bound
    // of twice the text checked below.
    for (std::size_t fed = 0; fed < text.size() && !ec && !parser.is_done();
         fed += 8) {
      const std::size_t n = std::min<std::size_t>(8, text.size() - fed);
      boost::asio::buffer_copy(buffer.prepare(n),
                               boost::asio::buffer(text.data() + fed, n));
      buffer.commit(n);
      ec = parse_buffered(parser, buffer);
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body(), "{}");
    // The upper bound holds the work linear in the input; the lower bound of half the fields' size
    // shows the trailer bytes were looked at at all.
    EXPECT_LE(parser.chunk_line_bytes_examined(), 2 * text.size());
    EXPECT_GE(parser.chunk_line_bytes_examined(), fields.size() / 2);
  }
}

// The field limit counts every header field, Host included; the fields
// are handed over once, and the message keeps only those the server reads.
TEST(Framing, FieldCountIsBounded) {
  // request(n) builds Host plus n - 1 X-F fields, so request(limit) has exactly limit fields and
  // request(limit + 1) one too many.
  const std::size_t limit = ServerLimits{}.max_header_fields;
  auto request = [](std::size_t fields) {
    std::string text = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 1; i < fields; ++i) {
      text += "X-F" + std::to_string(i) + ": v\r\n";
    }
    return text + "\r\n";
  };
  for (std::size_t step : {std::size_t{0}, std::size_t{5}}) {
    Parsed at = parse(request(limit), step);
    ASSERT_FALSE(at.ec) << at.ec.message();
    ASSERT_TRUE(at.done);
    EXPECT_EQ(at.headers.fields().size(), limit);
    // The message keeps none of the X-F fields even though Headers holds every one of them.
    EXPECT_EQ(std::distance(at.message.begin(), at.message.end()), 0);
    // One field over the limit gives header_limit at both step sizes.
    EXPECT_EQ(parse(request(limit + 1), step).ec, bhttp::error::header_limit);
  }
  Parsed kept =
      parse("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-A: 1\r\n\r\n");
  ASSERT_TRUE(kept.done);
  // Connection: close still sets the message's keep_alive, while X-A, which the server does not
  // read, is found only in Headers.
  EXPECT_FALSE(kept.message.keep_alive());
  EXPECT_EQ(kept.message.count("X-A"), 0u);
  EXPECT_EQ(kept.headers.get("X-A"), "1");
}

struct ValueCase {
  const char* line;  // one field line, without CR LF
  const char* name;
  std::string value;
};

class FieldValueTest : public ::testing::TestWithParam<ValueCase> {};

// Credentials keep their trailing blanks; leading blanks, and the blanks
// of every other field, are trimmed.
TEST_P(FieldValueTest, ValueAsJudged) {
  const ValueCase& c = GetParam();
  for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    Parsed p = parse(
        std::string("GET / HTTP/1.1\r\n") + c.line + "\r\nHost: x\r\n\r\n",
        step);
    ASSERT_FALSE(p.ec) << c.line << ": " << p.ec.message();
    ASSERT_TRUE(p.done);
    // Lookup ignores case, so the lowercase x-api-key line is found under X-API-Key.
    EXPECT_EQ(p.headers.get(c.name), c.value) << c.line << " step " << step;
    // Host comes last because the tested line was sent before it, which shows fields are kept in
    // arrival order.
    EXPECT_EQ(p.headers.fields().back().first, "Host");
  }
}

// Leading blanks go from every value; X-API-Key and Authorization keep trailing spaces and tabs,
// X-Other loses them, and a key of only blanks becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldValueTest,
    ::testing::Values(
        ValueCase{"X-API-Key: key  ", "X-API-Key", "key  "},
        ValueCase{"x-api-key:\tkey\t", "X-API-Key", "key\t"},
        ValueCase{"X-API-Key:   key", "X-API-Key", "key"},
        ValueCase{"X-API-Key: a b ", "X-API-Key", "a b "},
        ValueCase{"X-API-Key:    ", "X-API-Key", ""},
        ValueCase{"Authorization: Bearer  ", "Authorization", "Bearer  "},
        ValueCase{"Authorization: Bearer ", "Authorization", "Bearer "},
        ValueCase{"Authorization: Bearer t ", "Authorization", "Bearer t "},
        ValueCase{"X-Other: v  ", "X-Other", "v"}));

struct HeaderCase {
  const char* name;
  std::string header;  // request line and fields, without the blank line
  bool accepted;
  // Checked only for accepted rows.
  bool keep_alive = false;  // when accepted
};

class HeaderRuleTest : public ::testing::TestWithParam<HeaderCase> {};

// Folded lines, Host and Connection, judged the same however the bytes
// arrive; a refusal comes before any body is read.
TEST_P(HeaderRuleTest, AcceptedOrRefusedAtTheHeader) {
  const HeaderCase& c = GetParam();
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
    // kNext follows the blank line, so an accepted header must leave it untouched as rest.
    Parsed p = parse(c.header + "\r\n" + kNext, step);
    if (!c.accepted) {
      // A refusal is reported as bad_value or bad_field, before any of kNext is read.
      EXPECT_TRUE(p.ec == bhttp::error::bad_value ||
                  p.ec == bhttp::error::bad_field)
          << p.ec.message();
      continue;
    }
    ASSERT_FALSE(p.ec) << p.ec.message();
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.message.keep_alive(), c.keep_alive);
    EXPECT_EQ(p.rest, kNext);
  }
}

// Folded lines are always refused. HTTP/1.1 needs exactly one Host whose value is empty, a host,
// host:port or a bracketed IPv6 address with a port; HTTP/1.0 may leave Host out but not repeat
// it. A close token in any Connection field or list item, in any case, turns keep-alive off even
// beside keep-alive; HTTP/1.0 stays alive only with keep-alive and no close.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRuleTest,
    ::testing::Values(
        HeaderCase{"plain", "GET / HTTP/1.1\r\nHost: x\r\n", true, true},
        HeaderCase{"folded value",
                   "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n", false},
        HeaderCase{"folded with a tab",
                   "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n", false},
        HeaderCase{"folded blank line after a key",
                   "GET / HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\n \r\n", false},
        HeaderCase{"value only on the folded line",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n"
                   " chunked\r\n",
                   false},
        HeaderCase{"folded Host", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n", false},
        HeaderCase{"no Host", "GET / HTTP/1.1\r\nX-A: a\r\n", false},
        HeaderCase{"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n",
                   false},
        HeaderCase{"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n", true, false},
        HeaderCase{"HTTP/1.0 with two Hosts",
                   "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n", false},
        HeaderCase{"empty Host", "GET / HTTP/1.1\r\nHost:\r\n", true, true},
        HeaderCase{"Host with port",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", true, true},
        HeaderCase{"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n", true,
                   true},
        HeaderCase{"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n",
                   false},
        HeaderCase{"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n",
                   false},
        HeaderCase{"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n",
                   false},
        HeaderCase{"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:8x\r\n",
                   false},
        HeaderCase{"unclosed IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1\r\n",
                   false},
        HeaderCase{"close",
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", true,
                   false},
        HeaderCase{"close in a list",
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, "
                   "Close\r\n",
                   true, false},
        HeaderCase{"close in a second field",
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
                   "Connection: close\r\n",
                   true, false},
        HeaderCase{"HTTP/1.0 keep-alive and close",
                   "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n", true,
                   false},
        HeaderCase{"HTTP/1.0 keep-alive",
                   "GET / HTTP/1.0\r\nConnection: keep-alive\r\n", true, true},
        HeaderCase{"a token that is not close",
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n", true,
                   true}),
    [](const auto& info) {
      // Same name rule as the framing table: every character other than a letter or digit becomes
      // '_'.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
// A declared length sets no memory aside: the body grows as its bytes
// come, never past what was declared.
TEST(BodyMemory, DeclaredLengthIsNotReserved) {
  RequestParser parser;
  prepare_parser(parser, ServerLimits{});
  boost::beast::flat_buffer buffer;
  const std::string head =
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n";
  const std::string piece(1000, 'b');
  for (const std::string& bytes : {head + piece, piece}) {
    boost::asio::buffer_copy(buffer.prepare(bytes.size()),
                             boost::asio::buffer(bytes));
    buffer.commit(bytes.size());
    ASSERT_FALSE(parse_buffered(parser, buffer));
  }
  EXPECT_EQ(parser.get().body().size(), 2000u);
  // A capacity under 64 KiB shows the declared 10 MiB was not reserved in advance.
  EXPECT_LT(parser.get().body().capacity(), 64u * 1024);
  // Grown to the end, it holds exactly the declared length.
  RequestParser small;
  prepare_parser(small, ServerLimits{});
  const std::string whole =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" +
      std::string(3000, 'c');
  boost::asio::buffer_copy(buffer.prepare(whole.size()),
                           boost::asio::buffer(whole));
  buffer.commit(whole.size());
  // With the third argument true the call stops at the end of the header, as the next two checks
  // show: the header is done and the body is still empty.
  ASSERT_FALSE(parse_buffered(small, buffer, true));
  EXPECT_TRUE(small.is_header_done());
  EXPECT_EQ(small.get().body().size(), 0u);  // stopped at the header
  ASSERT_FALSE(parse_buffered(small, buffer));
  EXPECT_TRUE(small.is_done());
  // Once all 3000 declared bytes have arrived the capacity is exactly 3000, with no growth slack
  // above the declared length.
  EXPECT_EQ(small.get().body().capacity(), 3000u);
}

}  // namespace korvane::http
