/*
 * Renders command templates with hostile values, runs each result under /bin/sh and checks two
 * things: a marker file that the values try to create never appears, and the output equals what
 * the value alone would print. render_shell binds one parameter, x, and run executes the rendered
 * text with its variables. The fixture gives each test a fresh temporary directory for the marker.
 * The CommandProblemsTest cases compare command_problems' refusal messages word for word, and
 * check that render_command fails exactly when a problem is named.
 */
#include "template/shell_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "template/shell_testutil.h"
#include "template/template.h"

namespace korvane::tmpl {
namespace {

// Binds the value to "x" and renders. On failure it stores the error message and returns nullopt,
// so callers can compare both the refusal and its text.
std::optional<ShellCommand> render_shell(const std::string& text,
                                         const std::string& value,
                                         std::string* error) {
  const ValueMap p = Value::map({{"x", value}}).as_map();
  auto out = render_command(text, p, {});
  if (!out) {
    *error = out.error().message;
    return std::nullopt;
  }
  return std::move(out).value();
}

// The exact refusal for a non-integer value inside $(( )). Tests compare error text against it
// verbatim.
constexpr char kNotAnInteger[] =
    "Parameter 'x' must be a decimal integer where the command computes with "
    "it";

// A failed render records a test failure and yields "" instead of running, so the loops carry on
// with the remaining cases.
std::string run(const std::optional<ShellCommand>& command) {
  EXPECT_TRUE(command.has_value());
  return command ? run_shell(command->text, command->variables) : "";
}

class ShellContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test binaries that run at the same time from sharing one
    // marker path.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-shctx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Every hostile value tries to create this file, so its presence after a run means a value was
    // executed as shell code.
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
  // Output equals the value; for example, value "EO" with "printf %s \\{x}" must print exactly EO.
  const Expect same = [](const std::string& v) { return v; };
  const Expect line = [](const std::string& v) { return v + "\n"; };
  // Command substitution drops trailing line ends.
  const Expect subst = [](std::string v) {
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  // With no expectation only the marker check applies; the output is not compared.
  const Expect unchecked = nullptr;
  struct Case {
    std::string text;
    Expect expected;
  };
  // Each text is rendered with every value below, and expected maps the value to the output the
  // shell must produce.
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
      // A case pattern's ")" inside $( ) and a subshell around the case.
      {"printf '%s|' \"$( (case {x} in quiet) :;; *) echo r;; esac); "
       "printf %s {x} )\"",
       [&](const std::string& v) { return subst("r\n" + v) + "|"; }},
      {"printf %s \"$(case a in (a|b) printf %s {x};; esac)\"", subst},
      // case right after a here-document, and after a line continuation.
      {"cat <<EOF\nb\nEOF\ncase a in a) printf %s {x};; esac",
       [](const std::string& v) { return "b\n" + v; }},
      {"ca\\\nse a in a) printf %s {x};; es\\\nac", same},
      {"printf %s \\\n{x}", same},
      {"printf %s \"\\\n{x}\"", same},
      {"printf %s \"$\\\n(printf %s {x})\"", subst},
  };
  // Each value targets a way out of some quoting form: a command separator, $( ), backquotes, a
  // closing quote, a newline, a line equal to a here-document delimiter, a close of $(( )) or of a
  // case pattern, a lone backslash. "41" is the one plain integer, which arithmetic places accept.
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
      std::optional<ShellCommand> command = render_shell(c.text, value, &error);
      // Only texts that open $(( )) may refuse, and only with the integer message, so "41" must
      // render in every case.
      if (!command) {
        // Only a value that is no number inside $(( )) may be refused.
        EXPECT_NE(c.text.find("$(("), std::string::npos);
        EXPECT_EQ(error, kNotAnInteger);
        continue;
      }
      const std::string out = run(command);
      // The marker is removed after each check so that one leaking case does not make the cases
      // after it fail too.
      EXPECT_FALSE(std::filesystem::exists(marker_)) << command->text;
      std::filesystem::remove(marker_);
      if (c.expected) {
        EXPECT_EQ(out, c.expected(value)) << command->text;
      }
    }
  }
}

TEST_F(ShellContextTest, ArithmeticStillComputes) {
  std::string error;
  // 41 + 1 gives 42 and 1 << 3 gives 8, which shows the value reaches the arithmetic as a number,
  // not as quoted text.
  EXPECT_EQ(run(render_shell("echo $(( {x} + 1 ))", "41", &error)), "42\n");
  EXPECT_EQ(run(render_shell("echo $(( 1 << {x} ))", "3", &error)), "8\n");
}

