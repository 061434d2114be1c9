/*
 * Tests the progress reader and the log demultiplexer; for every log body it checks that cutting
 * the body into pieces of several sizes gives the same two streams as decoding it whole.
 */
#include "docker/stream.h"

#include <gtest/gtest.h>

namespace korvane::docker {
namespace {

// Builds one frame: the stream byte, three zero bytes, then the length big-endian; a 70000-byte
// payload (0x00011170) gets the length bytes 00 01 11 70.
std::string frame(char stream, std::string_view payload) {
  std::string out = {stream, 0, 0, 0};
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

TEST(ProgressReaderTest, FindsTheErrorAcrossChunks) {
  const std::string body =
      "{\"status\":\"Pulling from team/app\",\"id\":\"v1\"}\r\n"
      "not json\n"
      "{\"errorDetail\":{\"message\":\"blob unknown\"},"
      "\"error\":\"blob unknown to registry\"}\n"
      "{\"error\":\"a later error\"}\n";
  // Every split point, so a line cut anywhere is still read whole.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    ProgressReader reader;
    reader.feed(std::string_view(body).substr(0, cut));
    reader.feed(std::string_view(body).substr(cut));
    reader.finish();
    ASSERT_TRUE(reader.error().has_value()) << cut;
    // The third line carries both fields, and its "error" text wins; the fourth line's error comes
    // after it and is ignored.
    EXPECT_EQ(*reader.error(), "blob unknown to registry");
  }
}

TEST(ProgressReaderTest, DetailOnlyAndLastLineWithoutNewline) {
  ProgressReader reader;
  reader.feed(
      "{\"status\":\"ok\"}\n{\"errorDetail\":{\"message\":\"denied\"}}");
  // The last line has no line feed, so only finish() reads it.
  EXPECT_FALSE(reader.error().has_value());
  reader.finish();
  ASSERT_TRUE(reader.error().has_value());
  EXPECT_EQ(*reader.error(), "denied");
}

TEST(ProgressReaderTest, CleanStream) {
  ProgressReader reader;
  reader.feed(
      "{\"status\":\"Digest: sha256:00\"}\n{\"status\":\"Downloaded\"}\n");
  reader.finish();
  EXPECT_FALSE(reader.error().has_value());
}

TEST(DemultiplexTest, Cases) {
  struct Case {
    const char* label;
    std::string body;
    std::string out;
    std::string err;
  };
  const std::string binary("\x00\xff\n", 3);
  // In "cut inside a header", the last five bytes are half a header and give nothing; in
  // "truncated last frame", nine bytes make a whole header plus one payload byte, so err gets "c";
  // "plain text" starts with 'p', above 2, so it counts as unframed.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"interleaved",
       frame(1, "a\n") + frame(2, "oops\n") + frame(1, "b") + frame(2, ""),
       "a\nb", "oops\n"},
      {"binary payload", frame(1, binary), binary, ""},
      {"stdin frame counts as output", frame(0, "x"), "x", ""},
      {"not framed (tty)", "plain text output\n", "plain text output\n", ""},
      {"shorter than a header", "abc", "abc", ""},
      {"cut inside a header", frame(1, "a") + frame(2, "b").substr(0, 5), "a",
       ""},
      {"truncated last frame", frame(1, "whole") + frame(2, "cut").substr(0, 9),
       "whole", "c"},
      {"large frame", frame(1, std::string(70000, 'z')),
       std::string(70000, 'z'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Logs logs = demultiplex_logs(c.body);
    EXPECT_EQ(logs.out, c.out);
    EXPECT_EQ(logs.err, c.err);
    // Cut into pieces of every size from one byte on: the same streams.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9},
                         size_t{4096}}) {
      SCOPED_TRACE(piece);
      LogDemultiplexer demultiplexer;
      // Piece sizes of 7, 8 and 9 fall around the 8-byte header, and 1 cuts at every offset; the
      // last piece may be shorter than the rest.
      for (size_t at = 0; at < c.body.size(); at += piece) {
        demultiplexer.feed(std::string_view(c.body).substr(at, piece));
      }
      Logs pieced = demultiplexer.finish();
      EXPECT_EQ(pieced.out, c.out);
      EXPECT_EQ(pieced.err, c.err);
    }
  }
}

}  // namespace
}  // namespace korvane::docker
