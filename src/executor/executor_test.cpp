/*
 * Runs aliases end to end through the EngineTest fixture. Each test installs an alias from YAML
 * into the process-wide configuration, runs it through execute_alias with optional request
 * parameters, and then checks the ExecutionResult, the log files and the shared run folders. The
 * tests cover lookup and validation failures, defaults, answer budgets, exit status, timeouts,
 * account switching, shell quoting, environment formatting, input and output file confinement,
 * folder archives and text decoding. ExecutorTest clears the correlation id on teardown, so a test
 * that sets one leaves none behind for the next.
 */
#include "executor/executor.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "config/alias_table.h"
#include "config/config.h"
#include "core/util.h"
#include "core/yaml.h"
#include "executor/executor_testutil.h"
#include "executor/run_settings.h"
#include "logger/logger.h"
#include "validator/definition.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;

// An unopenable file yields "", since the stream iterator then starts at its end.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the request map through a map Value, which keeps the pairs in the order given.
RequestParameters params_of(
    std::initializer_list<std::pair<Value, Value>> pairs) {
  return Value::map(pairs).as_map();
}

class ExecutorTest : public EngineTest {
 protected:
  // The correlation id names the per-run folders under LogDir and SharedDir that later tests
  // inspect, so it is reset before the fixture removes the temporary root.
  void TearDown() override {
    logger::set_correlation_id(std::nullopt);
    EngineTest::TearDown();
  }
};

// msg admits only lowercase letters and spaces and defaults to "hello"; the answer is stdout as
// plain text.
constexpr const char* kEcho = R"(
type: process
mode: inline
command: "echo {msg}"
parameters:
  msg: {validator: '^[a-z ]*$', default: hello}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// The alias name is quoted in single quotes, or in double quotes when it holds an apostrophe, as
// "it's" shows. A missing alias leaves process ids, return code and container ids unset.
TEST_F(ExecutorTest, AliasNotFoundCarriesOnlySuccessAndError) {
  ExecutionResult r = executor().execute_alias("backup");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "Alias 'backup' not found");
  EXPECT_FALSE(r.process_ids() || r.returncode() || r.container_ids());
  EXPECT_EQ(executor().execute_alias("it's").error(),
            "Alias \"it's\" not found");
}

// "BAD" fails the validator and "x" is unknown. The unexpected parameter is listed first, error
// joins every entry with ", " after the prefix, and no process is started.
TEST_F(ExecutorTest, InvalidParametersAreReportedInOrder) {
  install("echo", kEcho);
  const RequestParameters p = params_of({{"msg", "BAD"}, {"x", 1}});
  ExecutionResult r = executor().execute_alias("echo", &p);
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(r.validation_error());
  ASSERT_TRUE(r.errors().has_value());
  ASSERT_EQ(r.errors()->size(), 2u);
  EXPECT_EQ((*r.errors())[0], "Unexpected parameter: x");
  EXPECT_EQ(r.error(), "Parameter validation failed: " + (*r.errors())[0] +
                           ", " + (*r.errors())[1]);
  EXPECT_EQ(r.process_ids(), nullptr);
  EXPECT_EQ(p.size(), 2u);  // the caller's map is untouched
}

// The definition goes into the table directly, without validation. Type names are matched exactly,
// so "Process" is unknown.
TEST_F(ExecutorTest, UnknownTypeIsNotRun) {
  auto def = std::make_shared<AliasDefinition>();
  def->config = Value::map({{"name", "odd"}, {"type", "Process"}});
  auto table = std::make_shared<AliasTable>();
  table->add(Value("odd"), def);
  config().apply_aliases(table);
  ExecutionResult r = executor().execute_alias("odd");
  EXPECT_EQ(r.error(), "Unknown alias type: 'Process'");
  EXPECT_EQ(r.process_ids(), nullptr);
}

