/*
 * Tests UUID generation, Base64 and the file readers. The UUID test checks the text form and
 * uniqueness over a thousand ids, while Base64 is checked on fixed pairs, round trips, URL-safe
 * unpadded input and a list of malformed texts. A fixture gives each file test a fresh temporary
 * folder and removes it afterwards. text_of turns each Result into text or nullopt plus its error
 * message, so that each row compares content and reason together.
 */
#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace korvane {
namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_canonical_v4(const std::string& id) {
  // 36 characters: 32 hex digits and four dashes.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 separate the 8-4-4-4-12 groups.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  // Index 14 is the version digit; index 19 carries the variant bits 10, so it must be one of 8,
  // 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(NewUuidTest, CanonicalLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid();
    ASSERT_TRUE(is_canonical_v4(id)) << id;
    seen.insert(id);
  }
  // A duplicate would leave the set with fewer than 1000 ids.
  EXPECT_EQ(seen.size(), 1000u);
}

struct Base64Case {
  std::string bytes;
  std::string encoded;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesAndDecodesBack) {
  EXPECT_EQ(base64_encode(GetParam().bytes), GetParam().encoded);
  EXPECT_EQ(base64_decode(GetParam().encoded), GetParam().bytes);
}

// Inputs of length 0 to 4 cover two, one and no padding characters; the last pair checks the
// characters + and /.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Test,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                      Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                      Base64Case{"foob", "Zm9vYg=="},
                      Base64Case{"user:pa ss", "dXNlcjpwYSBzcw=="},
                      Base64Case{"\xfb\xff\xbf", "+/+/"}));

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 0, 37, 74 and so on up to 222; since 37 leaves 1 when divided by 3, these cycle
  // through every padding case.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    std::string part = bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

TEST(Base64Test, DecodesUrlSafeWithoutPadding) {
  // - and _ decode like + and /, and unpadded texts of length 6, 3 and 10 end in partial groups.
  EXPECT_EQ(base64_decode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob");
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  EXPECT_EQ(base64_decode("eyJhIjoxfQ"), "{\"a\":1}");
}

TEST(Base64Test, RejectsGarbage) {
  // Refused for a character outside both alphabets, a length of 1 mod 4 after stripping ("Z",
  // "Zm9vY"), padding on a length that is not a multiple of four, or an '=' left in the text once
  // at most two are stripped ("====").
  for (const char* text :
       {"Zm9v!", "Zm 9v", "Zm9v\n", "Z", "Zm9vY",
        "Zg=", "Zg===", "=Zg=", "Zm=v", "====", "Z===", "Zm9v=", "\xc3\xa9"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

// A read's result as text or nullopt, with the reason of a failure stored
// in `*error` (when given), so that tables compare both in one line.
std::optional<std::string> text_of(Result<std::string> result,
                                   std::string* error = nullptr) {
  // On failure the stored message is what the tests compare with strerror texts.
  if (result.ok()) return std::move(result).value();
  if (error != nullptr) *error = result.error().message;
  return std::nullopt;
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the folder, so each test gets its own.
    char tmpl[] = "/tmp/korvane-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsWholeFileWithNulBytes) {
  // 200000 bytes need several reads of the 64 KiB buffer in read_to_end, and the NUL at index 5
  // would cut short a copy made as a C string.
  std::string content(200000, 'x');
  content[5] = '\0';
  std::string path = dir_ + "/data";
  std::ofstream(path, std::ios::binary) << content;
  std::string error = "untouched";
  EXPECT_EQ(text_of(read_file(path), &error), content);
  // A missing file gives nullopt, while an empty file reads as an empty string.
  EXPECT_EQ(text_of(read_file(dir_ + "/empty-missing")), std::nullopt);
  std::ofstream(dir_ + "/empty");
  EXPECT_EQ(text_of(read_file(dir_ + "/empty")), "");
}

TEST_F(ReadFileTest, ReportsTheReason) {
  std::string error;
  EXPECT_EQ(text_of(read_file(dir_ + "/missing"), &error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(text_of(read_file(dir_), &error), std::nullopt);
  EXPECT_EQ(error, "Is a directory");
  // Root ignores permission bits, so this check runs only for other users.
  if (geteuid() != 0) {
    std::string path = dir_ + "/secret";
    std::ofstream(path) << "x";
    chmod(path.c_str(), 0);
    EXPECT_EQ(text_of(read_file(path), &error), std::nullopt);
    EXPECT_EQ(error, "Permission denied");
  }
}

// Whatever the path leads to must be a regular file; anything else is
// refused without being read (a FIFO without a writer would block, a link
// to /dev/zero would never end).
TEST_F(ReadFileTest, RegularFilesOnly) {
  // Links to a regular file, a device, nothing and a folder, plus a FIFO and a link to it, reach
  // each branch of the type checks.
  std::ofstream(dir_ + "/plain") << "text";
  ASSERT_EQ(symlink("plain", (dir_ + "/to-plain").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/to-zero").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/to-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", (dir_ + "/to-fifo").c_str()), 0);
  // Binding the Unix socket creates the socket file at sock_path.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir_ + "/sock";
  // The path and its NUL terminator must fit in sun_path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    std::string path;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {dir_ + "/plain", "text", ""},
      {dir_ + "/to-plain", "text", ""},
      {dir_ + "/to-zero", std::nullopt, "not a regular file"},
      {"/dev/zero", std::nullopt, "not a regular file"},
      {"/dev/null", std::nullopt, "not a regular file"},
      {dir_ + "/fifo", std::nullopt, "not a regular file"},
      {dir_ + "/to-fifo", std::nullopt, "not a regular file"},
      {sock_path, std::nullopt, "not a regular file"},
      {dir_, std::nullopt, "Is a directory"},
      {dir_ + "/to-dir", std::nullopt, "Is a directory"},
      {dir_ + "/dangling", std::nullopt, "No such file or directory"},
      {dir_ + "/missing", std::nullopt, "No such file or directory"},
  };
  // SCOPED_TRACE names the path in any failure from this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(text_of(read_regular_file(c.path), &error), c.text);
    // Successful rows expect an empty error, because text_of leaves it untouched and it is fresh
    // for each row.
    EXPECT_EQ(error, c.error);
  }
  close(sock);
}

TEST(ConstantTimeEqualTest, ComparesBytes) {
  // Empty strings compare equal without calling CRYPTO_memcmp, and strings of different lengths
  // are unequal at once.
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret-key", "secret-key"));
  EXPECT_FALSE(constant_time_equal("secret-key", "secret-kez"));
  EXPECT_FALSE(constant_time_equal("secret", "secret-key"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  // Embedded NULs are compared as bytes, so the bytes after the NUL also count.
  EXPECT_TRUE(
      constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(
      constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace korvane
