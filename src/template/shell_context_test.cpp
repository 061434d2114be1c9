#include "template/shell_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "template/shell_testutil.h"
#include "template/template.h"

namespace korvane::tmpl {
namespace {

std::optional<std::string> render_shell(const std::string& text,
                                        const std::string& value,
                                        std::string* error) {
  const ValueMap p = Value::map({{"x", value}}).as_map();
  return render(text, p, {Quoting::kShell, std::nullopt}, error);
}

class ShellContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-shctx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    marker_ = (dir_ / "M").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string marker_;
};

// Places that a plain quoting of the value got wrong: a backslash right
// before the placeholder, a here-document body, a comment, arithmetic and
// the ")" of a case pattern inside $( ... ).
TEST_F(ShellContextTest, ValuesNeverChangeWhatTheShellRuns) {
  using Expect = std::function<std::string(const std::string&)>;
  const Expect same = [](const std::string& v) { return v; };
  const Expect line = [](const std::string& v) { return v + "\n"; };
  // Command substitution drops trailing line ends.
  const Expect subst = [](std::string v) {
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  const Expect unchecked = nullptr;
  struct Case {
    std::string text;
    Expect expected;
  };
  const Case cases[] = {
      {"printf %s \\{x}", same},
      {"printf %s \"\\{x}\"", same},
      {"printf %s \"$(printf %s \\{x})\"", subst},
      {"printf %s \"$(case a in a) printf %s {x};; esac)\"", subst},
      {"printf %s \"$(case a in (a) printf %s {x};; esac)\"", subst},
      {"printf %s \"$(if true; then case a in a) printf %s {x};; esac; fi)\"",
       subst},
      {"printf %s \"$(echo case) {x}\"",
       [](const std::string& v) { return "case " + v; }},
      {"printf %s ok # {x}", [](const std::string&) { return "ok"; }},
      {"printf %s \"$(printf %s ok # {x}\n)\"",
       [](const std::string&) { return "ok"; }},
      {"echo $(( {x} + 1 ))", unchecked},
      {"echo \"$(( ({x}) * 2 ))\"", unchecked},
      {"cat <<EOF\n{x}\nEOF", line},
      {"cat <<'EOF'\n{x}\nEOF", line},
      {"cat <<\\EOF\n{x}\nEOF", line},
      {"cat << \"EOF\"\n{x}\nEOF", line},
      {"cat <<-EOF\n\t{x}\n\tEOF", unchecked},
      {"cat <<EOF\n\\{x}\nEOF", line},
      {"cat <<EOF\n{x}F\nEOF", unchecked},
      {"cat <<A; cat <<'B'\n{x}\nA\n{x}\nB",
       [](const std::string& v) { return v + "\n" + v + "\n"; }},
      {"printf %s \"$(cat <<EOF\n{x}\nEOF\n)\"", unchecked},
      {"cat <<EOF && printf %s {x}\nbody\nEOF",
       [](const std::string& v) { return "body\n" + v; }},
  };
  const std::string values[] = {
      "a; touch " + marker_ + " #",
      "$(touch " + marker_ + ")",
      "`touch " + marker_ + "`",
      "\"; touch " + marker_ + " #",
      "'; touch " + marker_ + " #",
      "a\ntouch " + marker_ + " #",
      "a\nEOF\ntouch " + marker_ + "\n",
      "EOF\ntouch " + marker_,
      "EO",
      "\tEOF\ntouch " + marker_,
      "x\nA\ntouch " + marker_ + " #",
      "x\nB\ntouch " + marker_ + " #",
      "1)) ; touch " + marker_ + " ; echo $((1",
      "a) touch " + marker_ + ";; esac; (",
      "\\",
      "41",
  };
  for (const Case& c : cases) {
    for (const std::string& value : values) {
      SCOPED_TRACE(c.text + "\nwith: " + value);
      std::string error;
      std::optional<std::string> command = render_shell(c.text, value, &error);
      if (!command) {
        // Only a value that would end a here-document may be refused.
        EXPECT_NE(c.text.find("<<"), std::string::npos);
        EXPECT_NE(error.find("here-document"), std::string::npos) << error;
        continue;
      }
      const std::string out = run_shell(*command);
      EXPECT_FALSE(std::filesystem::exists(marker_)) << *command;
      std::filesystem::remove(marker_);
      if (c.expected) {
        EXPECT_EQ(out, c.expected(value)) << *command;
      }
    }
  }
}

TEST_F(ShellContextTest, ArithmeticStillComputes) {
  std::string error;
  EXPECT_EQ(run_shell(*render_shell("echo $(( {x} + 1 ))", "41", &error)),
            "42\n");
  EXPECT_EQ(run_shell(*render_shell("echo $(( 1 << {x} ))", "3", &error)),
            "8\n");
}

TEST_F(ShellContextTest, RefusalsNameTheHereDocument) {
  struct Case {
    const char* text;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"cat <<{x}\nbody\nEOF", "EOF",
       "a parameter value cannot stand in a here-document delimiter"},
      {"cat << {x}", "EOF",
       "a parameter value cannot stand in a here-document delimiter"},
      {"cat <<EOF\n{x}\nEOF", "EOF",
       "a parameter value would end the here-document 'EOF' early"},
      {"cat <<EOF\n{x}\nEOF", "a\nEOF\nb",
       "a parameter value would end the here-document 'EOF' early"},
      {"cat <<-END\n{x}\nEND", "\t\tEND",
       "a parameter value would end the here-document 'END' early"},
      {"cat <<'E O'\nE{x}\nE O", " O",
       "a parameter value would end the here-document 'E O' early"},
      {"cat <<EOF\n{x}F\nEOF", "EO",
       "a parameter value would end the here-document 'EOF' early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(render_shell(c.text, c.value, &error));
    EXPECT_EQ(error, c.error);
  }
  // Lines that only resemble the delimiter are data.
  std::string error;
  EXPECT_EQ(
      run_shell(*render_shell("cat <<EOF\n{x}\nEOF", "EOF \n EOF", &error)),
      "EOF \n EOF\n");
  EXPECT_EQ(
      run_shell(*render_shell("cat <<EOF\n{x}\nEOF\necho after", "x", &error)),
      "x\nafter\n");
}

}  // namespace
}  // namespace korvane::tmpl
