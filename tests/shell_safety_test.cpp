// Request values against process commands whose shell grammar is easy to
// misjudge, through the real service: a value reaches the shell only as
// the expansion of a variable, so it never runs, and a placeholder where no
// reference is safe keeps the service from loading the alias.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKey[] = "ShellKey-41c9e2";

// The parameters of every alias here.
const std::vector<std::string> kParameters = {"x", "name", "run_dir"};

struct Alias {
  const char* name;
  const char* command;
};
const Alias kAliases[] = {
    // Strips a leading quote with ${...#"'"}, a common idiom.
    {"strip", "name={name}\nname=\"${name#\"'\"}\"\necho \"$name\" {x}"},
    // A comment line after a line continuation.
    {"archive", "ls /etc/hostname \\\n#  --exclude={x}\necho archived"},
    // Double quotes inside $( ) inside double quotes.
    {"result", "echo \"Result: $(echo \"{x}\" | tr a-z A-Z)\""},
    // A nested shell written the safe way: the value is an argument.
    {"inner", "sh -c 'printf %s \"$1\"' sh {x}"},
    {"plain", "printf %s {x}"},
    {"run_dir", "printf %s \"[{run_dir}]\""},
};

// Templates that a shell reads in ways easy to misjudge, each loaded: a
// case pattern's ")" inside $( ), arithmetic opened across a line
// continuation, a here-document whose value holds its delimiter, and the
// safe form of a trap.
const Alias kLoaded[] = {
    {"mode_report",
     "echo \"$( (case {name} in quiet) :;; *) echo report;; esac); "
     "printf 'file: %s\\n' {x} )\""},
    {"next_id", "echo next id: $\\\n(( {x} + 1 ))"},
    {"heredoc_line", "cat <<EOF\n{x}\nEOF"},
    {"trap_safe", "job={x}; trap 'printf \"done %s\\n\" \"$job\"' EXIT"},
};

class ShellSafetyE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    s_->settings["LogLevel"] = "debug";
    s_->settings["AppLog"] = s_->dir.file("logs/app.log") + " debug";
    std::string aliases;
    std::string names = "withenv, envonly, arith";
    for (const Alias& a : kAliases) {
      aliases += literal_alias(a.name, kParameters, a.command);
      names += std::string(", ") + a.name;
    }
    aliases += literal_alias("withenv", kParameters, "printf %s \"$EXTRA\" {x}",
                             "  environment:\n    EXTRA: 'e:{x}:'\n");
    aliases += literal_alias("envonly", kParameters, "printf %s \"$EXTRA\"",
                             "  environment:\n    EXTRA: 'e:{x}:'\n");
    aliases += literal_alias("arith", kParameters,
                             "echo $(( {x} + 1 )) \"$(( {x} ))\"");
    std::string twenty = "printf %s";
    for (int i = 0; i < 20; ++i) twenty += " {x}";
    aliases += literal_alias("twenty", kParameters, twenty);
    names += ", twenty";
    for (const Alias& a : kLoaded) {
      aliases += literal_alias(a.name, kParameters, a.command);
      names += std::string(", ") + a.name;
    }
    s_->dir.write("aliases/a.yaml", aliases);
    s_->dir.write("auth/users.yaml", user_file("ann", "[" + names + "]", kKey));
    service_ = s_->start().release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
  }

  static HttpResult call(const std::string& alias, const nlohmann::json& body) {
    return http(
        "POST", s_->url("/v1/" + alias),
        {"Content-Type: application/json", std::string("X-API-Key: ") + kKey},
        body.dump());
  }

  static ServiceDir* s_;
  static Process* service_;
};

ServiceDir* ShellSafetyE2eTest::s_ = nullptr;
Process* ShellSafetyE2eTest::service_ = nullptr;

