/*
 * Checks that render_container_command splits the template into words before any value is
 * rendered, so each case's value for parameter x lands in exactly one word, and that each
 * failure's message names its cause.
 */
#include "executor/container_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(ContainerCommandTest, WordsAreSplitBeforeTheyAreRendered) {
  struct Case {
    const char* command;
    const char* value;  // of parameter x
    std::vector<std::string> argv;
  };
  // In "echo \{x} {" the block is masked before splitting, so the backslash only escapes the
  // marker and the word renders to v; the lone "{" has no closing brace and stays as written; a
  // blank template gives no words.
  const Case cases[] = {
      {"echo {x}", "a b", {"echo", "a b"}},
      {"echo {x}", "", {"echo", ""}},
      {"echo '{x}'", "it's", {"echo", "it's"}},
      {"echo \"{x}\" tail", "a \"q\" b", {"echo", "a \"q\" b", "tail"}},
      {"echo pre-{x}-post", "; rm -rf /", {"echo", "pre-; rm -rf /-post"}},
      {"sh -c 'echo {x}'", "$(id) `id`", {"sh", "-c", "echo $(id) `id`"}},
      {"printf {x}{x}", "'\\", {"printf", "'\\'\\"}},
      {"tr {replace(x, 'a b', \"c d\")}", "xa by", {"tr", "xc dy"}},
      {"awk '{print $1}' {x}", "f g", {"awk", "{print $1}", "f g"}},
      {"echo \\{x} {", "v", {"echo", "v", "{"}},
      {"  ", "v", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ValueMap params;
    params.set("x", c.value);
    const Result<std::vector<std::string>> argv =
        render_container_command(c.command, params);
    ASSERT_TRUE(argv.ok()) << argv.error().message;
    EXPECT_THAT(*argv, ElementsAreArray(c.argv));
  }
}

TEST(ContainerCommandTest, FailuresNameTheirCause) {
  struct Case {
    const char* command;
    std::string value;
    const char* message;
  };
  // The NUL case passes its length, as the literal would otherwise end at the NUL byte and leave
  // the value as a alone.
  const Case cases[] = {
      {"echo 'open", "", "No closing quotation"},
      {"echo {x}", std::string("a\0b", 3), "NUL"},
      {"echo {nope(x)}", "", "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ValueMap params;
    params.set("x", c.value);
    const Result<std::vector<std::string>> argv =
        render_container_command(c.command, params);
    ASSERT_FALSE(argv.ok()) << "no failure";
    EXPECT_THAT(argv.error().message, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace korvane