// The shell evaluates a value inside $(( )) as an expression, where
// `PATH=0` assigns and, under bash, `a[$(cmd)]` runs cmd: only numbers pass.
TEST_F(ShellContextTest, ArithmeticTakesNumbersOnly) {
  // The value is used twice, added and subtracted, and $PATH is printed afterwards to show that a
  // value like PATH=0 assigned nothing.
  const std::string text =
      "echo $(( {x} + 1 )) \"$(( 1 - {x} + 0 ))\"; printf '%s' \"$PATH\"";
  struct Case {
    std::string value;
    const char* out;  // nullptr: refused
  };
  // Traced examples: "-3" gives -3 + 1 = -2 and 1 - -3 + 0 = 4, so "-2 4"; "010" counts as ten,
  // giving 11 and -9; an empty value acts as 0, giving "1 1".
  const Case cases[] = {
      {"41", "42 -40\n"},
      {"-3", "-2 4\n"},
      {"", "1 1\n"},
      // Decimal, whatever the leading zeros: the shell would read octal.
      {"010", "11 -9\n"},
      {"-007", "-6 8\n"},
      {"+0", "1 1\n"},
      {"08", "9 -7\n"},
      {"+0x10", nullptr},
      {"99999999999999999999", nullptr},
      {"PATH=0", nullptr},
      {"KORVANE_V_1=7", nullptr},
      {"2+3", nullptr},
      {"x", nullptr},
      {" 1", nullptr},
      {"-", nullptr},
      {"0x", nullptr},
      {"1)) ; touch " + marker_ + " ; echo $((1", nullptr},
      {"a[$(touch " + marker_ + ")]", nullptr},
  };
  // run_shell passes the test process's environment on to the child, so each output must end with
  // this same PATH, unchanged.
  const std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string error;
    std::optional<ShellCommand> command = render_shell(text, c.value, &error);
    if (c.out == nullptr) {
      EXPECT_FALSE(command);
      EXPECT_EQ(error, kNotAnInteger);
      continue;
    }
    EXPECT_EQ(run(command), c.out + path);
  }
  EXPECT_FALSE(std::filesystem::exists(marker_));
  // Wherever arithmetic is opened.
  for (const char* other :
       {"cat <<EOF\n$(( {x} + 1 ))\nEOF", "echo $\\\n(( {x} ))",
        "echo $(\\\n( {x} ))", "echo \"$(\\\n( {x} ))\"",
        "echo $(( $(( {x} )) ))", "echo $(( \"{x}\" ))", "n=$(( {x} ))"}) {
    // Arithmetic reached through a here-document body, a line continuation between "$" and "((",
    // nesting, quotes or an assignment must still refuse PATH=0 and accept 7.
    SCOPED_TRACE(other);
    std::string error;
    EXPECT_FALSE(render_shell(other, "PATH=0", &error));
    EXPECT_TRUE(render_shell(other, "7", &error)) << error;
  }
}

