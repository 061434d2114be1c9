/*
 * Lowers the soft limit to 1000 and raises it to 2048. The recorded child limit must keep 1000,
 * and a later, smaller raise must change nothing.
 */
#include "core/open_files.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

rlimit current_limit() {
  rlimit files{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  return files;
}

TEST(OpenFilesTest, RaisesTheSoftLimitAndRecordsTheOneBefore) {
  const rlimit start = current_limit();
  if (start.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to raise";
  rlimit lowered = start;
  lowered.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Assumes no earlier call in this process recorded a limit.
  EXPECT_EQ(child_open_files_limit(), nullptr);

  raise_open_files_limit(2048);
  EXPECT_EQ(current_limit().rlim_cur, 2048u);
  EXPECT_EQ(current_limit().rlim_max, start.rlim_max);
  ASSERT_NE(child_open_files_limit(), nullptr);
  EXPECT_EQ(child_open_files_limit()->rlim_cur, 1000u);
  EXPECT_EQ(child_open_files_limit()->rlim_max, start.rlim_max);

  // Never lowers, and the first record stays.
  raise_open_files_limit(1500);
  EXPECT_EQ(current_limit().rlim_cur, 2048u);
  EXPECT_EQ(child_open_files_limit()->rlim_cur, 1000u);
  // Restores the starting limit for later tests; the record itself stays.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
}

}  // namespace
}  // namespace korvane
