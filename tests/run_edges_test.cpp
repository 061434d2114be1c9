// Runs at their edges through the real binary: file outputs that are not
// UTF-8, output of processes that a command leaves running, time limits of
// any size, container commands that render to nothing, container logs as
// written, and image refreshes whose pull hangs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "docker/test_engine.h"
#include "tests/service_testutil.h"
#include "warmcache/pull_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;

// A process alias; `command` goes between YAML double quotes; `timeout`
// empty: none.
std::string process(const std::string& name, const std::string& command,
                    const std::string& timeout) {
  return name + ":\n  type: process\n  mode: inline\n  command: \"" + command +
         "\"\n" + (timeout.empty() ? "" : "  timeout: " + timeout + "\n") +
         kStdoutOutput;
}

// A container alias; `command` goes between YAML double quotes; `rest`
// adds keys.
std::string container(const std::string& name, const std::string& image,
                      const std::string& command, const std::string& rest) {
  return name + ":\n  type: container\n  mode: inline\n  image: " + image +
         "\n  parameters:\n    x: {}\n  command: \"" + command + "\"\n" + rest +
         kStdoutOutput;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Alias "file_<name>": the bytes printf makes of `format` (escapes as
// printf reads them) as a file output.
std::string file_output(const std::string& name, const std::string& format) {
  std::string quoted;  // for YAML's double quotes
  for (char c : format) quoted += c == '\\' ? "\\\\" : std::string(1, c);
  return "file_" + name +
         ":\n  type: process\n  mode: inline\n"
         "  parameters:\n    run_dir: {validator: '^$'}\n"
         "  command: \"cd {run_dir} && printf '" +
         quoted +
         "' > out\"\n"
         "  output:\n    single_value: {source: out, content-type: "
         "text/plain}\n";
}

// One service with process aliases, started once for the suite.
class ProcessEdgesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    s_->dir.write(
        "aliases/a.yaml",
        process("late", "(sleep 5; echo late) & echo x", "1") +
            process("ticks",
                    "(for i in 1 2 3 4; do echo tick$i; sleep 1; done) & "
                    "echo started",
                    "") +
            process("long", "echo ok", "10000000000") +
            process("huge", "echo ok", "99999999999999999999999") +
            file_output("valid", "caf\\303\\251\\r\\nx") +
            file_output("invalid", "\\377\\376\\200") +
            file_output("mixed", "a\\342\\202\\r\\nb\\303") +
            file_output("empty", ""));
    s_->dir.write("auth/users.yaml",
                  user_file("ann",
                            "[late, ticks, long, huge, file_valid, "
                            "file_invalid, file_mixed, file_empty]",
                            "key-ann"));
    service_ = s_->start().release();
    if (!wait_until_serving(*s_, *service_)) ADD_FAILURE() << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
  }

  static ServiceDir* s_;
  static Process* service_;
};

ServiceDir* ProcessEdgesE2eTest::s_ = nullptr;
Process* ProcessEdgesE2eTest::service_ = nullptr;

TEST_F(ProcessEdgesE2eTest, PipesHeldPastTheLimitAreATimeOut) {
  HttpResult r = call_alias(*s_, "late");
  EXPECT_EQ(r.status, 408) << r.body;
}

TEST_F(ProcessEdgesE2eTest, OutputAfterTheShellExitsIsAllThere) {
  HttpResult r = call_alias(*s_, "ticks");
  ASSERT_EQ(r.status, 200) << r.body;
  // The background loop and the shell's own line may interleave.
  EXPECT_EQ(sorted_lines(r.body),
            (std::vector<std::string>{"started", "tick1", "tick2", "tick3",
                                      "tick4"}));
}

// A file output comes back as written where it is UTF-8, each sequence
// that is not as U+FFFD, its line ends as LF.
TEST_F(ProcessEdgesE2eTest, FileOutputsThatAreNotUtf8ComeBackReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* alias;  // see SetUpTestSuite for the bytes each writes
    std::string body;
  } cases[] = {
      {"file_valid", "caf\xC3\xA9\nx"},
      {"file_invalid", r + r + r},
      {"file_mixed", "a" + r + "\nb" + r},
      {"file_empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    HttpResult got = call_alias(*s_, c.alias);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(ProcessEdgesE2eTest, LimitsOfAnySizeAreNoLimit) {
  for (const char* alias : {"long", "huge"}) {
    SCOPED_TRACE(alias);
    HttpResult r = call_alias(*s_, alias);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "ok\n");
  }
}