// A value holds no syntax, so one with a line equal to the delimiter is
// body text like any other; a placeholder in the delimiter is refused.
TEST_F(ShellContextTest, ValueLinesNeverEndAHereDocument) {
  struct Case {
    const char* text;
    const char* value;
    const char* expected;
  };
  // A value line equal to the delimiter stays body text: "EOF" prints "EOF\n", and under <<- a
  // value of "\t\tEND" keeps its tabs.
  const Case cases[] = {
      {"cat <<EOF\n{x}\nEOF", "EOF", "EOF\n"},
      {"cat <<EOF\n{x}\nEOF\necho after", "a\nEOF\nb", "a\nEOF\nb\nafter\n"},
      {"cat <<-END\n{x}\nEND", "\t\tEND", "\t\tEND\n"},
      {"cat <<'E_O'\nE{x}\nE_O", "_O", "E_O\n"},
      {"cat <<EOF\n{x}F\nEOF", "EO", "EOF\n"},
      {"cat <<EOF\n{x}\nEOF", "EOF \n EOF", "EOF \n EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(run(render_shell(c.text, c.value, &error)), c.expected) << error;
  }
  // A placeholder in the delimiter word is refused whether or not a body follows.
  for (const char* text : {"cat <<{x}\nbody\nEOF", "cat << {x}"}) {
    std::string error;
    EXPECT_FALSE(render_shell(text, "EOF", &error));
    EXPECT_EQ(error,
              "placeholder '{x}' cannot stand in a here-document "
              "delimiter");
  }
}

// Templates whose shape the tracker once misjudged, so that a value was
// read as shell syntax; whatever the tracker makes of them now, a value
// can at worst be printed wrong.
TEST_F(ShellContextTest, MisjudgedPlacesRunNoValue) {
  // Every template must render with every value and run without creating the marker; the output is
  // not compared.
  const std::string templates[] = {
      "name={x}\nname=\"${name#\"'\"}\"\necho \"$name\" {x}",
      "printf %s ok \\\n#  --exclude={x}\necho archived",
      "printf %s \"$(echo ${u:-)} {x})\"",
      "printf %s ${u:-(} {x}",
      "printf %s ${u:- #} {x}",
      "printf %s ${u:-<<}EOF {x}",
      "printf %s \"$(case a in case) echo {x};; esac)\"",
      "cat <\\\n<EOF\n{x}\nEOF",
      "printf %s '\"{x}\"' \"'{x}'\"",
  };
  const std::string values[] = {
      "x; touch " + marker_,           "x\ntouch " + marker_ + "\n",
      "$(touch " + marker_ + ")",      "`touch " + marker_ + "`",
      "'; touch " + marker_ + "; '",   "\"; touch " + marker_ + "; \"",
      "(touch " + marker_ + ")",       "} ; touch " + marker_,
      "\\\"; touch " + marker_ + " #",
  };
  for (const std::string& text : templates) {
    for (const std::string& value : values) {
      SCOPED_TRACE(text + "\nwith: " + value);
      std::string error;
      std::optional<ShellCommand> command = render_shell(text, value, &error);
      ASSERT_TRUE(command) << error;
      run(command);
      EXPECT_FALSE(std::filesystem::exists(marker_)) << command->text;
      std::filesystem::remove(marker_);
    }
  }
  std::string error;
  // A delimiter line continued: dash ends the body later than bash does.
  EXPECT_FALSE(
      render_shell("cat <<EOF\nline\\\nEOF\necho {x}\nEOF", "v", &error));
  // Value "'a": ${name#"'"} strips the leading quote, so $name prints "a", and the placeholder
  // then prints the raw value, giving "a'a".
  EXPECT_EQ(run(render_shell("name={x}\nname=\"${name#\"'\"}\"\n"
                             "printf %s \"$name\" {x}",
                             "'a", &error)),
            "a'a");
}

TEST(CommandProblemsTest, PlacesThatCannotBeVouchedForAreNamed) {
  // Builds the refusal expected for a placeholder inside backquotes.
  const auto backquoted = [](const std::string& block) {
    return "placeholder '" + block +
           "' cannot stand inside backquotes, whose text the shell reads "
           "twice; write $(...) instead";
  };
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  // problems lists the refusals in order, and an empty list means the text loads. For example,
  // "{x}" right after "$" is refused, while "$$$x {trim(x)}" is accepted.
  const Case cases[] = {
      {"echo \"Hello ${x}\"",
       {"placeholder '{x}' cannot stand right after '$'"}},
      {"echo ${ x } $", {"placeholder '{ x }' cannot stand right after '$'"}},
      {"echo $$$x {trim(x)}", {}},
      {"echo $${x}", {"placeholder '{x}' cannot stand right after '$'"}},
      {"cat <<{x}\nbody\n",
       {"placeholder '{x}' cannot stand in a "
        "here-document delimiter"}},
      {"cat <<'A B'\n{x}\nA B",
       {"placeholder '{x}' cannot stand in the body of the here-document "
        "'A B', whose quoted delimiter has no unquoted form"}},
      {"cat <<-\"E-1\"\n\t{x}\n\tE-1",
       {"placeholder '{x}' cannot stand in the body of the here-document "
        "'E-1', whose quoted delimiter has no unquoted form"}},
      {nested_backquotes(5), {backquoted("{x}")}},
      {"printf %s \"`printf %s \\`printf %s {x}\\``\"", {backquoted("{x}")}},
      {"echo `cat <<EOF\n\\`{x}\\`\nEOF\n` `echo '\\`' {y}`",
       {backquoted("{x}"), backquoted("{y}")}},
      {"echo `echo {x}` \\` {y}", {backquoted("{x}")}},
      {"echo `cat <<'E'\n$HOME {x}\nE\n`", {backquoted("{x}")}},
      {"echo \"$(cat <<'E'\n$HOME {x}\nE\n)\"", {}},
      {"cat <<E$(echo)\nbody\nE\necho {x}",
       {"placeholder '{x}' cannot stand after a here-document delimiter "
        "that holds an expansion"}},
      {"echo ${1} {x} ${y} {y}",
       {"placeholder '{y}' cannot stand right after '$'"}},
      // Common forms load.
      {"echo {x}", {}},
      {"echo \"a {x} b\" 'c {x} d' \\${x} '${x}'", {}},
      {"cat <<EOF\n{x} ${1}\nEOF\ncat <<'END'\n{x} $HOME\nEND", {}},
      {"echo \"$(printf %s {x} | tr a-z A-Z)\" $(( {x} + 1 ))", {}},
      {"case {x} in a) echo {x};; esac # {x}", {}},
      {"x=${HOME:-/} && echo {x}; awk '{print $1}' | cat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_problems(c.text), c.problems);
    std::string error;
    // Numbers, which every place takes, $(( )) included.
    const ValueMap p = Value::map({{"x", "1"}, {"y", "2"}}).as_map();
    auto out = render_command(c.text, p, {});
    const bool rendered = out.has_value();
    if (!out) error = out.error().message;
    EXPECT_EQ(rendered, c.problems.empty()) << error;
    if (!c.problems.empty()) {
      EXPECT_EQ(error, c.problems.front());
    }
  }
}

// What a $( ) prints is split and globbed where it stands unquoted, and
// read as arithmetic inside $(( )): a value inside one could come out as
// several words or file names.
TEST(CommandProblemsTest, ValuesInsideAnExposedSubstitutionAreRefused) {
  // Compared verbatim with command_problems' output.
  const std::string exposed =
      "placeholder '{x}' cannot stand inside a $(...) that stands unquoted, "
      "whose output the shell splits into words and expands as file "
      "patterns (in $((...)): reads as arithmetic); quote it, \"$(...)\", "
      "or assign it, v=$(...)";
  struct Case {
    std::string text;
    bool loads;
  };
  // A $( ) standing unquoted is refused, including in export's argument and a redirection target.
  // Quoted, assigned, used as a case subject or in a here-document body, it loads. The last case
  // shows an unquoted $( ) without a placeholder does not affect a placeholder outside it.
  const Case cases[] = {
      {"echo $(echo {x})", false},
      {"$(printf %s {x})", false},
      {"for f in $(ls {x}); do echo \"$f\"; done", false},
      {"echo \"$(echo $(echo {x}))\"", false},
      {"echo $(printf %s \"$(printf %s {x})\")", false},
      {"echo $(( $(echo {x}) + 1 ))", false},
      {"case a in $(echo {x})) ;; esac", false},
      {"cat < $(echo {x})", false},
      {"export v=$(echo {x})", false},
      {"\"\"$(cat <<EOF\n{x}\nEOF\n)\"\"", false},
      {"echo \"$(echo {x})\"", true},
      {"v=$(echo {x}) w=1; echo \"$v\"", true},
      {"case $(echo {x}) in a) ;; esac", true},
      {"cat <<EOF\n$(echo {x})\nEOF", true},
      {"echo \"$(echo \"$(echo {x})\")\"", true},
      {"echo \"${v:-$(echo a)}\" $(echo b) {x}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> expected =
        c.loads ? std::vector<std::string>{}
                : std::vector<std::string>{exposed};
    EXPECT_EQ(command_problems(c.text), expected);
  }
}

// A quoted here-document with a placeholder is written unquoted with its
// own text escaped: the text comes out as written, the value as it is.
TEST_F(ShellContextTest, QuotedHereDocumentsKeepTheirText) {
  struct Case {
    const char* text;
    const char* value;
    const char* expected;
  };
  // In the first case, $HOME, `id` and the backslashes of the body print as written, and the value
  // "$(id) \" prints as itself.
  const Case cases[] = {
      {"cat <<'EOF'\n$HOME `id` \\ \\$ {x} \\\nEOF", "$(id) \\",
       "$HOME `id` \\ \\$ $(id) \\ \\\n"},
      {"cat <<-\"EOF\"\n\t{x}\n\t\\\n\tEOF", "a", "a\n\\\n"},
      {"cat <<\\EOF; cat <<'B'\n$x\nEOF\n{x}\nB", "v", "$x\nv\n"},
      {"cat << 'EOF' | tr a-z A-Z\n{x} $y\nEOF\necho $((1+1))", "v",
       "V $Y\n2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(run(render_shell(c.text, c.value, &error)), c.expected) << error;
  }
}

}  // namespace
}  // namespace korvane::tmpl
