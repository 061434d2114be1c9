/*
 * Tests rendering by cases: plain texts through render(), and shell commands through
 * render_command(), whose text and variables are checked directly or run by /bin/sh through
 * run_shell so that what the shell prints can be compared with the value. The helpers render_ok
 * and command_ok record a failed render and return an empty result, so one bad case fails its own
 * comparison and the table goes on. Parameters are built by params_of, and each case sets only the
 * options it needs.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "template/shell_testutil.h"

namespace korvane::tmpl {
namespace {

// No RenderOptions, so {run_dir} renders as the empty text here.
std::string render_ok(std::string_view text, const ValueMap& params) {
  auto out = render(text, params, {});
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? out.value() : "";
}

// With the default options there is no run directory: {run_dir} gets an empty variable, as the
// last run_dir check shows.
ShellCommand command_ok(std::string_view text, const ValueMap& params,
                        const RenderOptions& options = {}) {
  auto out = render_command(text, params, options);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? out.value() : ShellCommand{};
}

// What /bin/sh prints for the rendered command.
std::string shell_output(std::string_view text, const ValueMap& params) {
  const ShellCommand command = command_ok(text, params);
  return run_shell(command.text, command.variables);
}

// Keys are Values as well; Value::map builds the map and as_map takes it out.
ValueMap params_of(std::initializer_list<std::pair<Value, Value>> pairs) {
  return Value::map(pairs).as_map();
}

// Blocks that are no placeholder stay as written. "{}" ends right after its "{", "{ }" trims to
// nothing, and "{123}" starts with a digit. In "{{name}}" the first "}" closes the block at 0,
// whose content "{name" is neither a name nor a call. The scan then resumes at the last "}" and
// finds no "{", so all of it stays.
TEST(TemplateTest, PlainSubstitutionTable) {
  const ValueMap p = params_of({{"name", "World"},
                                {"n", 42},
                                {"flag", true},
                                {"f", 2.0},
                                {"big", 1e16},
                                {"small", 1e-05},
                                {"none", Value()},
                                {"brace", "{name}"}});
  struct Case {
    const char* text;
    const char* expected;
  };
  // The case "[{none}]" shows that the text form of an empty Value is "None", not the empty text a
  // missing parameter gives.
  const Case cases[] = {
      {"Hello {name}!", "Hello World!"},
      {"{ name }", "World"},
      {"{\tname\n}", "World"},
      {"{n} {flag} {f} {big} {small}", "42 true 2.0 1e+16 1e-05"},
      {"[{none}]", "[None]"},
      {"[{missing}]", "[]"},
      {"no placeholders", "no placeholders"},
      {"", ""},
      {"awk '{print $1}'", "awk '{print $1}'"},
      {"{} { } {123}", "{} { } {123}"},
      {"open { only", "open { only"},
      {"{brace}", "{name}"},  // one pass: a value is never scanned again
      {"{name}/", "World/"},
      {"{{name}}", "{{name}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render_ok(c.text, p), c.expected);
  }
}

// The last two cases show that spaces may stand around a function name, its "(" and its arguments,
// and that nested calls run from the inside out.
TEST(TemplateTest, FunctionTable) {
  const ValueMap p = params_of({{"x", "  a \"b\" $c `d` \\ 'e'  "},
                                {"u", "a b/ü?&"},
                                {"j", "q\"\n\x01"},
                                {"s", "hello"}});
  struct Case {
    const char* text;
    const char* expected;
  };
  // Replacing the empty text is expected to leave the value as it was.
  const Case cases[] = {
      {"{shell_quote(s)}", "'hello'"},
      {"{shell_quote(\"it's\")}", "'it'\\''s'"},
      {"{escape(x)}", "  a \\\"b\\\" \\$c \\`d\\` \\\\ 'e'  "},
      {"{wrap(s)}", "\"hello\""},
      {"{base64(s)}", "aGVsbG8="},
      {"{trim(x)}", "a \"b\" $c `d` \\ 'e'"},
      {"{replace(s, 'l', 'L')}", "heLLo"},
      {"{replace(s, '', 'L')}", "hello"},
      {"{json_escape(j)}", "q\\\"\\n\\u0001"},
      {"{url_encode(u)}", "a%20b%2F%C3%BC%3F%26"},
      {"{ wrap ( trim( s ) ) }", "\"hello\""},
      {"{base64(replace(s, \"h\", \"j\"))}", "amVsbG8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render_ok(c.text, p), c.expected);
  }
}

// The block ends at the first "}", so "{trim(s}" is the call "trim(s" with no ")". "{trim('s)}"
// has a literal that is never closed, "{trim(s) x}" has text after the call, and "{trim(1)}" has
// an argument that is neither a name nor a literal.
TEST(TemplateTest, BadCallsFailTheRender) {
  const ValueMap p = params_of({{"s", "x"}});
  const char* cases[] = {"{upper(s)}", "{replace(s)}", "{trim(s, s)}",
                         "{trim(s}",   "{trim('s)}",   "{trim(s) x}",
                         "{trim(1)}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto out = render(text, p, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_FALSE(out.error().message.empty());
  }
}

// A NUL in a value is the client's error and names the parameter. The NUL at the start of the
// 10-byte template text is caught only by the check on the finished command text.
TEST(TemplateTest, NulByteFailsAShellCommandOnly) {
  const ValueMap p = params_of({{"s", std::string("a\0b", 3)}});
  auto value = render_command("echo {s}", p, {});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "Parameter 's' contains a NUL byte");
  EXPECT_TRUE(value.error().value_refused);
  // No parameters are given, so {s} here is an empty variable and the NUL comes from the template
  // text alone.
  auto text = render_command(std::string("echo \0 {s}", 10), {}, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "rendered command contains a NUL byte");
  EXPECT_FALSE(text.error().value_refused);  // the template's, not the client's
  EXPECT_TRUE(render("{s}", p, {}).has_value());
}

// A value that one environment string cannot carry is the client's error,
// named by its parameter; one that fits runs.
TEST(TemplateTest, ValuesLongerThanAnEnvironmentStringAreRefused) {
  // The name KORVANE_V_0 has 11 bytes, and "=" and the NUL add 2, so the largest value is 131072 -
  // 13 = 131059 bytes. This value, 131056 bytes, fits; the one below, 131060 bytes, does not.
  const std::string fits(128 * 1024 - 16, 'a');
  EXPECT_TRUE(render_command("echo {s}", params_of({{"s", fits}}), {}));
  // trim(s) checks that the error names the parameter inside the call, 's', and not the call.
  auto long_one =
      render_command("echo {trim(s)}", params_of({{"s", fits + "aaaa"}}), {});
  ASSERT_FALSE(long_one);
  EXPECT_TRUE(long_one.error().value_refused);
  EXPECT_EQ(long_one.error().message,
            "Parameter 's' is too long for the command (at most " +
                std::to_string(128 * 1024 - 13) + " bytes)");
}

// The text holds references only; the variable holds the value, or for a
// hand-quoting call in its own place, the value the shell unquoted it to.
TEST(TemplateTest, ShellReferencesByContext) {
  const std::string v = "a'b\"c$d";
  const ValueMap p = params_of({{"v", v}});
  // Exactly the value as one word: quoted where the text stands unquoted,
  // the form that also holds inside "..." and a here-document elsewhere.
  const std::string r = "\"${KORVANE_V_0}\"";
  const std::string d = "${KORVANE_V_0+\"${KORVANE_V_0}\"}";
  struct Case {
    const char* text;
    std::string expected;
    std::string value;
  };
  // A hand-quoting call keeps its quoted output in the variable wherever the shell would not have
  // unquoted it: shell_quote inside '...', and escape outside "...". The quoted here-document
  // <<'E' is written unquoted, with its "$" escaped.
  const Case cases[] = {
      {"echo {v}", "echo " + r, v},
      {"echo '{v}'", "echo ''" + r + "''", v},
      {"echo \"{v}\"", "echo \"" + d + "\"", v},
      {"echo {shell_quote(v)}", "echo " + r, v},
      {"echo {wrap(v)}", "echo " + r, v},
      {"echo \"{escape(v)}\"", "echo \"" + d + "\"", v},
      {"echo '{shell_quote(v)}'", "echo ''" + r + "''", "'a'\\''b\"c$d'"},
      {"echo {escape(v)}", "echo " + r, "a'b\\\"c\\$d"},
      {"echo \\'{v}", "echo \\'" + r, v},
      {"echo \\{v}", "echo \\\n" + r, v},
      {"cat <<E\n{v}\nE", "cat <<E\n" + d + "\nE", v},
      {"cat <<'E'\n$ {v}\nE", "cat <<E\n\\$ " + d + "\nE", v},
      {"echo # {v}", "echo # " + d, v},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ShellCommand command = command_ok(c.text, p);
    EXPECT_EQ(command.text, c.expected);
    ASSERT_EQ(command.variables.size(), 1u);
    EXPECT_EQ(command.variables[0].first, "KORVANE_V_0");
    EXPECT_EQ(command.variables[0].second, c.value);
  }
  // Each occurrence gets its own variable, numbered by how many came before it, even for the same
  // parameter.
  const ShellCommand two = command_ok("echo {v} '{v}'", p);
  EXPECT_EQ(two.text, "echo " + r + " ''\"${KORVANE_V_1}\"''");
  EXPECT_EQ(two.variables.size(), 2u);
  // Inside $(( )) only a number passes.
  const ShellCommand arith =
      command_ok("echo $(( {v} ))", params_of({{"v", "41"}}));
  EXPECT_EQ(arith.text, "echo $(( ${KORVANE_V_0} ))");
}

// Each value tries to run a command that creates the marker file. Passing means the shell printed
// the value unchanged and the file never appeared. The directory name carries the process id.
TEST(TemplateTest, RequestValuesNeverChangeWhatTheShellRuns) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("korvane-tmpl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "M").string();
  const std::string values[] = {
      "a; touch " + marker,     "$(touch " + marker + ")",
      "`touch " + marker + "`", "it's \"quoted\" $HOME",
      "a | touch " + marker,    "a & touch " + marker,
      "a\ntouch " + marker,     "\\'; touch " + marker + "; '",
      "\\\"; touch " + marker,  "${HOME}",
  };
  const char* templates[] = {
      "printf %s {x}",
      "printf %s '{x}'",
      "printf %s \"{x}\"",
      "printf %s {shell_quote(x)}",
      "printf %s {wrap(x)}",
      "printf %s \"{escape(x)}\"",
      "printf %s \"$(printf %s {x})\"",
      "printf %s \"$(printf %s '{x}')\"",
      "printf %s \"$(case {x} in *) printf %s {x};; esac)\"",
  };
  for (const char* tpl : templates) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(tpl) + " with " + value);
      const ValueMap p = params_of({{"x", value}});
      EXPECT_EQ(shell_output(tpl, p), value);
      EXPECT_FALSE(std::filesystem::exists(marker));
      // Removed after every case, so a marker made by one case cannot be blamed on the next.
      std::filesystem::remove(marker);
    }
  }
  std::filesystem::remove_all(dir);
}

// Ordinary templates in every common place: the shell prints exactly the
// value, ordinary or hostile.
TEST(TemplateTest, CommonPlacesGiveExactlyTheValue) {
  using Expect = std::function<std::string(const std::string&)>;
  // Each Expect gives what the shell should print for a value. A here-document adds a final
  // newline, and $( ) drops trailing newlines.
  const Expect same = [](const std::string& v) { return v; };
  const Expect line = [](const std::string& v) { return v + "\n"; };
  const Expect trimmed = [](std::string v) {  // $( ) drops final line ends
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  struct Case {
    const char* text;
    Expect expected;
  };
  const Case cases[] = {
      {"printf '%s|' {x} \"{x}\" '{x}' a{x}b \"a{x}b\" 'a{x}b'",
       [](const std::string& v) {
         return v + "|" + v + "|" + v + "|a" + v + "b|a" + v + "b|a" + v + "b|";
       }},
      {"printf %s {shell_quote(x)} {wrap(x)} \"{escape(x)}\"",
       [](const std::string& v) { return v + v + v; }},
      {"printf %s \"$(printf %s {x})\"", trimmed},
      {"printf %s \"$(case {x} in *) printf %s {x};; esac)\"", trimmed},
      {"printf %s \"$(cat <<EOF\n{x}\nEOF\n)\"", trimmed},
      {"cat <<EOF\n{x}\nEOF", line},
      {"cat <<'EOF'\n{x}\nEOF", line},
      {"cat <<-EOF\n\t{x}\n\tEOF", line},
      {"case {x} in *) printf %s {x};; esac", same},
      {"printf %s {x} # {x}", same},
      {"v={x}; printf %s \"$v\"", same},
      {"printf %s {x} | cat && printf %s \"{x}\"",
       [](const std::string& v) { return v + v; }},
  };
  // The values include the empty text, shell metacharacters, what looks like a placeholder ("{x}",
  // never scanned again) and "-n", which stays an argument of "%s" rather than an option.
  const std::string values[] = {
      "hello",
      "it's \"quoted\" $HOME",
      "two\nlines",
      "",
      "  spaced  out ",
      "*",
      "-n",
      "\\",
      "}",
      "{x}",
      "${HOME}",
      "`id`",
      "$(id)",
      "%s",
      "a\\nb\\",
  };
  for (const Case& c : cases) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(c.text) + "\nwith: " + value);
      EXPECT_EQ(shell_output(c.text, params_of({{"x", value}})),
                c.expected(value));
    }
  }
}

// The shell unescapes the text inside backquotes and reads it again: no
// placeholder stands there, however deep.
TEST(TemplateTest, PlaceholdersInsideBackquotesAreRefused) {
  // The refusal text is the same at every odd depth, including 1999.
  const ValueMap p = params_of({{"x", "it's"}});
  const std::string why =
      "placeholder '{x}' cannot stand inside backquotes, whose text the "
      "shell reads twice; write $(...) instead";
  // Unescaped, a second "`" closes the first: an odd count encloses {x}.
  for (int depth : {1, 3, 1999}) {
    SCOPED_TRACE(depth);
    auto out = render_command(nested_backquotes(depth), p, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, why);
  }
  // render() knows nothing of backquotes, so at depth 2000 the placeholder is simply replaced by
  // the value.
  const std::string deep = nested_backquotes(2000);
  std::string plain = deep;  // without shell quoting nothing nests
  plain.replace(plain.find("{x}"), 3, "it's");
  EXPECT_EQ(render_ok(deep, p), plain);
  // Backquotes that end before the placeholder do not hold it.
  EXPECT_EQ(shell_output("printf %s `printf a`{x}", p), "ait's");
}

// run_dir is the run directory, or the empty text: never a request value.
TEST(TemplateTest, RunDirectoryWinsOverARequestValue) {
  // A request value named run_dir is present but must never be used.
  const ValueMap p = params_of({{"run_dir", "/etc"}});
  // The run directory has a space, yet stays one word because the reference is in double quotes.
  const ShellCommand command = command_ok("cat {run_dir}/in", p, {"/srv/r 1"});
  EXPECT_EQ(command.text, "cat \"${KORVANE_V_0}\"/in");
  EXPECT_EQ(command.variables[0].second, "/srv/r 1");
  EXPECT_EQ(render("{wrap(run_dir)}", p, {"/srv/r"}).value(), "\"/srv/r\"");
  // With no run directory, {run_dir} is the empty text even though a request value exists.
  EXPECT_EQ(render("[{run_dir}]", p, {}).value(), "[]");
  EXPECT_EQ(command_ok("echo {run_dir}", p).variables[0].second, "");
}

// Each of the eight names has an arity, and "upper" has none, so it is reported as no built-in
// function.
TEST(TemplateTest, BuiltinNamesMatchTheValidatorsSet) {
  for (const char* name : {"escape", "wrap", "base64", "shell_quote", "replace",
                           "trim", "json_escape", "url_encode"}) {
    EXPECT_TRUE(is_builtin_function(name)) << name;
  }
  EXPECT_FALSE(is_builtin_function("upper"));
}

}  // namespace
}  // namespace korvane::tmpl
