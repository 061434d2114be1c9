/*
 * Checks both searches on a two-user snapshot built by hand.
 */
#include "auth/snapshot.h"

#include <gtest/gtest.h>

namespace korvane::auth_internal {
namespace {

Snapshot two_users() {
  Snapshot s;
  s.records.push_back({"alice", {"a"}, {digest_of("k-alice"), digest_of("")}});
  s.records.push_back({"bob", {"b"}, {digest_of("k-bob")}});
  return s;
}

TEST(SnapshotTest, FindsUserByWholeKeyOnly) {
  const Snapshot s = two_users();
  EXPECT_EQ(_find_user_by_key(s, "k-alice"), &s.records[0]);
  EXPECT_EQ(_find_user_by_key(s, "k-bob"), &s.records[1]);
  // A prefix, an extension, another case and a trailing newline all digest differently from the
  // stored keys, so none matches.
  for (const char* key : {"k-", "k-bo", "k-bobb", "K-BOB", "k-alice\n"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(_find_user_by_key(s, key), nullptr);
  }
}

TEST(SnapshotTest, FindsUserByExactName) {
  const Snapshot s = two_users();
  EXPECT_EQ(_find_user(s, "bob"), &s.records[1]);
  // Names match byte for byte, with no case folding.
  EXPECT_EQ(_find_user(s, "Bob"), nullptr);
  EXPECT_EQ(_find_user(s, ""), nullptr);
}

}  // namespace
}  // namespace korvane::auth_internal
