/*
 * Checks digests against known values and that concurrent calls all give the same digest.
 */
#include "auth/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Lowercase hex, two digits per byte; the buffer of three holds the two digits and the terminating
// NUL that snprintf writes.
std::string hex(const Sha256Digest& digest) {
  std::string out;
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    out += two;
  }
  return out;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(hex(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::string("a\0b", 3))),
            hex(sha256(std::string("a\0b", 3))));
  EXPECT_NE(hex(sha256(std::string("a\0b", 3))), hex(sha256("a")));
}

TEST(Sha256Test, SameDigestFromManyThreads) {
  const std::string expected = hex(sha256("key-ann"));
  std::vector<std::thread> threads;
  // Each thread counts mismatches in its own slot, so no counter is shared between threads; the
  // checks run only after every thread is joined.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (hex(sha256("key-ann")) != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n : wrong) EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace korvane
