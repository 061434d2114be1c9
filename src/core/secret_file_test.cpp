/*
 * Checks readable_secret_warning against real file modes. Each mode is set with chmod on a
 * temporary file, and the optional warning is compared word for word; the path is quoted
 * shell-style and a chmod is suggested. Symbolic links, a quote in a file name, and missing files
 * and folders are covered too.
 */
#include "core/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace korvane {
namespace {

// Across the table a warning appears only when others have the read bit. The suggested mode keeps
// the owner's bits, only the group's read bit and nothing for others, so 0755 gives 0740 and 0666
// gives 0640.
struct ModeCase {
  mode_t mode;
  const char* fix;  // nullptr: no warning
};

TEST(ReadableSecretWarningTest, WarnsOnlyWhenOthersMayReadNamingTheFix) {
  const ModeCase cases[] = {
      {0644, "0640"},  {0604, "0600"},  {0755, "0740"},  {0444, "0440"},
      {0640, nullptr}, {0600, nullptr}, {0400, nullptr}, {0660, nullptr},
      {0603, nullptr}, {0666, "0640"},  {0777, "0740"},
  };
  testing::TempDir dir;
  const std::string path = dir.write("users.yaml", "- username: a\n");
  for (const ModeCase& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::optional<std::string> warning =
        readable_secret_warning(path, "API keys");
    if (c.fix == nullptr) {
      // The streamed message is built only when the expectation fails, which is only when a
      // warning is present.
      EXPECT_FALSE(warning) << std::oct << c.mode << ": " << *warning;
      continue;
    }
    ASSERT_TRUE(warning) << std::oct << c.mode;
    EXPECT_EQ(*warning, "'" + path +
                            "' holds API keys and is readable by every "
                            "account; make it private: chmod " +
                            c.fix + " '" + path + "'");
  }
}

TEST(ReadableSecretWarningTest, LinksAreFollowedAndQuotesKeptOneShellWord) {
  testing::TempDir dir;
  const std::string target = dir.write("it's.pem", "key");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = dir.file("key.pem");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The warning names the link as given, while the mode checked is its target's 0644.
  std::optional<std::string> warning =
      readable_secret_warning(link, "the TLS private key");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, "'" + link +
                          "' holds the TLS private key and is readable by "
                          "every account; make it private: chmod 0640 '" +
                          link + "'");
  // A quote in the name stays inside one shell word.
  warning = readable_secret_warning(target, "keys");
  ASSERT_TRUE(warning);
  // Single quoting closes the quote, adds an escaped quote and reopens it, so it's.pem stays
  // inside one shell word.
  const std::string quoted = "'" + dir.path() + "/it'\\''s.pem'";
  EXPECT_EQ(*warning, quoted +
                          " holds keys and is readable by every account; "
                          "make it private: chmod 0640 " +
                          quoted);
}

TEST(ReadableSecretWarningTest, MissingFilesAndFoldersGiveNoWarning) {
  testing::TempDir dir;
  EXPECT_FALSE(readable_secret_warning(dir.file("missing.yaml"), "API keys"));
  const std::string folder = dir.mkdir("auth.d");
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(readable_secret_warning(folder, "API keys"));
}

}  // namespace
}  // namespace korvane