// One service with container aliases on the test image.
class ContainerEdgesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::shared_ptr<docker::Client> client;
    if (!docker::testing::engine_problem(&client).empty()) return;
    const std::string image = docker::testing::kTestImage;
    s_ = new ServiceDir();
    s_->dir.write(
        "aliases/a.yaml",
        container("blank", image, " {x} ", "") +
            container("crlf", image, "printf 'a\\\\r\\\\nb\\\\rc\\\\n'", "") +
            container("long", image, "echo boxed", "  timeout: 10000000000\n") +
            container("log_valid", image,
                      "printf 'caf\\\\303\\\\251\\\\r\\\\n'", "") +
            container("log_invalid", image, "printf '\\\\377\\\\376'", "") +
            container("log_mixed", image,
                      "printf 'a\\\\342\\\\202\\\\r\\\\nb\\\\303'", "") +
            container("log_empty", image, "true", ""));
    s_->dir.write("auth/users.yaml",
                  user_file("ann",
                            "[blank, crlf, long, log_valid, log_invalid, "
                            "log_mixed, log_empty]",
                            "key-ann"));
    service_ = s_->start().release();
    if (!wait_until_serving(*s_, *service_)) ADD_FAILURE() << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    std::shared_ptr<docker::Client> client;
    KORVANE_REQUIRE_ENGINE(client);
    ASSERT_NE(s_, nullptr);
  }

  static ServiceDir* s_;
  static Process* service_;
};

ServiceDir* ContainerEdgesE2eTest::s_ = nullptr;
Process* ContainerEdgesE2eTest::service_ = nullptr;

TEST_F(ContainerEdgesE2eTest, CommandRenderingToBlanksRunsTheImagesOwn) {
  // The image's own command is a shell that ends at once without input;
  // an empty argument would not start at all.
  for (const char* json : {R"({"x": ""})", R"({"x": "   "})"}) {
    SCOPED_TRACE(json);
    HttpResult r = call_alias(*s_, "blank", json);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ContainerEdgesE2eTest, LogsComeBackWithTheirOwnLineEnds) {
  HttpResult r = call_alias(*s_, "crlf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a\r\nb\rc\n");
}

// A log comes back as written where it is UTF-8, each sequence that is
// not as U+FFFD (each byte, where the engine's log store replaced them
// before the service saw them), its line ends as written.
TEST_F(ContainerEdgesE2eTest, LogsThatAreNotUtf8ComeBackReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* alias;
    std::string body;
    std::string by_byte;  // as the engine replaces them
  } cases[] = {
      {"log_valid", "caf\xC3\xA9\r\n", "caf\xC3\xA9\r\n"},
      {"log_invalid", r + r, r + r},
      {"log_mixed", "a" + r + "\r\nb" + r, "a" + r + r + "\r\nb" + r},
      {"log_empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    HttpResult got = call_alias(*s_, c.alias);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_THAT(got.body, ::testing::AnyOf(c.body, c.by_byte));
  }
}

TEST_F(ContainerEdgesE2eTest, LimitsOfAnySizeAreNoLimit) {
  HttpResult r = call_alias(*s_, "long");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "boxed\n");
}

// The test image under the name of a registry that never answers, so that
// a refresh hangs while the run still finds its image.
class StalledImage {
 public:
  explicit StalledImage(std::shared_ptr<docker::Client> client)
      : client_(std::move(client)) {
    EXPECT_TRUE(
        client_->image_tag(docker::testing::kTestImage, registry.reference())
            .ok());
  }
  ~StalledImage() { (void)client_->image_remove(registry.reference(), false); }
  testutil::StalledRegistry registry;

 private:
  std::shared_ptr<docker::Client> client_;
};

TEST(RefreshE2eTest, AHungPullNeitherPoisonsTheImageNorOutlivesShutdown) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  StalledImage hung(client);
  StalledImage stalled(client);
  const std::string always = "  refreshImage: always\n";
  ServiceDir s;
  s.dir.write("aliases/a.yaml",
              container("first", hung.registry.reference(), "echo boxed",
                        always + "  timeout: 2\n") +
                  container("second", hung.registry.reference(), "echo boxed",
                            always + "  timeout: 120\n") +
                  container("third", stalled.registry.reference(), "echo boxed",
                            always + "  timeout: 1\n"));
  s.dir.write("auth/users.yaml",
              user_file("ann", "[first, second, third]", "key-ann"));
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();

  // The pull outlasts the run's whole limit, which leaves no time for the
  // container.
  EXPECT_NE(call_alias(s, "first").status, 200);
  EXPECT_THAT(s.app_log(), HasSubstr("timed out after 2s"));
  // The registry answers at once again while that pull still hangs. A
  // later run pulls on its own instead of waiting for the hung pull.
  hung.registry.refuse_new();
  HttpResult second = call_alias(s, "second");
  EXPECT_EQ(second.status, 200) << s.app_log();
  EXPECT_EQ(second.body, "boxed\n");

  // A pull still hanging at shutdown is cancelled.
  EXPECT_NE(call_alias(s, "third").status, 200);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  EXPECT_THAT(s.app_log(),
              HasSubstr("image pull(s) still running at shutdown"));
}

}  // namespace
}  // namespace korvane::e2e
