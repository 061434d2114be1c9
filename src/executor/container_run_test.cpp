/*
 * Runs container aliases end to end against a local engine through the ContainerTest fixture. Each
 * test builds an alias with `alias()`, installs it, calls `run()` and checks the ExecutionResult,
 * captured log lines, preserved files under `log_dir_`, and that neither the run directory under
 * `shared_` nor the container survives. Tests that change DOCKER_HOST, other environment variables
 * or the service logger level put them back before their assertions or at scope end, so a failed
 * check does not leak into later tests. `killed_id` and `DockerHost` support the last test, which
 * sends engine traffic through a relay that intercepts kill requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "docker/engine_relay_testutil.h"
#include "docker/test_engine.h"
#include "executor/container_engine.h"
#include "executor/container_testutil.h"
#include "executor/executor.h"
#include "logger/logger.h"
#include "testing/eventually.h"
#include "testing/patience.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ContainerTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A path that cannot be opened yields an empty string, so a missing preserved log shows up as a
// content mismatch.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A container alias of the test image; `body` adds keys.
std::string alias(const std::string& body,
                  const std::string& image = docker::testing::kTestImage) {
  // The default output reads `%stdOut` as text/plain and is added only when `body` has no
  // "output:" anywhere. For example, `alias("")` gives the type, mode and image lines plus that
  // default output.
  return "type: container\nmode: inline\nimage: " + image + "\n" + body +
         (body.find("output:") == std::string::npos
              ? "\noutput: {single_value: {source: '%stdOut', "
                "content-type: text/plain}}\n"
              : "\n");
}

class ContainerRunTest : public ContainerTest {
 protected:
  // Inspects the test image, recording a test failure if that fails. It returns the image id in
  // the form `_short_id` gives, or "" when inspection fails or `_short_id` yields nothing.
  std::string image_short_id() {
    auto image = client_->image_inspect(docker::testing::kTestImage);
    EXPECT_TRUE(image.ok());
    return _short_id(image.ok() ? image.value().id : "").value_or("");
  }
  // True only while the engine can still inspect the id. Tests use it after a run to show the
  // container was removed.
  bool container_exists(const std::string& short_id) {
    return client_->container_inspect(short_id).ok();
  }
};

// KORVANE_SERVICE_ONLY is set in the service's own environment, and the `env` output must not
// contain it. "hi {x}" with x=there renders "hi there", and FLAG true appears as "true". A nonzero
// exit still counts as success, carrying status 3.
TEST_F(ContainerRunTest, CompletedRunCarriesBothStreamsAndItsExitStatus) {
  ::setenv("KORVANE_SERVICE_ONLY", "secret", 1);
  install("three", alias(R"(
parameters: {x: {}}
environment: {GREETING: "hi {x}", FLAG: true}
command: "sh -c 'echo out $GREETING $FLAG; env; echo err >&2; exit 3'"
)"));
  RequestParameters params;
  params.set("x", "there");
  ExecutionResult r = run("three", params);
  ::unsetenv("KORVANE_SERVICE_ONLY");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(r.returncode(), std::optional<int64_t>(3));
  EXPECT_THAT(*r.stdout_text(), StartsWith("out hi there true\n"));
  EXPECT_THAT(*r.stdout_text(), Not(HasSubstr("KORVANE_SERVICE_ONLY")));
  EXPECT_EQ(r.stderr_text(), "err\n");
  const ContainerIds* ids = r.container_ids();
  ASSERT_TRUE(ids && ids->container_id);
  // The container id in the result is 12 characters long.
  EXPECT_EQ(ids->container_id->size(), 12u);
  EXPECT_EQ(ids->image_id, std::optional<std::string>(image_short_id()));
  // File outputs are present but empty, because the alias declares no file output.
  EXPECT_TRUE(r.file_outputs() && r.file_outputs()->empty());
  EXPECT_FALSE(r.error() || r.process_ids() || r.timed_out());
  // A completed container is removed before `run` returns.
  EXPECT_FALSE(container_exists(*ids->container_id));
}

TEST_F(ContainerRunTest, WithoutCommandTheImageDefaultRuns) {
  install("plain", alias(""));
  // The "Running container" line is logged at debug level, so the level is raised to capture it
  // and restored before any assertion can return early.
  logger::service_logger()->set_level(spdlog::level::debug);
  logger::CaptureSink capture;
  ExecutionResult r = run("plain");
  logger::service_logger()->set_level(spdlog::level::info);
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(r.returncode(), std::optional<int64_t>(0));
  EXPECT_TRUE(capture.contains(
      "Running container: image='korvane-test/busybox:latest' cmd=None"));
}

// Both an empty value and spaces make the command render to blanks. The log then shows a quoted
// cmd rather than None, while the empty stdout and status 0 come from the image default.
TEST_F(ContainerRunTest, CommandRenderingToBlanksRunsTheImageDefault) {
  // The test image's own command is a shell that ends at once (no input);
  // an empty argument list entry would fail to start instead.
  install("blank", alias("parameters: {x: {}}\ncommand: \" {x} \""));
  logger::service_logger()->set_level(spdlog::level::debug);
  for (const char* value : {"", "   "}) {
    SCOPED_TRACE(std::string("'") + value + "'");
    logger::CaptureSink capture;
    RequestParameters params;
    params.set("x", value);
    ExecutionResult r = run("blank", params);
    ASSERT_TRUE(r.success()) << r.error().value_or("");
    EXPECT_EQ(r.returncode(), std::optional<int64_t>(0));
    EXPECT_EQ(r.stdout_text(), "");
    EXPECT_TRUE(capture.contains("Running container: image='" +
                                 std::string(docker::testing::kTestImage) +
                                 "' cmd='"));
  }
  logger::service_logger()->set_level(spdlog::level::info);
}

TEST_F(ContainerRunTest, LogsKeepTheirLineEnds) {
  // YAML turns each `\\` into `\`, so printf receives `\r\n`, `\r`, `\n` and the octal byte
  // `\377`.
  install("crlf", alias(R"(command: "printf 'a\\r\\nb\\rc\\n\\377'")"));
  ExecutionResult r = run("crlf");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  // Carriage returns survive unchanged. The lone byte 0xFF is not valid UTF-8 and comes back as
  // U+FFFD, which is EF BF BD.
  EXPECT_EQ(r.stdout_text(), "a\r\nb\rc\n\xEF\xBF\xBD");
}

// The 30-second sleep outlasts the 10-second limit. preserveStreams and the content volume make
// the run write both stream logs and a run directory, and both cleanups are checked after the
// kill.
TEST_F(ContainerRunTest, TimeOutKillsKeepsTheLogsAndNamesTheFullLimit) {
  logger::set_correlation_id("corr-timeout");
  // The refresh pulls from the loopback registry first and uses part of
  // the limit; the message still names all of it.
  install("slow", alias(R"(
timeout: 10
refreshImage: always
preserveStreams: true
volumes: [{location: /in.txt, content: x}]
command: "sh -c 'echo before; echo warn >&2; sleep 30'"
)",
                        docker::testing::kRegistryImage));
  ExecutionResult r = run("slow");
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(r.timed_out());
  // On a timeout the return code is present but holds no status. This differs from the
  // unreachable-engine case, where it is absent altogether.
  ASSERT_TRUE(r.returncode().has_value());
  EXPECT_FALSE(r.returncode()->has_value());
  EXPECT_EQ(r.error(), "Container timed out after 10 seconds");
  const ContainerIds* ids = r.container_ids();
  ASSERT_TRUE(ids && ids->container_id);
  ASSERT_TRUE(ids->image_id);
  // A timed-out result carries no streams or file outputs. What the container wrote before the
  // kill reaches only the preserved logs under the correlation id.
  EXPECT_FALSE(r.stdout_text() || r.stderr_text() || r.file_outputs());
  EXPECT_EQ(slurp(log_dir_ + "/corr-timeout/stdout.log"), "before\n");
  EXPECT_EQ(slurp(log_dir_ + "/corr-timeout/stderr.log"), "warn\n");
  EXPECT_FALSE(fs::exists(shared_ + "/corr-timeout"));
  EXPECT_FALSE(container_exists(*ids->container_id));
}

// The image is absent from the loopback registry. The volume entry still makes the run create a
// run directory, which must be gone afterwards.
TEST_F(ContainerRunTest, MissingImageIsReportedWithoutIdsOrLeftovers) {
  logger::set_correlation_id("corr-missing");
  install("missing", alias("volumes: [{location: /in.txt}]",
                           "127.0.0.1:5000/korvane-test/absent:latest"));
  logger::CaptureSink capture;
  ExecutionResult r = run("missing");
  EXPECT_FALSE(r.success());
  EXPECT_THAT(*r.error(), StartsWith("Container image not found: "));
  EXPECT_THAT(*r.error(), HasSubstr("absent"));
  const ContainerIds* ids = r.container_ids();
  ASSERT_NE(ids, nullptr);
  // The ids object exists but is empty, since no image was resolved and no container was made.
  EXPECT_FALSE(ids->container_id.has_value() || ids->image_id.has_value());
  // A missing image gets its own message rather than the generic execution-error log line.
  EXPECT_FALSE(capture.contains("Container execution error"));
  EXPECT_FALSE(fs::exists(shared_ + "/corr-missing"));
}

TEST_F(ContainerRunTest, ContainerThatCannotStartIsRemovedAtOnce) {
  // The program does not exist in the image, so the container cannot start and the run fails with
  // the generic execution error.
  install("nostart", alias("command: /no/such/program"));
  logger::CaptureSink capture;
  ExecutionResult r = run("nostart");
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(capture.contains("Container execution error: "));
  const ContainerIds* ids = r.container_ids();
  ASSERT_NE(ids, nullptr);
  EXPECT_FALSE(ids->container_id.has_value() || ids->image_id.has_value());
  // TearDown finds no labelled container.
}

TEST_F(ContainerRunTest, UnreachableEngineFailsAndTheNextRunRetries) {
  logger::set_correlation_id("corr-nodocker");
  install("echo", alias(R"(
preserveStreams: true
volumes: [{location: /in.txt}]
command: "echo ok"
)"));
  // The previous value is saved so it can be restored before any assertion. An empty saved value
  // leads to unsetting.
  const char* before = std::getenv("DOCKER_HOST");
  const std::string saved = before ? before : "";
  ::setenv("DOCKER_HOST", ("unix://" + dir_ + "/no.sock").c_str(), 1);
  logger::CaptureSink capture;
  ExecutionResult r = run("echo");
  if (saved.empty()) {
    ::unsetenv("DOCKER_HOST");
  } else {
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  }
  EXPECT_FALSE(r.success());
  EXPECT_THAT(*r.error(), StartsWith("Docker not available: "));
  // No ids and no return code at all, because no engine was reached.
  EXPECT_FALSE(r.container_ids() || r.returncode());
  EXPECT_TRUE(capture.contains("Docker client unavailable: "));
  EXPECT_FALSE(fs::exists(shared_ + "/corr-nodocker"));
  // preserveStreams is set, yet no log directory is made when the engine is unreachable.
  EXPECT_FALSE(fs::exists(log_dir_));

  // With DOCKER_HOST restored, the same executor succeeds, so an earlier failure to connect is not
  // kept for later runs.
  ExecutionResult again = run("echo");
  ASSERT_TRUE(again.success()) << again.error().value_or("");
  EXPECT_EQ(again.stdout_text(), "ok\n");
}

// Exercises each volume kind with x=v: an auto file, a rendered source path "cfg/v.txt", a
// directory "out/", and an absolute host path. Writes to both read-only mounts fail, which echoes
// host-ro and cfg-ro.
TEST_F(ContainerRunTest, VolumesOfEveryKindAndTheirPreservation) {
  logger::set_correlation_id("corr-volumes");
  const std::string host = dir_ + "/host";
  fs::create_directories(host);
  std::ofstream(host + "/h.txt") << "from host";
  install("vols", alias(R"(
parameters: {x: {}}
preserveStreams: [{stream: stdout, flatten: true, filename: out.txt}]
volumes:
  - {location: /in/auto.txt, content: "auto {x}", preserve: flatten,
     preservePrefix: gen}
  - {source: "cfg/{x}.txt", location: /in/cfg.txt, mode: ro,
     content: "cfg {x}"}
  - {source: out/, location: /out/, preserve: true}
  - {source: )" + host + R"(, location: /host, mode: ro}
command: >-
  sh -c 'cat /in/auto.txt; echo; cat /in/cfg.txt; echo; cat /host/h.txt;
  echo; echo made > /out/result.txt;
  touch /host/new 2>/dev/null || echo host-ro;
  echo x >> /in/cfg.txt 2>/dev/null || echo cfg-ro'
output:
  multiple_values:
    - {parameter_name: out, source: '%stdOut'}
    - {parameter_name: result, source: out/result.txt}
)"));
  RequestParameters params;
  params.set("x", "v");
  ExecutionResult r = run("vols", params);
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_EQ(r.returncode(), std::optional<int64_t>(0));
  // `cat` of the auto and cfg files prints no newline of its own; each following `echo` ends the
  // line.
  EXPECT_EQ(r.stdout_text(), "auto v\ncfg v\nfrom host\nhost-ro\ncfg-ro\n");
  ASSERT_TRUE(r.file_outputs());
  EXPECT_EQ(*r.file_outputs()->find("out/result.txt"), "made\n");
  // The read-only host mount keeps /host/new from appearing on the host.
  EXPECT_FALSE(fs::exists(host + "/new"));
  EXPECT_FALSE(fs::exists(shared_ + "/corr-volumes"));

  // The order checked below is the directory kept for out/, its result.txt, the flattened auto
  // file with prefix "gen" plus a suffix, and the flattened stdout saved as
  // `corr-volumes_out.txt`.
  std::vector<std::string> preserved = testing::list_dir(log_dir_);
  ASSERT_EQ(preserved.size(), 4u) << ::testing::PrintToString(preserved);
  EXPECT_EQ(preserved[0], "corr-volumes");
  EXPECT_EQ(preserved[1], "corr-volumes/result.txt");
  EXPECT_EQ(slurp(log_dir_ + "/corr-volumes/result.txt"), "made\n");
  EXPECT_EQ(slurp(log_dir_ + "/corr-volumes_out.txt"), *r.stdout_text());
  EXPECT_THAT(preserved[2], StartsWith("corr-volumes_gen_"));
  EXPECT_EQ(slurp(log_dir_ + "/" + preserved[2]), "auto v");
}

TEST_F(ContainerRunTest, ExternalDirIsWhereTheEngineFindsTheRunDirectory) {
  // The engine's host has the shared directory elsewhere; here that place
  // holds a file of its own, so what the container reads shows which path
  // the engine was given.
  logger::set_correlation_id("corr-ext");
  const std::string external = dir_ + "/engine-view";
  fs::create_directories(external + "/corr-ext");
  std::ofstream(external + "/corr-ext/cfg.txt") << "engine view";
  // With ExternalDir set, the host path handed to the engine is the run file's path rewritten from
  // below the shared directory to below `external`.
  load_settings({"ExternalDir " + external});
  install("ext", alias(R"(
volumes: [{source: cfg.txt, location: /cfg.txt, content: service view}]
command: "cat /cfg.txt"
)"));
  ExecutionResult r = run("ext");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  // "engine view" proves the engine mounted `external/corr-ext/cfg.txt` and not the file the
  // service wrote.
  EXPECT_EQ(r.stdout_text(), "engine view");
  EXPECT_FALSE(fs::exists(shared_ + "/corr-ext"));
}

// The source is "{p}" before rendering, so the absolute-source shortcut does not apply. Both
// rendered values, one climbing out and one absolute, are rejected after rendering.
TEST_F(ContainerRunTest, SourcesLeavingTheRunDirectoryFailWithNothingWritten) {
  logger::set_correlation_id("corr-escape");
  install("escape", alias(R"(
parameters: {p: {}}
volumes: [{source: "{p}", location: /x, content: data}]
command: "true"
)"));
  for (const char* source : {"../other/x", "/etc/x"}) {
    SCOPED_TRACE(source);
    RequestParameters params;
    params.set("p", source);
    ExecutionResult r = run("escape", params);
    EXPECT_FALSE(r.success());
    // The error quotes the rendered source.
    EXPECT_THAT(*r.error(), HasSubstr(source));
    ASSERT_NE(r.container_ids(), nullptr);
    EXPECT_FALSE(r.container_ids()->container_id.has_value());
    // The shared directory holds nothing afterwards, not even an empty run directory.
    EXPECT_THAT(testing::list_dir(shared_), IsEmpty());
  }
}

// `{x}` appears once bare and once inside single quotes. Each value must reach the shell as
// exactly one argument, both times, with no word splitting, quoting or substitution.
TEST_F(ContainerRunTest, ARequestValueStaysOneArgument) {
  install("args", alias(R"(
parameters: {x: {}}
command: "sh -c 'for a in \"$@\"; do printf \"[%s]\" \"$a\"; done' sh {x} '{x}' end"
)"));
  const std::string values[] = {"a b", "it's \"q\" $(id) `id`; echo x", "",
                                "  ", "--rm -v /:/host"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    RequestParameters params;
    params.set("x", v);
    ExecutionResult r = run("args", params);
    ASSERT_TRUE(r.success()) << r.error().value_or("");
    // For example, "a b" gives "[a b][a b][end]", and the empty value gives "[][][end]".
    EXPECT_EQ(r.stdout_text(), "[" + v + "][" + v + "][end]");
  }
}

// Four runs of the same alias overlap in time. `good` is atomic because every thread increments
// it.
TEST_F(ContainerRunTest, ConcurrentRunsShareOneClient) {
  install("echo", alias("command: \"echo ok\""));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (run("echo").stdout_text() == "ok\n") ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

// The container id in the head of a kill request; empty for any other
// piece.
std::string killed_id(std::string_view piece) {
  // Matches a request head such as "POST /v1.41/containers/abc/kill HTTP/1.1\r\n…", giving "abc".
  const std::string_view start = "POST /v1.41/containers/";
  const size_t end = piece.find("/kill HTTP/1.1\r\n");
  if (!piece.starts_with(start) || end == std::string_view::npos) return "";
  return std::string(piece.substr(start.size(), end - start.size()));
}

// Sets DOCKER_HOST for as long as it lives.
class DockerHost {
 public:
  // `saved_` stays empty when DOCKER_HOST was unset, so the destructor can tell unset apart from
  // set to "".
  explicit DockerHost(const std::string& host) {
    if (const char* before = std::getenv("DOCKER_HOST")) saved_ = before;
    ::setenv("DOCKER_HOST", host.c_str(), 1);
  }
  ~DockerHost() {
    if (saved_) {
      ::setenv("DOCKER_HOST", saved_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The 1-second limit ends the 4-second sleep with a kill request, which the relay handles per
// case. A warning is expected when the kill fails while the container still runs, and none when it
// had already ended. The container must be removed in every case.
TEST_F(ContainerRunTest, AFailedKillAtTheLimitIsLoggedUnlessTheRunHadEnded) {
  using docker::testing::Interception;
  using Action = Interception::Action;
  // Its size sets Content-Length in the 500 answer below, so the engine-error response is well
  // formed.
  const std::string refusal = R"({"message":"the engine cannot kill it now"})";
  struct Case {
    const char* name;
    // What the engine's side does with the kill; kPassOn: it goes on once
    // the container has ended by itself, so the engine refuses it (409).
    Interception kill;
    const char* warning;  // after the id; empty: nothing logged
  };
  const Case cases[] = {
      {"engine gone", {Action::kHangUp, ""}, " could not be killed at its "},
      {"engine error",
       {Action::kAnswer,
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
            std::to_string(refusal.size()) + "\r\n\r\n" + refusal},
       " could not be killed at its time limit: the engine cannot kill it "
       "now"},
      {"already ended", {Action::kPassOn, ""}, ""},
  };
  install("slow",
          alias("timeout: 1\ncommand: \"sh -c 'echo before; sleep 4'\""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by the relay callback when it sees a kill request; it is checked after the run to show
    // the kill was actually sent.
    std::atomic<bool> asked{false};
    docker::testing::EngineRelay relay(
        "/var/run/docker.sock", [&](std::string_view piece) {
          const std::string id = killed_id(piece);
          // Any piece that is not a kill request gets a default-constructed Interception.
          if (id.empty()) return Interception{};
          asked = true;
          // For the pass-on case the relay holds the kill until the engine reports the container
          // stopped, so the kill arrives too late and is refused.
          if (c.kill.action == Action::kPassOn) {
            korvane::testing::eventually([&] {
              auto info = client_->container_inspect(id);
              return info.ok() && !info.value().running;
            });
          }
          return c.kill;
        });
    ASSERT_NE(relay.port(), 0);
    DockerHost host(relay.host());
    // A fresh executor is made while DOCKER_HOST names the relay, keeping the test label so
    // TearDown still finds any leftover container.
    engine_ = std::make_unique<Executor>(
        Executor::Labels{korvane::testing::container_label()});
    logger::CaptureSink capture;
    ExecutionResult r = run("slow");
    EXPECT_TRUE(asked);
    EXPECT_TRUE(r.timed_out());
    EXPECT_EQ(r.error(), "Container timed out after 1 seconds");
    const ContainerIds* ids = r.container_ids();
    ASSERT_TRUE(ids && ids->container_id);
    // An empty warning means the case expects no "could not be killed" line at all.
    if (*c.warning == '\0') {
      EXPECT_FALSE(capture.contains(" could not be killed"));
    } else {
      EXPECT_TRUE(
          capture.contains("Container " + *ids->container_id + c.warning));
    }
    EXPECT_FALSE(container_exists(*ids->container_id));
  }
}

}  // namespace
}  // namespace korvane