TEST_F(ShellSafetyE2eTest, HostileValuesNeverRun) {
  const std::string m = s_->dir.file("PWNED");
  const std::string values[] = {
      "x; touch " + m,           "x\ntouch " + m + "\n",
      "$(touch " + m + ")",      "`touch " + m + "`",
      "(touch " + m + ")",       "'; touch " + m + "; '",
      "\\\"; touch " + m + " #", "it's \"quoted\" $HOME",
      "line one\nline two",
  };
  for (const Alias& a : kAliases) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(a.name) + " with " + value);
      HttpResult r = call(a.name, {{"x", value}, {"name", value}});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_FALSE(std::filesystem::exists(m));
      std::filesystem::remove(m);
      if (std::string(a.name) == "inner" || std::string(a.name) == "plain") {
        EXPECT_EQ(r.body, value);
      }
      if (std::string(a.name) == "archive") {
        EXPECT_EQ(r.body, "/etc/hostname\narchived\n");
      }
    }
  }
  EXPECT_EQ(call("strip", {{"name", "'abc"}, {"x", "'x"}}).body, "abc 'x\n");
  EXPECT_EQ(call("result", {{"x", "abc"}}).body, "Result: ABC\n");
}

// The values reach the child beside the alias's own environment.
TEST_F(ShellSafetyE2eTest, ValuesArriveBesideTheAliasEnvironment) {
  const std::string value = "it's \"quoted\" $HOME\n`x`";
  HttpResult r = call("withenv", {{"x", value}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "e:" + value + ":" + value);
  // One the environment cannot carry is the client's error there too.
  r = call("envonly", {{"x", std::string("a\0b", 3)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Parameter 'x' contains a NUL byte"));
  r = call("envonly", {{"x", std::string(200 * 1024, 'a')}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Parameter 'x' is too long for the "
                                "environment variable 'EXTRA'"));
}

// Inside $(( )) the shell evaluates what it expands, where `PATH=0` would
// assign: only decimal numbers pass, leading zeros and all. A value that
// cannot reach the shell is the client's error: 400 with the parameter
// named, the alias not run, nothing logged as an error.
TEST_F(ShellSafetyE2eTest, ArithmeticTakesNumbersOnly) {
  HttpResult r = call("arith", {{"x", "41"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "42 41\n");
  EXPECT_EQ(call("arith", {{"x", "010"}}).body, "11 10\n");
  const std::string m = s_->dir.file("PWNED");
  const std::string integer =
      "Parameter 'x' must be a decimal integer where the command computes "
      "with it";
  const std::pair<std::string, std::string> cases[] = {
      {"PATH=0", integer},
      {"y[$(touch " + m + ")]", integer},
      {"1)) ; touch " + m, integer},
      {"0x10", integer},
      {std::string("4\0"
                   "1",
                   3),
       "Parameter 'x' contains a NUL byte"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value.substr(0, 40));
    r = call("arith", {{"x", value}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"errors", {error}}}).dump() + "\n");
    EXPECT_FALSE(std::filesystem::exists(m));
  }
  // Too long for the environment in any place, not only in arithmetic.
  r = call("plain", {{"x", std::string(200 * 1024, 'a')}});
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_EQ(r.body, nlohmann::json({{"errors",
                                     {"Parameter 'x' is too long for the "
                                      "command (at most 131059 bytes)"}}})
                            .dump() +
                        "\n");
  const std::string log = s_->app_log();
  EXPECT_THAT(log, HasSubstr("must be a decimal integer"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// Values that each fit but together pass what one program start takes
// (the kernel's E2BIG) are the client's error, like one value too long.
TEST_F(ShellSafetyE2eTest, ValuesPastTheStartLimitTogetherAnswer400) {
  HttpResult r = call("twenty", {{"x", std::string(131000, 'a')}});
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_THAT(r.body, HasSubstr("{\"errors\":[\"Parameter values are too "
                                "long together for the command (2620430 "
                                "bytes of values; with the command and its "
                                "environment the system takes at most "));
  r = call("twenty", {{"x", std::string(1000, 'a')}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(20000, 'a'));
}

// A request never sets {run_dir}: without a run directory it is empty,
// which the load warns about.
TEST_F(ShellSafetyE2eTest, RunDirIsNeverTheClients) {
  HttpResult r = call("run_dir", {{"run_dir", "/etc"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  const std::string warning =
      "a.yaml: alias 'run_dir': {run_dir} in 'command' is the empty text: "
      "the alias gets no run directory (it has no files and no file "
      "outputs)";
  EXPECT_THAT(s_->app_log(), HasSubstr(warning));
  EXPECT_THAT(s_->app_log(), Not(HasSubstr("alias 'plain': {run_dir}")));
}

// The debug line of a run shows references; the value stays out of it.
TEST_F(ShellSafetyE2eTest, TheDebugLineShowsReferences) {
  const std::string secret = "value-7d21c0";
  EXPECT_EQ(call("plain", {{"x", secret}}).body, secret);
  const std::string log = s_->app_log();
  EXPECT_THAT(log, HasSubstr("Executing process: 'printf %s "
                             "\"${KORVANE_V_0}\"'"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// Each value arrives as exactly its own text, one word, in places the
// shell reads in more than one pass.
TEST_F(ShellSafetyE2eTest, ValuesArriveIntactWhereTheGrammarIsSubtle) {
  const std::string m = s_->dir.file("PWNED");
  const std::string hostile[] = {"*  $(touch " + m + ") `touch " + m + "`",
                                 "a\nEOF\nb", "PATH=0", "'\"\\ \t$HOME"};
  for (const std::string& v : hostile) {
    SCOPED_TRACE(v);
    EXPECT_EQ(call("mode_report", {{"name", "quiet"}, {"x", v}}).body,
              "file: " + v + "\n");
    EXPECT_EQ(call("mode_report", {{"name", v}, {"x", "f"}}).body,
              "report\nfile: f\n");
    EXPECT_EQ(call("heredoc_line", {{"x", v}}).body, v + "\n");
    EXPECT_EQ(call("trap_safe", {{"x", v}}).body, "done " + v + "\n");
    EXPECT_FALSE(std::filesystem::exists(m));
  }
  EXPECT_EQ(call("next_id", {{"x", "41"}}).body, "next id: 42\n");
  for (const char* v : {"API_TOKEN", "PATH=0", "1+1"}) {
    EXPECT_EQ(call("next_id", {{"x", v}}).status, 400) << v;
  }
}

// Places whose text the shell reads again, as code or after unescaping:
// each alias is refused at load, named with its placeholder.
TEST(ShellSafetyLoadE2eTest, PlacesReadTwiceAreRefused) {
  const std::string backquotes =
      "' cannot stand inside backquotes, whose text the shell reads twice; "
      "write $(...) instead\n";
  const std::string code =
      ", which the shell runs as code: assign the value to a variable "
      "first and use the variable inside the string, e.g. job={job}; trap "
      "'rm -f \"/tmp/job-$job.lock\"' EXIT\n";
  struct Case {
    const char* name;
    const char* command;
    std::string error;
  };
  const Case cases[] = {
      {"hits", "echo \"Hits: `grep -i -- \\\"{word}\\\" data.txt`\"",
       "placeholder '{word}" + backquotes},
      {"report",
       "report=\"`cat <<EOF\nBuilt on `uname -n`\n{job}\nEOF\n`\"\n"
       "echo \"$report\"",
       "placeholder '{job}" + backquotes},
      {"next", "echo next id: `echo \"\\$(( {n} + 1 ))\"`",
       "placeholder '{n}" + backquotes},
      {"cleanup", "trap 'rm -f /tmp/job-{job}.lock' EXIT\nsleep 1",
       "placeholder '{job}' cannot stand inside the argument of trap" + code},
      {"show", "alias show='echo Job: {x}'\nshow",
       "placeholder '{x}' cannot stand inside the argument of alias" + code},
      {"run", "eval \"echo {x}\"",
       "placeholder '{x}' cannot stand inside the argument of eval" + code},
  };
  ServiceDir s;
  std::string aliases, names;
  for (const Case& c : cases) {
    aliases += literal_alias(c.name, {"word", "job", "n", "x"}, c.command);
    names += std::string(names.empty() ? "" : ", ") + c.name;
  }
  s.dir.write("aliases/a.yaml", aliases);
  s.dir.write("auth/users.yaml", user_file("ann", "[" + names + "]", kKey));
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  for (const Case& c : cases) {
    EXPECT_THAT(f.err, HasSubstr(std::string("ERROR: a.yaml: alias '") +
                                 c.name + "': 'command' " + c.error));
  }
}

// "${x}" reads as a shell expansion: the alias is refused at load, named.
TEST(ShellSafetyLoadE2eTest, AnExpansionAroundAPlaceholderIsRefused) {
  ServiceDir s;
  s.dir.write("aliases/a.yaml",
              literal_alias("hello", kParameters, "echo \"Hello ${x}\""));
  s.dir.write("auth/users.yaml", user_file("ann", "[hello]", kKey));
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("ERROR: a.yaml: alias 'hello': 'command' "
                               "placeholder '{x}' cannot stand right after "
                               "'$'\n"));
}

}  // namespace
}  // namespace korvane::e2e
