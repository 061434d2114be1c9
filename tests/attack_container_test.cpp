// Hostile requests against container aliases of the running service on
// the local Docker Engine: arguments that try to split or add words,
// volume sources that leave the run directory, and links and FIFOs that a
// container leaves in a preserved volume. Every container these tests
// cause carries a word of its own in its command; none may be left, and
// whatever a failed test leaves is removed before the next one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "docker/test_engine.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// API key that the suite's user file grants for all eight aliases; call() sends it in X-API-Key.
constexpr char kKey[] = "BoxKey-52e1";
// Marker text written only to host files outside any run directory, so finding it under the logs
// folder means some link was followed.
constexpr char kSecret[] = "HOSTSECRET-77d0";

// Builds one inline container alias on the busybox test image with two free parameters, x and y.
// `command` goes under a folded block scalar (>-), so it ends with no newline, and `rest` adds
// environment, volumes or output.
std::string container(const std::string& name, const std::string& command,
                      const std::string& rest) {
  return name + ":\n  type: container\n  mode: inline\n" +
         "  image: korvane-test/busybox:latest\n" +
         "  refreshImage: \"no\"\n  prefetchImage: \"no\"\n" +
         "  parameters:\n    x: {}\n    y: {}\n" + "  command: >-\n    " +
         command + "\n  timeout: 300\n" + rest;
}

