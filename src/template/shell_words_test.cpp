#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/shell_testutil.h"
#include "template/template.h"

namespace korvane::tmpl {
namespace {

// Redirection targets and brace expansion, which bash reads its own way:
// a descriptor to copy, a target a value could make /dev/tcp/HOST/PORT,
// {a,b} and {1..3}; a fixed directory before the value, a fixed
// descriptor, quoted braces and a read's source file load.
TEST(ShellWordsTest, TargetsAndBracesBashReadsItsOwnWay) {
  const std::string copy =
      "placeholder '{x}' cannot stand as the descriptor of >& or <&, which "
      "bash opens as a file (both output streams) when the value is no "
      "number; write the descriptor as fixed text (2>&1), or redirect to a "
      "file under a fixed directory: >/srv/out/{x} 2>&1";
  const std::string socket =
      "placeholder '{x}' cannot stand at the start of a redirection's "
      "target, where bash opens /dev/tcp/HOST/PORT and /dev/udp/HOST/PORT as "
      "a network connection to the host the value names; put a fixed "
      "directory before it: >/srv/out/{x}";
  const std::string braces =
      "placeholder '{x}' cannot stand in a text that holds a brace "
      "expansion ({a,b}, {1..3}, x{,.1}), which bash makes into several "
      "words and dash keeps as one; write each word out, or quote the "
      "braces ('{a,b}')";
  const std::string joined =
      "placeholder '{x}' cannot stand in a text that holds a placeholder "
      "joined to >& or <& ({x}>&2), where bash takes a {NAME} for a "
      "variable that holds a descriptor; put a blank before the operator";
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"echo hi >&{x}", {copy}},
      {"echo hi >& {x}", {copy}},
      {"cat <&{x}", {copy}},
      {"exec 3>&\"{x}\"", {copy}},
      {"echo hi {x}>&2", {joined}},
      {"echo > {x}", {socket}},
      {"echo >/{x}", {socket}},
      {"echo >/dev/t{x}", {socket}},
      {"echo >\"/dev/\"{x}", {socket}},
      {"echo >\"$d\"/{x}", {socket}},
      {"echo >> \"$(printf %s {x})\"", {socket}},
      {"echo 2>{x}", {socket}},
      {"echo hi > /srv/out/{x}; echo 2>&1 >./{x} {x}", {}},
      {"echo hi >/dev/null/{x}; echo >/dev/tcpx/{x}", {}},
      {"read -r v < /srv/{x}.txt; read -r w <./{x}", {}},
      {"for i in {1..3}; do echo {x}; done", {braces}},
      {"mv -- dir/{x}.log{,.1}", {braces}},
      {"eval{,} {x}", {braces}},
      {"echo a{b,\"$(echo c)\"}d {x}", {braces}},
      {"echo {x} '{a,b}' \"{1..3}\" \\{,\\} {}", {}},
      {"find . -name '*.log' -exec rm -- {} \\; ; echo {x}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_problems(c.text), c.problems);
  }
}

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
  const auto aliased = [](const std::string& block) {
    return "placeholder '" + block +
           "' cannot stand after a command that may define an alias (alias, "
           "eval, . or source, a trap on a signal, or a command whose name "
           "is not fixed text), which can change how the rest is read";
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
      // An assignment before the name is no name, whatever it joins.
      {"v={x}{x}; p=\"{x}/{x}\" w=$v{x} ./run {x}", {}},
      // A "/" inside the expansion leaves the name free to be eval.
      {"`: >/dev/null`eval '{x}'", {computed("{x}")}},
      {"\"$(echo ')' >/dev/null)\"eval {x}", {computed("{x}")}},
      {"`:`\\\nalias k='{x}'", {computed("{x}")}},
      // Once aliases may be defined, any word after may be read through
      // one, quoted ones too: an alias may open a quote.
      {"alias e=eval\ne '{x}'", {aliased("{x}")}},
      {"alias e=eval\n\"e\" {x}", {aliased("{x}")}},
      {"eval 'alias e=eval'\ne echo {x}", {aliased("{x}")}},
      {"trap 'alias e=eval' USR1\nkill -USR1 $$\ne echo {x}", {aliased("{x}")}},
      {"$a e=eval\ne echo {x}", {aliased("{x}")}},
      {". ./lib.sh\ne echo {x}", {aliased("{x}")}},
      {"trap 'rm -f \"$t\"' EXIT\necho {x}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_problems(c.text), c.problems);
  }
  // A refused command renders with no value at all.
  const ValueMap p = Value::map({{"x", "1"}}).as_map();
  auto out = render_command("eval {x}", p, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, code("{x}", "eval"));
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
    auto command = render_command(text, p, {});
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(run_shell(command.value().text, command.value().variables),
              value);
  }
}

