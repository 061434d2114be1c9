/*
 * Checks split_reference against a table of references, and the two escapers against fixed
 * strings.
 */
#include "docker/reference.h"

#include <gtest/gtest.h>

namespace korvane::docker {
namespace {

TEST(ReferenceTest, SplitReference) {
  struct Case {
    const char* reference;
    const char* from_image;
    const char* tag;
  };
  // Registry ports, digests and a trailing colon are the cases where splitting at the last colon
  // alone would give the wrong name or tag.
  const Case cases[] = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"127.0.0.1:5000/team/app", "127.0.0.1:5000/team/app", "latest"},
      {"127.0.0.1:5000/team/app:v2", "127.0.0.1:5000/team/app", "v2"},
      {"registry:5000/app", "registry:5000/app", "latest"},
      {"app@sha256:0123abcd", "app@sha256:0123abcd", ""},
      {"127.0.0.1:5000/app:v1@sha256:0123", "127.0.0.1:5000/app:v1@sha256:0123",
       ""},
      {"app:", "app:", "latest"},
  };
  for (const Case& c : cases) {
    // Each failure message names the reference it came from.
    SCOPED_TRACE(c.reference);
    PullTarget target = split_reference(c.reference);
    EXPECT_EQ(target.from_image, c.from_image);
    EXPECT_EQ(target.tag, c.tag);
  }
}

TEST(ReferenceTest, Escaping) {
  EXPECT_EQ(query_escape("a&b=c d/e:f"), "a%26b%3Dc%20d%2Fe%3Af");
  EXPECT_EQ(query_escape("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(path_escape("127.0.0.1:5000/a/b:c@sha256:1"),
            "127.0.0.1:5000/a/b:c@sha256:1");
  EXPECT_EQ(path_escape("x?y#z%&"), "x%3Fy%23z%25%26");
  // A non-ASCII character is escaped byte by byte, in upper-case hex.
  EXPECT_EQ(query_escape("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace korvane::docker
