#include "core/page_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace korvane {
namespace {

// Pages wholly inside the range read as zero afterwards; every byte
// outside it is kept, and the next range starts where this one ended.
TEST(PageReleaseTest, GivesBackWholePagesOnly) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string text(64 * page, 'a');
  const char* begin = text.data() + 100;
  const char* end = text.data() + 40 * page + 7;
  const char* next = give_back_pages(begin, end);
  ASSERT_GE(next, begin);
  ASSERT_LE(next, end);
  EXPECT_GT(next - begin, static_cast<ptrdiff_t>(38 * page));
  const uintptr_t first =
      (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* at = text.data() + i;
    if (at < begin || at >= end) {
      ASSERT_EQ(text[i], 'a') << i;
    } else if (at >= next || reinterpret_cast<uintptr_t>(at) < first) {
      ASSERT_EQ(text[i], 'a') << i;
    } else {
      ASSERT_EQ(text[i], '\0') << i;
    }
  }
  // Less than a page: nothing given back.
  EXPECT_EQ(give_back_pages(next, next + page / 2), next);
}

}  // namespace
}  // namespace korvane
