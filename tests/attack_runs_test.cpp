// Runs as a second account on the same machine (uid 65534) sees them,
// against the running service and the local Docker Engine: a squatted
// shared directory, other runs' input files and what containers leave in
// their volumes; and a shutdown whose wait runs out while runs are still
// going, after which none of them may be left.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::eventually;

constexpr char kSecret[] = "PASSWORD-3f9a";

// Runs `command` through /bin/sh as uid/gid 65534 without groups; answers
// its exit status.
int as_nobody(const std::string& command) {
  Process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
             "--clear-groups", "/bin/sh", "-c", command});
  return p.wait().value_or(-1);
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The commands of every container the engine knows, running or not.
std::vector<std::string> engine_commands() {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, "/var/run/docker.sock");
  curl_easy_setopt(curl, CURLOPT_URL, "http://localhost/containers/json?all=1");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kPatience.count()));
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  std::vector<std::string> out;
  nlohmann::json list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& c : list) out.push_back(c.value("Command", ""));
  return out;
}

bool engine_runs(const std::string& word) {
  for (const std::string& command : engine_commands()) {
    if (command.find(word) != std::string::npos) return true;
  }
  return false;
}

// Dead, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

std::string box(const std::string& name, const std::string& command,
                const std::string& rest) {
  return name + ":\n  type: container\n  mode: inline\n" +
         "  image: korvane-test/busybox:latest\n" +
         "  refreshImage: \"no\"\n  prefetchImage: \"no\"\n" +
         "  command: >-\n    " + command + "\n  timeout: 120\n" + rest +
         kStdoutOutput;
}

std::string shell(const std::string& name, const std::string& command,
                  const std::string& rest) {
  return name + ":\n  type: process\n  mode: inline\n  command: >-\n    " +
         command + "\n  timeout: 120\n" + rest + kStdoutOutput;
}

class AttackRunsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second account";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // The second account must reach the folders it attacks from.
    ASSERT_EQ(::chmod(s_.dir.path().c_str(), 0755), 0);
  }

  void start(const std::string& aliases, const std::string& names) {
    s_.dir.write("aliases/a.yaml", aliases);
    s_.dir.write("auth/users.yaml", user_file("ann", names, "key-ann"));
    service_ = s_.start();
    ASSERT_TRUE(wait_until_serving(s_, *service_)) << service_->err();
  }

  // The one run folder in the shared directory, once there is one that
  // holds `entry`.
  std::string run_folder_with(const std::string& entry) {
    std::string found;
    eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(shared(), ec)) {
            if (fs::exists(e.path() / entry)) found = e.path();
          }
          return !found.empty();
        },
        kPatience);
    return found;
  }

  std::string shared() const { return s_.dir.file("shared"); }

  ServiceDir s_;
  std::unique_ptr<Process> service_;
};

// A shared directory the second account made, or could change, is refused
// at start-up with its path and the reason.
TEST_F(AttackRunsE2eTest, SquattedSharedDirectoryIsRefusedAtStartUp) {
  struct Case {
    const char* parent_mode;  // the folder above the shared directory
    const char* squat;        // run as the second account there
    const char* reason;
  };
  const Case cases[] = {
      {"1777", "mkdir korvane",
       "' is owned by another account than root or the service's own"},
      {"0777", "true", "' is writable by group or others"},
      {"1777", "ln -s / korvane", "' is a symbolic link"},
  };
  s_.write_standard_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squat);
    testutil::TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::string tmp = top.mkdir("tmp");
    ASSERT_EQ(::chmod(tmp.c_str(), std::stoi(c.parent_mode, nullptr, 8)), 0);
    ASSERT_EQ(as_nobody("cd " + tmp + " && " + c.squat), 0);
    s_.settings["SharedDir"] = tmp + "/korvane";
    Finished f = run_to_end(s_.start());
    EXPECT_EQ(f.status, 1);
    const std::string refused =
        c.squat == std::string("true") ? tmp : tmp + "/korvane";
    EXPECT_THAT(f.err, HasSubstr("ERROR: Shared directory '" + tmp +
                                 "/korvane' cannot be trusted: '" + refused +
                                 c.reason));
    EXPECT_THAT(s_.app_log(), HasSubstr("cannot be trusted"));
  }
}