// Where dash or bash reads a value as code, a variable name or arithmetic,
// or where the two read the text differently, the template does not load;
// the common forms beside them do.
TEST(ShellWordsTest, EveryPlaceEitherShellReadsAsCodeOrANameIsRefused) {
  struct Case {
    const char* text;
    const char* why;  // part of the first problem; nullptr: loads
  };
  const Case cases[] = {
      // Here-documents: pending ones per $( ), delimiter lines.
      {"cat <<EOF; y=$(\neval echo {x}\n)\nEOF", "a line break inside"},
      {"msg=\"$(cat <<EOF)\"\ntrap {x} EXIT\nEOF", "after the ')'"},
      {"cat <<EOF $(\neval echo {x}\nEOF\n)\nbody\nEOF", "a line break"},
      {"cat <<A $(cat <<B)\na1\nA\ntrap {x} EXIT\nB", "after the ')'"},
      {"cat <<EOF\nEO\\\nF\n: <<X\nEOF\neval echo {x}\nX", "ending in '\\'"},
      {"echo {x}\ncat <<EOF\nEO\\\nF\nEOF", "ending in '\\'"},
      {"cat <<EOF\n$(echo a\nEOF\n)\nEOF\necho {x}", "a line break"},
      {"echo `cat <<EOF`\n{x}\nEOF", "inside backquotes"},
      {"x=$(cat <<EOF\n{x}\nEOF\n)\necho \"$x\" {x}", nullptr},
      {"x=$(cat <<EOF\nb\nEOF)\neval echo {x}\nEOF\n)", "begins with"},
      {"compgen -C {x} a", "'compgen'"},
      {"cat <<A; cat <<B\n{x}\nA\n{x}\nB", nullptr},
      // for NAME do, and bash's for NAME { }.
      {"set -- a\nfor v do eval echo {x}; done", "argument of eval"},
      // (The first "{" to "}" is a block of the template, not a placeholder.)
      {"for v { eval echo '}' {x}; }", "argument of eval"},
      {"for v in {x}; do echo \"$v\" {x}; done", nullptr},
      {"for v in do; do echo {x}; done", nullptr},
      // A backslash after "$" would join with the reference.
      {"printf '[%s]\\n' \"cost: $\\{x}\"", "right after '$\\'"},
      {"printf %s \\{x} \"\\{x}\"", nullptr},
      // Code: . and source, builtin, exec, time.
      {". /dev/stdin <<EOF\necho {x}\nEOF", "argument of ."},
      {"source /dev/stdin <<EOF\necho {x}\nEOF", "argument of source"},
      {". {x}", "argument of ."},
      {"builtin eval echo {x}", "argument of eval"},
      {"time eval echo {x}", "argument of eval"},
      {"exec eval echo {x}", "argument of eval"},
      {"time -p printf %s {x}", nullptr},
      // bash's arithmetic and names.
      {"[[ {x} -eq 1 ]]", "'[[', which bash alone knows"},
      {"(( {x} > 1 ))", "((, which bash reads as arithmetic"},
      {"echo $[{x}+1]", "$[...]"},
      {"let n={x}+1", "'let'"},
      {"declare -i n; n={x}", "'declare'"},
      {"typeset n={x}", "'typeset'"},
      {"a[{x}]=1", "NAME[...]=..."},
      {"a=({x})", "NAME=(...)"},
      {"n+={x}", "NAME+=..."},
      {"printf -v {x} %s y", "takes variable names after -v"},
      {"printf {x} a", "as the format of printf"},
      {"printf -- {x}", nullptr},
      {"read {x} <<EOF\na\nEOF", "arguments of read"},
      {"read -r v <<EOF\n{x}\nEOF", nullptr},
      {"getopts ab {x}", "arguments of getopts"},
      {"unset {x}", "arguments of unset"},
      // A name made by a $(...), here-document bodies within it included.
      {"unset \"$(printf %s {x})\"", "arguments of unset"},
      {"unset \"$(cat <<EOF; printf .\n\\\\'<{x}\nEOF\n)\"",
       "arguments of unset"},
      {"export \"$(cat <<EOF\n{x}\nEOF\n)\"", "unless after a literal NAME="},
      {"unset \"$(cat <<EOF\n$(printf %s {x})\nEOF\n)\"", "arguments of unset"},
      {"read v \"`printf %s {x}`\" <<EOF\na\nEOF", "inside backquotes"},
      {"v=\"$(cat <<EOF\n{x}\nEOF\n)\"; read -r w <<EOF\n{x}\nEOF", nullptr},
      {"export {x}", "unless after a literal NAME="},
      {"export V={x} W=\"a {x}\"; readonly R={x}; local L={x}", nullptr},
      {"local -i n; n={x}", "options to local"},
      {"[ -v {x} ]", "after -v"},
      {"test -n {x} && [ {x} = a ]", nullptr},
      {"for (( i={x}; i<2; i++ )); do :; done", "(("},
      {"(( y = 1<<2 ))\neval echo {x}", "(("},
      {"echo ${!x} {x}", "${!...}"},
      {"echo ${a[1]} {x}", "${name[...}"},
      {"x={x}; echo ${x@P}", "${name@...}"},
      {"echo ${x:1} {x}", "${name:...}"},
      {"echo ${x:-a} ${x%b} {x}", nullptr},
      {"echo $((echo a) | cat) {x}", "a single ')'"},
      {"hash -p {x} ls", "arguments of hash"},
      {"PATH={x} ls", "to PATH"},
      {"echo ${x#[ab]} {x}", nullptr},
      {"PS4={x}; set -x", "to PS4"},
      {"OPTIND={x}", "to OPTIND"},
      {"export RANDOM=\"{x}\"", "to RANDOM"},
      {"PS4='+ '; x={x}", nullptr},
      {"export PATH=\"$HOME/bin:$PATH\" IFS=\"$(printf ':')\"\necho {x}",
       nullptr},
      {"PATH=\"$(printf %s {x})\" ls", "to PATH"},
      {"mapfile -t a <<EOF\n{x}\nEOF", "'mapfile'"},
      {"echo $'\\'' {x}", "$'...'"},
      {"eval &>/dev/null echo {x}", "&> or |&"},
      {"cat <(echo {x})", "process substitution"},
      {"cat <<< {x}", "<<<"},
      {"function f { echo '}' {x}; }", "'function'"},
      {"select v in a; do echo {x}; done", "'select'"},
      {"coproc eval echo {x}", "'coproc'"},
      // What stays the author's loads: the command word, values made
      // variables first.
      {"{x} --version", nullptr},
      {"ts=$(date +%s)\necho {x} \"$ts\"", nullptr},
      {"( (echo {x}) )", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> problems = command_problems(c.text);
    if (c.why == nullptr) {
      EXPECT_EQ(problems, std::vector<std::string>());
      continue;
    }
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find(c.why), std::string::npos)
        << problems.front();
    const ValueMap p = Value::map({{"x", "1"}}).as_map();
    auto out = render_command(c.text, p, {});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("placeholder '{x}' cannot stand"),
              std::string::npos)
        << out.error().message;
  }
}

}  // namespace
}  // namespace korvane::tmpl
