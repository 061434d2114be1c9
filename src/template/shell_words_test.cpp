#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/shell_testutil.h"
#include "template/template.h"

namespace korvane::tmpl {
namespace {

// The builtins that run their argument as code take no placeholder there,
// however the command is spelled; the same words elsewhere, or the value
// through a variable, load.
TEST(ShellWordsTest, CodeTakingBuiltinsAreFoundHoweverSpelled) {
  const auto code = [](const std::string& block, const std::string& builtin) {
    return "placeholder '" + block + "' cannot stand inside the argument of " +
           builtin +
           ", which the shell runs as code: assign the value to a variable "
           "first and use the variable inside the string, e.g. job={job}; "
           "trap 'rm -f \"/tmp/job-$job.lock\"' EXIT";
  };
  const auto computed = [](const std::string& block) {
    return "placeholder '" + block +
           "' cannot stand inside the argument of a command whose name is "
           "not fixed text, which could be eval, trap or alias: write the "
           "command name out as plain text";
  };
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"trap 'rm -f /tmp/job-{x}.lock' EXIT", {code("{x}", "trap")}},
      {"alias show='echo Job: {x}'\nshow", {code("{x}", "alias")}},
      {"eval \"echo {x}\"", {code("{x}", "eval")}},
      {"command eval 'echo {x}'", {code("{x}", "eval")}},
      {"command -p eval 'echo {x}'", {code("{x}", "eval")}},
      {"2>/dev/null eval echo {x}", {code("{x}", "eval")}},
      {"X=1 \\eval \"$(printf %s {x})\"", {code("{x}", "eval")}},
      {"'ev'al \"{x}\"", {code("{x}", "eval")}},
      {"e\\\nval echo {x}", {code("{x}", "eval")}},
      {"eval \"$(cat <<EOF\n{x}\nEOF\n)\"", {code("{x}", "eval")}},
      {"eval '. /dev/stdin' <<EOF\n{x}\nEOF", {code("{x}", "eval")}},
      {"if true; then trap \"echo {x}\" EXIT; fi", {code("{x}", "trap")}},
      {"(eval {x})", {code("{x}", "eval")}},
      // The same values through a variable, or where no such builtin
      // reads them, load.
      {"job={x}; trap 'rm -f \"/tmp/job-$job.lock\"' EXIT", {}},
      {"echo eval {x}; printf %s {x} | eval cat", {}},
      {"case {x} in eval) echo {x};; esac; eval 'echo hi' && echo {x}", {}},
      {"x={x}\neval 'printf %s \"$x\"'", {}},
      {"case a in a) eval \"{x}\";; esac", {code("{x}", "eval")}},
      {"case a in a) :;& b) eval \"{x}\";; esac", {code("{x}", "eval")}},
      {">/dev/null trap '{x}' EXIT", {code("{x}", "trap")}},
      {"eval ok; printf %s {x}\nprintf %s {x} && alias", {}},
      // A name that an expansion makes may be eval; a path never is.
      {"\"`printf ''`\"eval '{x}'", {computed("{x}")}},
      {"$cmd {x}; \"$(printf e)\"val {x}", {computed("{x}"), computed("{x}")}},
      {"{x} {x}", {computed("{x}")}},
      {"${e:-eval }{x}",
       {"placeholder '{x}' cannot stand in a command name that an expansion "
        "also makes"}},
      {"\"$HOME/bin/tool\" {x}; ./run {x}", {}},
      // A "/" inside the expansion leaves the name free to be eval.
      {"`: >/dev/null`eval '{x}'", {computed("{x}")}},
      {"\"$(echo ')' >/dev/null)\"eval {x}", {computed("{x}")}},
      {"`:`\\\nalias k='{x}'", {computed("{x}")}},
      // Once aliases are defined, a plain name may be one.
      {"alias e=eval\ne '{x}'",
       {"placeholder '{x}' cannot stand inside the argument of a command "
        "that an alias may stand for, which could be eval, trap or alias: "
        "write the command name out as plain text"}},
      {"alias e=eval\n\"e\" {x}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_problems(c.text), c.problems);
  }
  // A refused command renders with no value at all.
  const ValueMap p = Value::map({{"x", "1"}}).as_map();
  std::string error;
  EXPECT_FALSE(render_command("eval {x}", p, {}, &error));
  EXPECT_EQ(error, code("{x}", "eval"));
}

// The values of accepted commands stay data around these builtins.
TEST(ShellWordsTest, ValuesBesideCodeTakingBuiltinsStayData) {
  const std::string value = "$(echo run) `echo run`; echo run";
  const ValueMap p = Value::map({{"x", value}}).as_map();
  for (const char* text : {"job={x}; trap 'printf %s \"$job\"' EXIT",
                           "x={x}; eval 'printf %s \"$x\"'",
                           "x={x}; command eval 'printf %s \"$x\"'",
                           "case {x} in eval) ;; *) printf %s {x};; esac"}) {
    SCOPED_TRACE(text);
    std::string error;
    std::optional<ShellCommand> command = render_command(text, p, {}, &error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(run_shell(command->text, command->variables), value);
  }
}

}  // namespace
}  // namespace korvane::tmpl