// The shared directory is swapped for one of the second account's while
// the service runs: the next run fails before anything is made or
// mounted.
TEST_F(AttackRunsE2eTest, SquatWhileRunningFailsTheRunWithoutMounting) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  const std::string nonce = "squat-" + new_uuid().substr(0, 8);
  const std::string tmp = s_.dir.mkdir("tmp");
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  s_.settings["SharedDir"] = tmp + "/korvane";
  start(box("vol", "sh -c 'ls /data' " + nonce,
            "  volumes:\n    - {source: data/, location: /data/}\n"),
        "[vol]");
  struct stat st;
  ASSERT_EQ(::stat((tmp + "/korvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(call_alias(s_, "vol").status, 200);
  ASSERT_EQ(::rmdir((tmp + "/korvane").c_str()), 0);
  ASSERT_EQ(as_nobody("mkdir -m 777 " + tmp + "/korvane"), 0);
  HttpResult r = call_alias(s_, "vol");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(s_.app_log(), HasSubstr("untrusted shared directory: '" + tmp +
                                      "/korvane' is owned by another account"));
  EXPECT_TRUE(fs::is_empty(tmp + "/korvane"));
  EXPECT_FALSE(engine_runs(nonce));
}

// While a run holds a password in an input file and a container has left
// a setuid-root program in its volume, the second account reaches
// neither, knowing both paths.
TEST_F(AttackRunsE2eTest, SecondAccountReachesNoOtherRun) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  const std::string nonce = "suid-" + new_uuid().substr(0, 8);
  start(shell("hold", "sleep 8",
              std::string("  files: [{location: in/pw.txt, content: ") +
                  kSecret + "}]\n") +
            box("suid",
                "sh -c 'cp /bin/busybox /data/sh && chmod 4755 /data/sh "
                "&& sleep 8' " +
                    nonce,
                "  volumes:\n    - {source: data/, location: /data/}\n"),
        "[hold, suid]");
  auto hold =
      std::async(std::launch::async, [&] { return call_alias(s_, "hold"); });
  const std::string run = run_folder_with("in/pw.txt");
  ASSERT_FALSE(run.empty());
  EXPECT_NE(as_nobody("cat " + run + "/in/pw.txt"), 0);
  EXPECT_NE(as_nobody("ls " + run), 0);
  auto suid =
      std::async(std::launch::async, [&] { return call_alias(s_, "suid"); });
  const std::string box_run = run_folder_with("data/sh");
  ASSERT_FALSE(box_run.empty());
  struct stat st;
  ASSERT_TRUE(eventually([&] {
    return ::stat((box_run + "/data/sh").c_str(), &st) == 0 &&
           (st.st_mode & S_ISUID) != 0;
  }));
  EXPECT_NE(as_nobody(box_run + "/data/sh id -u"), 0);
  EXPECT_NE(as_nobody("test -e " + box_run + "/data/sh"), 0);
  EXPECT_EQ(hold.get().status, 200);
  EXPECT_EQ(suid.get().status, 200);
}

// SIGTERM while a container and a shell with a background child run for
// a minute: the shutdown's wait runs out, the service ends both runs, one
// line each, answers both as failed runs and exits; no container, process
// or run folder is left.
TEST_F(AttackRunsE2eTest, ShutdownEndsTheRunsStillInFlight) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  const std::string nonce = "late-" + new_uuid().substr(0, 8);
  const std::string pids = s_.dir.file("pids");
  start(shell("long",
              "sleep 600 >/dev/null 2>&1 & echo $! $$ > " + pids + "; sleep 60",
              "  files: [{location: in.txt, content: x}]\n"
              "  exitCodeMap: 200\n") +
            box("boxed", "sh -c 'sleep 60' " + nonce,
                "  volumes:\n    - {source: data/, location: /data/}\n"),
        "[long, boxed]");
  auto shell_run =
      std::async(std::launch::async, [&] { return call_alias(s_, "long"); });
  auto box_run =
      std::async(std::launch::async, [&] { return call_alias(s_, "boxed"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, kPatience));
  ASSERT_TRUE(eventually([&] { return engine_runs(nonce); }, kPatience));
  pid_t background = 0, sh = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(pids) >> background >> sh;
    return background > 0 && sh > 0;
  }));
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(kPatience), 0) << service_->err();
  EXPECT_TRUE(eventually([&] { return gone(background) && gone(sh); }));
  EXPECT_FALSE(engine_runs(nonce));
  EXPECT_TRUE(fs::is_empty(shared()));
  const std::string log = s_.app_log();
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.find("Ended a run still in flight at shutdown: ", at)) !=
       std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_THAT(log, HasSubstr("process group " + std::to_string(sh)));
  // Neither run completed: both answer as failed runs.
  for (auto* run : {&shell_run, &box_run}) {
    const HttpResult answer = run->get();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.body, "Internal server error");
  }
  EXPECT_THAT(log, HasSubstr("the run was ended by the service's shutdown"));
}

}  // namespace
}  // namespace korvane::e2e