class AttackContainerE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::shared_ptr<docker::Client> client;
    // Without a reachable engine nothing is set up and s_ stays null; SetUp, TearDown and
    // TearDownTestSuite all test for that.
    if (!docker::testing::engine_problem(&client).empty()) return;
    s_ = new ServiceDir();
    // Each alias command passes the nonce to sh -c after the script, where it becomes $0. It is
    // therefore not in "$@" and never printed, yet it marks every container of this suite for
    // containers_marked.
    nonce_ = new std::string("attack-" + new_uuid().substr(0, 8));
    // Keeps the path that write returns; the plant alias links to it.
    secret_ = new std::string(s_->dir.write("secret.txt", kSecret));
    const std::string& n = *nonce_;
    // The args alias prints $1 ({x}), $2 (pre-{y}-post), V (set from {y}) and INJ, each in
    // brackets. nested passes {shell_quote(x)} into an inner double-quoted shell. vol mounts a
    // file whose source is {x}. plant leaves links, a FIFO and one regular file in a preserved
    // volume that is also the zipped output.
    std::string aliases =
        container(
            "args",
            "sh -c 'for a in \"$@\"; do echo \"[$a]\"; done; "
            "echo \"[$V]\"; echo \"[$INJ]\"' " +
                n + " {x} pre-{y}-post",
            "  environment:\n    V: \"{y}\"\n" + std::string(kStdoutOutput)) +
        container("nested", "sh -c \"printf %s {shell_quote(x)}\" " + n,
                  kStdoutOutput) +
        container("vol", "sh -c 'cat /data/f' " + n,
                  "  volumes:\n    - source: \"{x}\"\n      location: /data/f\n"
                  "      content: planted\n" +
                      std::string(kStdoutOutput)) +
        container("plant",
                  "sh -c 'ln -s " + *secret_ +
                      " /data/link && ln -s / /data/root && "
                      "ln -s ../../.. /data/up && mkfifo /data/fifo && "
                      "echo real > /data/real.txt' " +
                      n,
                  "  volumes:\n    - source: data/\n      location: /data/\n"
                  "      preserve: \"yes\"\n"
                  "  output:\n    single_value:\n      source: data/\n"
                  "      content-type: text/plain\n");
    // Folders on the paths of preserved volumes swapped for host links.
    const std::string host = s_->dir.file("host");
    // Inside the container, swap replaces a/b and out/sub with links to this host folder. The
    // preserved volumes a/b/hostsecret/ and out/sub/hostname would then reach these two secret
    // files if their paths were resolved through the links.
    s_->dir.write("host/hostname", kSecret);
    s_->dir.write("host/hostsecret/secret.txt", kSecret);
    // mknod leaves a character device beside a regular file. flood writes 80,000,000 bytes of 'a'
    // lines to stdout. sparse makes a 1 GiB file with truncate, which writes no data.
    aliases +=
        container("swap",
                  "sh -c 'rm -rf /a/b /out/sub && ln -s " + host +
                      " /a/b && ln -s " + host + " /out/sub' " + n,
                  "  volumes:\n"
                  "    - {source: a/, location: /a/}\n"
                  "    - {source: a/b/hostsecret/, location: /hs/, "
                  "preserve: \"yes\"}\n"
                  "    - {source: out/, location: /out/}\n"
                  "    - {source: out/sub/hostname, location: /hn, "
                  "preserve: \"yes\"}\n" +
                      std::string(kStdoutOutput)) +
        container("mknod",
                  "sh -c 'mknod /data/zero c 1 5 && echo real > "
                  "/data/dev-real.txt' " +
                      n,
                  "  volumes:\n    - source: data/\n      location: /data/\n"
                  "      preserve: \"yes\"\n" +
                      std::string(kStdoutOutput)) +
        container(
            "flood",
            "sh -c 'yes " + std::string(200, 'a') + " | head -c 80000000' " + n,
            kStdoutOutput) +
        container("sparse", "sh -c 'truncate -s 1G /data/sparse-big' " + n,
                  "  volumes:\n    - source: data/\n      location: /data/\n"
                  "      preserve: \"yes\"\n" +
                      std::string(kStdoutOutput));
    s_->dir.write("aliases/a.yaml", aliases);
    s_->dir.write(
        "auth/users.yaml",
        user_file("ann",
                  "[args, nested, vol, plant, swap, mknod, flood, sparse]",
                  kKey));
    // The suite owns the raw pointer and deletes it in TearDownTestSuite.
    service_ = s_->start().release();
    // A failure is recorded rather than asserted, so service_ stays set and TearDownTestSuite
    // still stops the process and clears its containers.
    if (!wait_until_serving(*s_, *service_)) {
      ADD_FAILURE() << service_->err();
    }
  }
  static void TearDownTestSuite() {
    // service_ is null only when the engine was missing at setup. SIGTERM then wait expects exit
    // 0, and containers with the nonce are removed afterwards in any case.
    if (service_ != nullptr) {
      // A graceful stop lets a run in flight remove its container.
      service_->signal(SIGTERM);
      EXPECT_EQ(service_->wait(), 0) << service_->err();
      remove_containers_marked(*nonce_);
    }
    delete service_;
    delete secret_;
    delete nonce_;
    delete s_;
    s_ = nullptr;
  }

  void SetUp() override {
    std::shared_ptr<docker::Client> client;
    KORVANE_REQUIRE_ENGINE(client);
    ASSERT_NE(s_, nullptr);
  }
  // Every run removes its container before it answers.
  void TearDown() override {
    // Skipped tests and a suite without a service have nothing to check.
    if (s_ == nullptr || IsSkipped()) return;
    // Expects none left, then removes any anyway, so one failed test cannot leave a container that
    // the next test counts.
    EXPECT_THAT(containers_marked(*nonce_), IsEmpty());
    remove_containers_marked(*nonce_);
  }

  // Sends {"x": x, "y": y} as JSON; y defaults to the empty string, which the args alias prints as
  // "[]".
  static HttpResult call(const std::string& alias, const std::string& x,
                         const std::string& y = "") {
    return http(
        "POST", s_->url("/v1/" + alias),
        {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"},
        nlohmann::json{{"x", x}, {"y", y}}.dump());
  }

  static ServiceDir* s_;
  static Process* service_;
  static std::string* nonce_;
  static std::string* secret_;
};

ServiceDir* AttackContainerE2eTest::s_ = nullptr;
Process* AttackContainerE2eTest::service_ = nullptr;
std::string* AttackContainerE2eTest::nonce_ = nullptr;
std::string* AttackContainerE2eTest::secret_ = nullptr;

// Each value stays the one argument (and the one variable) it stands in.
TEST_F(AttackContainerE2eTest, ValuesNeverAddOrSplitArguments) {
  // Each value tries a different way to add or split words: spaces, option-like words, quotes,
  // command substitution, a newline followed by an assignment, a glob, an empty value and a lone
  // backslash.
  const std::string values[] = {
      "a b",
      "--privileged -v /:/host",
      "'; touch /tmp/x; '",
      "\" \"",
      "$(id) `id` ${HOME}",
      "a\nINJ=1",
      "*",
      "",
      "\\",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    HttpResult r = call("args", value, value);
    ASSERT_EQ(r.status, 200) << r.body;
    // $1 is the value, $2 is pre-value-post, V is the value and INJ stays "[]". So "*" is not
    // globbed, "" stays one empty argument, and "a\nINJ=1" defines no variable.
    EXPECT_EQ(r.body, "[" + value + "]\n[pre-" + value + "-post]\n[" + value +
                          "]\n[]\n");
  }
}

