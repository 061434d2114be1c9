/*
 * Appends patterned bytes in steps of several sizes. It then checks the size, that join returns
 * the bytes in order, and that the buffer is empty afterwards.
 */
#include "core/piece_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Bytes that differ from place to place, so that a piece out of order
// shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The pattern repeats every 251 bytes, which neither the head nor a piece size is a multiple of,
  // so a misplaced block shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST(PieceBufferTest, JoinsWhatWasAppendedInOrder) {
  struct Case {
    const char* label;
    size_t total;
    size_t step;
  };
  // Steps of 4093 straddle the end of the head and of each piece; the last case fills the head and
  // five pieces in one call.
  const Case cases[] = {
      {"nothing", 0, 1},
      {"within the head", 1000, 7},
      {"exactly the head", size_t{64} << 10, size_t{64} << 10},
      {"head and pieces in small steps", (size_t{3} << 20) + 5, 4093},
      {"one large append", (size_t{5} << 20) + 1, (size_t{5} << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = pattern(c.total);
    PieceBuffer buffer;
    for (size_t at = 0; at < bytes.size(); at += c.step) {
      const size_t n = std::min(c.step, bytes.size() - at);
      buffer.append(bytes.data() + at, n);
    }
    EXPECT_EQ(buffer.size(), c.total);
    const std::string joined = buffer.join();
    EXPECT_TRUE(joined == bytes);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.join(), "");
  }
}

}  // namespace
}  // namespace korvane
