/*
 * Table-driven checks of split_command: one table of commands with the words each must split into,
 * and one of malformed commands with the exact error text and kind each must give.
 */
#include "docker/command.h"

#include <gtest/gtest.h>

namespace korvane::docker {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandTest, Words) {
  struct Case {
    const char* command;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"echo hello  world", {"echo", "hello", "world"}},
      {"sh -c 'echo $HOME; ls'", {"sh", "-c", "echo $HOME; ls"}},
      {R"(printf "%s\n" "a \"b\" \\ \c")",
       {"printf", R"(%s\n)", R"(a "b" \ \c)"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {"x'y'\"z\" ''", {"xyz", ""}},
      {"'' \"\"", {"", ""}},
      {"echo '\\n'", {"echo", "\\n"}},
      {"caf\xC3\xA9 #not-a-comment", {"caf\xC3\xA9", "#not-a-comment"}},
  };
  // SCOPED_TRACE puts the command into any failure's output so the failing row can be found, and
  // the ASSERT stops a row before value() is read from a failed result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto words = split_command(c.command);
    ASSERT_TRUE(words.ok()) << words.error().message;
    EXPECT_EQ(words.value(), c.words);
  }
}

TEST(SplitCommandTest, Errors) {
  struct Case {
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {"echo 'open", "No closing quotation"},
      {"echo \"open \\\"", "No closing quotation"},
      {"echo trailing\\", "No escaped character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto words = split_command(c.command);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().message, c.message);
    EXPECT_EQ(words.error().kind, ErrorKind::kOther);
  }
}

}  // namespace
}  // namespace korvane::docker