TEST_F(AttackContainerE2eTest, ShellQuoteKeepsANestedShellSafe) {
  // printf %s adds no newline, so the body equals the value exactly; any INJECTED run as a command
  // would change it.
  for (const char* value :
       {"a; echo INJECTED", "$(echo INJECTED)", "'; echo INJECTED; '"}) {
    HttpResult r = call("nested", value);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, value);
  }
}

TEST_F(AttackContainerE2eTest, VolumeSourcesStayInTheRunDirectory) {
  const std::string dir = s_->dir.path();
  // Relative climbs, a climb after a subfolder, bare "..", an absolute path inside the test folder
  // and one at the root: each must be refused with 500.
  for (const std::string& source :
       {std::string("../escape.txt"), std::string("../../escape.txt"),
        std::string("a/../../../escape.txt"), std::string(".."),
        dir + "/escape.txt", std::string("/escape.txt")}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(call("vol", source).status, 500);
  }
  // None of the refused sources made a file, neither anywhere under the test folder nor at the
  // root.
  EXPECT_THAT(files_named(dir, "escape.txt"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists("/escape.txt"));
  // A source below the run directory still works: the planted content is mounted at /data/f, and
  // cat prints it.
  HttpResult ok = call("vol", "in/f.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "planted");
}

TEST_F(AttackContainerE2eTest, PlantedLinksAndFifosAreNotFollowed) {
  HttpResult r = call("plant", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // The zip of data/ holds only the regular file; the three links and the FIFO are left out.
  EXPECT_THAT(zip_names(r.body), ElementsAre("real.txt"));
  const std::string logs = s_->dir.file("logs");
  // The preserved copy under logs never holds the secret but does hold real.txt. Every entry is a
  // plain directory or file and none is a link.
  EXPECT_THAT(files_holding(logs, kSecret), IsEmpty());
  EXPECT_THAT(files_holding(logs, "real.txt"), Not(IsEmpty()));
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(logs)) {
    EXPECT_TRUE(entry.is_directory() || entry.is_regular_file())
        << entry.path();
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
  }
}

// The volume's own path never passes through a link, whatever the
// container made of the folders above it.
TEST_F(AttackContainerE2eTest, LinksSwappedAboveAPreservedVolume) {
  HttpResult r = call("swap", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(files_holding(s_->dir.file("logs"), kSecret), IsEmpty());
  const std::string log = s_->app_log();
  size_t count = 0;
  // Counts each log line from the start of the log; the expected 2 are one for /hs and one for
  // /hn, whose paths pass the swapped links.
  for (size_t at = 0; (at = log.find("symbolic link on the volume's path",
                                     at)) != std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
}

TEST_F(AttackContainerE2eTest, DeviceInAPreservedVolumeIsNeverCopied) {
  HttpResult r = call("mknod", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string logs = s_->dir.file("logs");
  // The device is not copied while the regular file beside it is, and the refusal is logged with
  // the device's path.
  EXPECT_THAT(files_named(logs, "zero"), IsEmpty());
  EXPECT_THAT(files_named(logs, "dev-real.txt"), Not(IsEmpty()));
  EXPECT_THAT(s_->app_log(), HasSubstr("/zero': not a regular file"));
}

TEST_F(AttackContainerE2eTest, FloodOfLogsFailsTheRunAtTheBound) {
  // 80,000,000 bytes of stdout pass the service's log bound, so the run fails with 500 and the
  // reason in the app log.
  HttpResult r = call("flood", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(s_->app_log(), HasSubstr("logs exceed the limit"));
}

// A 1 GiB sparse file costs the log folder no more than it holds.
TEST_F(AttackContainerE2eTest, SparseFileStaysSparseWhenPreserved) {
  HttpResult r = call("sparse", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> copies =
      files_named(s_->dir.file("logs"), "sparse-big");
  ASSERT_EQ(copies.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The apparent size stays 1 GiB (1 << 30). Fewer than 1 MiB of 512-byte blocks shows that the
  // holes were kept rather than filled.
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

}  // namespace
}  // namespace korvane::e2e