// An empty msg is replaced by the default "hello" in the run's copy only, so the caller's map
// still holds "". A run with no parameters at all also succeeds.
TEST_F(ExecutorTest, DefaultsFillAndTheCallersMapStaysUnchanged) {
  install("echo", kEcho);
  const RequestParameters p = params_of({{"msg", ""}});
  ExecutionResult r = executor().execute_alias("echo", &p);
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(r.stdout_text(), "hello\n");
  EXPECT_EQ(p.find("msg")->as_text(), "");
  EXPECT_TRUE(executor().execute_alias("echo").success());
}

// An executor counts its runs' answers in the budget it was given: with
// that budget full, a run is answered busy; with room, the answer's share
// is held in it until the answer is gone.
TEST_F(ExecutorTest, RunsCountTheirAnswersInTheGivenBudget) {
  install("echo", kEcho);
  // The budget holds 1000 bytes in all.
  AnswerMemory budget(1000, std::chrono::milliseconds(20));
  std::unique_ptr<AnswerMemory::Lease> held = budget.enter();
  ASSERT_TRUE(held);
  // The lease takes the whole 1000, so a run counted in this budget finds no room.
  ASSERT_TRUE(held->take(1000));
  Executor given(config(), budget);
  ExecutionResult busy = given.execute_alias("echo");
  EXPECT_TRUE(busy.no_room()) << busy.error().value_or("");
  // The fixture's executor is not tied to this budget and runs normally.
  EXPECT_TRUE(executor().execute_alias("echo").success());
  // Dropping the lease returns its 1000 bytes to the budget.
  held.reset();
  ASSERT_EQ(budget.in_use(), 0u);
  ExecutionResult r = given.execute_alias("echo");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(r.stdout_text(), "hello\n");
  EXPECT_GT(budget.in_use(), 0u);
  // Replacing the result frees the answer, and its share returns to the budget.
  r = ExecutionResult();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Exit code 3 still counts as success. The two streams are kept apart, and file_outputs is present
// but empty because no file sources are named.
TEST_F(ExecutorTest, ExitStatusIsASuccess) {
  install("three", R"(
type: process
mode: inline
command: "echo out; echo err >&2; exit 3"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  ExecutionResult r = executor().execute_alias("three");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.returncode(), std::optional<int64_t>(3));
  EXPECT_EQ(r.stdout_text(), "out\n");
  EXPECT_EQ(r.stderr_text(), "err\n");
  ASSERT_TRUE(r.process_ids() && r.process_ids()->pid);
  EXPECT_TRUE(r.file_outputs() && r.file_outputs()->empty());
  EXPECT_FALSE(r.error().has_value());
}

// exec replaces the shell with sleep, so the run outlives its 3-second timeout. returncode is
// present but holds no value. preserveStreams keeps stdout.log under LogDir/<correlation id>,
// while the run folder made for in.txt under SharedDir is removed.
TEST_F(ExecutorTest, TimeOutKeepsTheStreamAndRemovesTheRunDirectory) {
  logger::set_correlation_id("corr-timeout");
  install("slow", R"(
type: process
mode: inline
timeout: 3
command: "echo a; exec sleep 600"
preserveStreams: true
files: [{location: in.txt, content: x}]
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  ExecutionResult r = executor().execute_alias("slow");
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(r.timed_out());
  ASSERT_TRUE(r.returncode().has_value());
  EXPECT_FALSE(r.returncode()->has_value());
  EXPECT_EQ(r.error(), "Command timed out after 3 seconds");
  EXPECT_FALSE(r.stdout_text() || r.stderr_text() || r.file_outputs());
  EXPECT_EQ(slurp(log_dir_ + "/corr-timeout/stdout.log"), "a\n");
  EXPECT_FALSE(fs::exists(shared_ + "/corr-timeout"));
}

// An executor given a configuration of its own finds its aliases there and
// reads its settings (MaxTimeout, SharedDir, LogDir) from it alone.
TEST_F(ExecutorTest, RunsReadTheConfigurationTheExecutorWasGiven) {
  // The alias sets no timeout, so the run gets the own configuration's MaxTimeout of 2 seconds,
  // which is what the error text shows.
  logger::set_correlation_id("corr-own");
  const std::string own_shared = dir_ + "/own-shared";
  const std::string own_log = dir_ + "/own-log";
  const std::string path = dir_ + "/own.conf";
  std::ofstream(path) << "SharedDir " << own_shared << "\nLogDir " << own_log
                      << "\nMaxTimeout 2\n";
  Config own;
  own.load(path);
  Value cfg = parse_yaml(R"(
name: slow
type: process
mode: inline
command: "echo a; exec sleep 600"
preserveStreams: true
files: [{location: in.txt, content: x}]
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)")
                  .value_or(Value());
  auto def = std::make_shared<AliasDefinition>();
  // Validated against the own configuration's MaxTimeout, not the fixture's.
  const std::vector<std::string> errors =
      validate_alias_definition(cfg, own.get("MaxTimeout"), def.get());
  ASSERT_TRUE(errors.empty()) << errors.front();
  auto table = std::make_shared<AliasTable>();
  table->add(Value("slow"), def);
  own.apply_aliases(table);

  Executor engine(own);
  ExecutionResult r = engine.execute_alias("slow");
  EXPECT_TRUE(r.timed_out());
  EXPECT_EQ(r.error(), "Command timed out after 2 seconds");
  EXPECT_EQ(slurp(own_log + "/corr-own/stdout.log"), "a\n");
  // SharedDir itself is created, but the per-run folder in it is removed. Nothing appears under
  // the fixture's folders.
  EXPECT_TRUE(fs::is_directory(own_shared));
  EXPECT_FALSE(fs::exists(own_shared + "/corr-own"));
  EXPECT_FALSE(fs::exists(log_dir_ + "/corr-own"));
  EXPECT_FALSE(fs::exists(shared_ + "/corr-own"));
  // The process-wide table has no such alias.
  EXPECT_EQ(executor().execute_alias("slow").error(), "Alias 'slow' not found");
}

// Rules traced by the cases: absent timeout with no maximum gives 60; absent with a maximum gives
// the maximum; 10 under 30 stays; 90 is capped to 30; true gives 1. Without a maximum, large
// values pass unchanged, and a value beyond 64 bits becomes INT64_MAX before any cap, so the cap
// still yields 30.
TEST_F(ExecutorTest, TimeoutResolutionTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Value beyond_64_bits = BigInt{"99999999999999999999999"};
  struct Case {
    Value alias_timeout;      // none = absent
    const char* max_timeout;  // "" = unset
    int64_t expected;
  };
  const Case cases[] = {
      {Value(), "", 60},
      {Value(), "30", 30},
      {int64_t{10}, "30", 10},
      {int64_t{90}, "30", 30},
      {true, "", 1},
      // Used unchanged, however long; beyond 64 bits the largest there is.
      {int64_t{10'000'000'000}, "", 10'000'000'000},
      {int64_t{kMax}, "", kMax},
      {beyond_64_bits, "", kMax},
      {beyond_64_bits, "30", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plain_text_form(c.alias_timeout) + "/" + c.max_timeout);
    // An empty max_timeout string means MaxTimeout is left unset.
    if (*c.max_timeout) {
      load_settings({std::string("MaxTimeout ") + c.max_timeout});
    } else {
      load_settings();
    }
    Value alias = Value::map({{"type", "process"}});
    if (!c.alias_timeout.is_none()) {
      alias.mutable_map().set("timeout", c.alias_timeout);
    }
    // Resolves the timeout without running anything, from the parsed alias and the configured
    // maximum.
    EXPECT_EQ(_resolve_timeout(read_typed_alias(alias),
                               RunSettings::read(config()).max_timeout),
              c.expected);
  }
}

// Skipped unless running as root, since switching account needs it. run_dir's validator admits
// only "", so callers cannot set it, yet the command receives the run folder. The expected text is
// nobody's uid, then its gid as its only group, which also shows the account can write to out/.
TEST_F(ExecutorTest, AccountSwitchRunsAsTheAccountAndCanWriteOutputs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  logger::set_correlation_id("corr-user");
  install("whoami", R"(
type: process
mode: inline
user: nobody
parameters: {run_dir: {validator: '^$'}}
command: "id -u > {run_dir}/out/id.txt; id -G >> {run_dir}/out/id.txt"
output: {single_value: {source: out/id.txt, content-type: text/plain}}
)");
  ExecutionResult r = executor().execute_alias("whoami");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string expected =
      std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n";
  EXPECT_EQ(*r.file_outputs()->find("out/id.txt"), expected);
  EXPECT_FALSE(fs::exists(shared_ + "/corr-user"));
}

// The account lookup fails before the start: process_ids exists but has no pid, no "Executing
// process" line is logged, and the run folder made for a.txt is removed.
TEST_F(ExecutorTest, UnknownAccountFailsBeforeTheStart) {
  logger::set_correlation_id("corr-nouser");
  install("ghost", R"(
type: process
mode: inline
user: no-such-account-x
files: [{location: a.txt}]
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  logger::CaptureSink capture;
  ExecutionResult r = executor().execute_alias("ghost");
  EXPECT_FALSE(r.success());
  ASSERT_NE(r.process_ids(), nullptr);
  EXPECT_FALSE(r.process_ids()->pid.has_value());
  EXPECT_FALSE(capture.contains("Executing process"));
  EXPECT_TRUE(capture.contains("Process execution error: "));
  EXPECT_FALSE(fs::exists(shared_ + "/corr-nouser"));
}

// {x} is used unquoted, single-quoted and double-quoted. Every value must print literally three
// times, and the marker file must never appear.
TEST_F(ExecutorTest, InjectionAttemptsArePrintedLiterally) {
  const std::string marker = dir_ + "/M";
  install("say", R"(
type: process
mode: inline
parameters: {x: {}}
command: "printf %s {x}; printf '|%s' '{x}'; printf '|%s' \"{x}\""
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  const std::string values[] = {
      "a; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
      "it's \"q\"",         "a | touch " + marker,     "a & touch " + marker,
      "a\ntouch " + marker};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    const RequestParameters p = params_of({{"x", v}});
    ExecutionResult r = executor().execute_alias("say", &p);
    ASSERT_TRUE(r.success()) << r.error().value_or("");
    EXPECT_EQ(r.stdout_text(), v + "|" + v + "|" + v);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Shows how values become strings: true becomes "true", 2.0 keeps its decimal, the exponents print
// as "1e+16" and "1e-05", and F is rendered from the template, space included.
TEST_F(ExecutorTest, EnvironmentValueForms) {
  install("env", R"(
type: process
mode: inline
environment: {A: true, B: 42, C: 2.0, D: 1.0e+16, E: 1.0e-5, F: "{x}"}
parameters: {x: {}}
command: "printf '%s|' \"$A\" \"$B\" \"$C\" \"$D\" \"$E\" \"$F\""
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  const RequestParameters p = params_of({{"x", "v a"}});
  ExecutionResult r = executor().execute_alias("env", &p);
  EXPECT_EQ(r.stdout_text(), "true|42|2.0|1e+16|1e-05|v a|");
}

// The location comes from a parameter. Climbing out, an absolute path and a climb through a
// subfolder all fail the run, and nothing is left in SharedDir.
TEST_F(ExecutorTest, InputFileLocationsThatEscapeFailTheRun) {
  for (const char* location : {"../x", "/etc/x", "a/../../x"}) {
    SCOPED_TRACE(location);
    install("f", std::string(R"(
type: process
mode: inline
parameters: {loc: {}}
files: [{location: "{loc}", content: data}]
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)"));
    const RequestParameters p = params_of({{"loc", location}});
    ExecutionResult r = executor().execute_alias("f", &p);
    EXPECT_FALSE(r.success());
    EXPECT_FALSE(fs::exists(shared_ + "/x"));
    EXPECT_TRUE(testing::list_dir(shared_).empty());
  }
}

// Archive names sort bytewise, so "B" comes before "a". Files come before sub/b, and the empty
// folder adds no entry. In t.txt, CR LF becomes LF and the invalid byte 0xFF becomes U+FFFD. The
// removed gone/ gives "".
TEST_F(ExecutorTest, FolderOutputZipsInNameOrderAndPassesUnzip) {
  install("zip", R"(
type: process
mode: inline
parameters: {run_dir: {validator: '^$'}}
command: >-
  cd {run_dir}/out && echo 1 > a && echo 2 > B && echo 3 > c &&
  mkdir -p sub empty && echo 4 > sub/b && printf 'x\r\ny\377' > ../t.txt &&
  rmdir ../gone
output:
  multiple_values:
    - {parameter_name: folder, source: out/}
    - {parameter_name: file, source: t.txt}
    - {parameter_name: none, source: gone/}
)");
  ExecutionResult r = executor().execute_alias("zip");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(*r.file_outputs()->find("t.txt"), "x\ny\xEF\xBF\xBD");
  EXPECT_EQ(*r.file_outputs()->find("gone/"), "");  // removed by the run
  const std::string zip_path = dir_ + "/out.zip";
  {
    std::string error;
    std::optional<std::string> bytes =
        base64_decode(*r.file_outputs()->find("out/"));
    ASSERT_TRUE(bytes.has_value());
    std::ofstream(zip_path, std::ios::binary) << *bytes;
  }
  // unzip -tq checks the archive's integrity and exits 0 only when every entry is sound.
  EXPECT_EQ(std::system(("unzip -tq " + zip_path + " >/dev/null").c_str()), 0);
  FILE* list = popen(("unzip -Z1 " + zip_path).c_str(), "r");
  std::string names;
  char buf[256];
  while (fgets(buf, sizeof buf, list)) names += buf;
  pclose(list);
  EXPECT_EQ(names, "B\na\nc\nsub/b\n");
}

// out/ exists but is empty, so the answer is the fixed base64 text of an empty archive.
TEST_F(ExecutorTest, EmptyFolderOutputIsAnEmptyArchive) {
  install("empty", R"(
type: process
mode: inline
command: "true"
output: {single_value: {source: out/, content-type: text/plain}}
)");
  ExecutionResult r = executor().execute_alias("empty");
  EXPECT_EQ(*r.file_outputs()->find("out/"),
            "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==");
}

// A symbolic link and a FIFO as file outputs give "". Inside the folder, links to /dev/zero and
// /etc are left out, so only "real" appears in the raw archive bytes.
TEST_F(ExecutorTest, PlantedLinksFifosAndDevicesYieldNothing) {
  install("planted", R"(
type: process
mode: inline
parameters: {run_dir: {validator: '^$'}}
command: >-
  cd {run_dir} && ln -s /etc/passwd link.txt && mkfifo fifo.txt &&
  ln -s /dev/zero out/zero && ln -s /etc out/etc && echo ok > out/real
output:
  multiple_values:
    - {parameter_name: link, source: link.txt}
    - {parameter_name: fifo, source: fifo.txt}
    - {parameter_name: folder, source: out/}
)");
  ExecutionResult r = executor().execute_alias("planted");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(*r.file_outputs()->find("link.txt"), "");
  EXPECT_EQ(*r.file_outputs()->find("fifo.txt"), "");
  std::optional<std::string> zip =
      base64_decode(*r.file_outputs()->find("out/"));
  ASSERT_TRUE(zip.has_value());
  EXPECT_NE(zip->find("real"), std::string::npos);
  EXPECT_EQ(zip->find("passwd"), std::string::npos);
  EXPECT_EQ(zip->find("zero"), std::string::npos);
}

// On stdout a lone 0xFF fails the run, unlike in a file output where it is replaced, but the pid
// is still reported.
TEST_F(ExecutorTest, UndecodableOutputFailsTheRunWithItsPid) {
  install("bin", R"(
type: process
mode: inline
command: "printf '\\377'"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  ExecutionResult r = executor().execute_alias("bin");
  EXPECT_FALSE(r.success());
  ASSERT_TRUE(r.process_ids() && r.process_ids()->pid.has_value());
}

// Both CR LF and a lone CR become LF.
TEST_F(ExecutorTest, CrLfBecomesLf) {
  install("crlf", R"(
type: process
mode: inline
command: "printf 'a\\r\\nb\\rc'"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  EXPECT_EQ(executor().execute_alias("crlf").stdout_text(), "a\nb\nc");
}

}  // namespace
}  // namespace korvane
