/*
 * Table-tests confine_to_run_dir's lexical normalisation and rejections, and checks
 * join_run_path's slash handling.
 */
#include "core/run_paths.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RunPathsTest, ConfinementTable) {
  struct Case {
    const char* rendered;
    std::optional<std::string> expected;
  };
  // "a/./../../" shows that order matters: "." is dropped, the first ".." pops "a", and the second
  // finds nothing left, so the path is refused.
  const Case cases[] = {
      {"a.txt", "a.txt"},        {"in/data.txt", "in/data.txt"},
      {"out/", "out"},           {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},           {"", ""},
      {"a/..", ""},              {"../x", std::nullopt},
      {"/etc/x", std::nullopt},  {"a/../../x", std::nullopt},
      {"..", std::nullopt},      {"a/./../../", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(confine_to_run_dir(c.rendered), c.expected);
  }
}

TEST(RunPathsTest, Join) {
  EXPECT_EQ(join_run_path("/r", "a"), "/r/a");
  // The trailing '/' of dir is not doubled.
  EXPECT_EQ(join_run_path("/r/", "a"), "/r/a");
  EXPECT_EQ(join_run_path("/r", ""), "/r");
}

}  // namespace
}  // namespace korvane
