// What a run leaves behind, against the running service: trees far deeper
// than any stack with the service on a 1 MiB stack, links swapped into
// output paths, sparse files and floods of output past what one answer may
// hold, and files and folders the service (run as an unprivileged account)
// cannot read.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/beneath.h"
#include "docker/test_engine.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"
#include "tests/soak/load_client.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kSecret[] = "HOSTSECRET-5d21";
constexpr char kEmptyZip[] = "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";

std::string alias(const std::string& name, const std::string& command,
                  const std::string& output) {
  return name + ":\n  type: process\n  mode: inline\n" +
         "  parameters:\n    run_dir: {validator: '^$'}\n" + "  command: '" +
         command + "'\n  timeout: 300\n  output:\n" + output;
}

std::string single(const std::string& source) {
  return "    single_value:\n      source: \"" + source +
         "\"\n      content-type: text/plain\n";
}

// A folder in memory where there is one: a 100,000-deep tree takes minutes
// to remove from a loaded disk.
class MemoryDir {
 public:
  MemoryDir() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec)
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = base / "korvane-walks-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~MemoryDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `run` when it goes out of scope.
template <typename F>
class Cleanup {
 public:
  explicit Cleanup(F run) : run_(std::move(run)) {}
  ~Cleanup() { run_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F run_;
};

class AttackWalksE2eTest : public ::testing::Test {
 protected:
  void start(ServiceDir& s, const std::string& aliases,
             const std::string& names,
             const std::vector<std::string>& wrapper) {
    s.dir.write("aliases/a.yaml", aliases);
    s.dir.write("auth/users.yaml", user_file("ann", names, "key-ann"));
    service_ = s.start_wrapped(wrapper);
    ASSERT_TRUE(wait_until_serving(s, *service_)) << service_->err();
    ASSERT_TRUE(service_->running()) << service_->err();
  }
  std::unique_ptr<Process> service_;
};

// The deep tree fails the folder output at the documented depth, is
// removed in full with the run directory, and the service, on a 1 MiB
// stack, goes on serving.
TEST_F(AttackWalksE2eTest, HundredThousandLevelsOnASmallStack) {
  ServiceDir s;
  MemoryDir shared;
  s.settings["SharedDir"] = shared.path() + "/";
  const std::string make_deep =
      "cd {run_dir}/out && perl -e \"mkdir(q(d)) && chdir(q(d)) or die for "
      "1..100000; open(F, q(>f)) or die; print F q(x)\"";
  start(s,
        alias("deep", make_deep, single("out/")) +
            alias("deepfile", make_deep, single("out/x")) +
            alias("echo", "echo hello", single("%stdOut")),
        "[deep, deepfile, echo]",
        {"/bin/sh", "-c", "ulimit -s 1024 && exec \"$@\"", "sh"});
  HttpResult deep = call_alias(s, "deep");
  EXPECT_EQ(deep.status, 500) << deep.body;
  EXPECT_THAT(s.app_log(), HasSubstr("deeper than 1024 levels"));
  HttpResult file = call_alias(s, "deepfile");
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "");
  EXPECT_TRUE(service_->running()) << service_->err();
  EXPECT_TRUE(fs::is_empty(shared.path()));
  HttpResult echo = call_alias(s, "echo");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "hello\n");
}

// A process alias swaps folders of its output paths for links to a host
// folder: nothing of the host is read.
TEST_F(AttackWalksE2eTest, LinksSwappedIntoOutputPathsAreNotFollowed) {
  ServiceDir s;
  s.dir.write("host/hostname", kSecret);
  s.dir.write("host/hostsecret/secret.txt", kSecret);
  const std::string host = s.dir.file("host");
  start(s,
        alias("swap",
              "cd {run_dir} && rmdir out/sub/hostsecret out/sub && ln -s " +
                  host + " out/sub",
              "    multiple_values:\n"
              "      - {parameter_name: all, source: out/}\n"
              "      - {parameter_name: dir, source: out/sub/hostsecret/}\n"
              "      - {parameter_name: file, source: out/sub/hostname}\n"),
        "[swap]", {});
  HttpResult r = call_alias(s, "swap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  nlohmann::json body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["all"], kEmptyZip);
  EXPECT_EQ(body["dir"], "");
  EXPECT_EQ(body["file"], "");
}

// One answer holds at most 64 MiB: a 1 GiB sparse file or a flood of
// standard output fails the run without the service swelling; 30 MiB
// still goes through.
TEST_F(AttackWalksE2eTest, AnswersAreBoundedButLargeOutputsWork) {
  ServiceDir s;
  start(s,
        alias("sparse", "cd {run_dir} && truncate -s 1G out/big",
              single("out/")) +
            alias("sparsefile", "cd {run_dir} && truncate -s 1G big",
                  single("big")) +
            alias("flood", "head -c 200000000 /dev/zero", single("%stdOut")) +
            alias("large",
                  "cd {run_dir} && head -c 30000000 /dev/zero | tr "
                  "\"\\\\000\" a > big.txt",
                  single("big.txt")),
        "[sparse, sparsefile, flood, large]", {});
  // Files read say "outputs exceed", captured streams "output exceeds".
  auto limit_lines = [&s] {
    std::istringstream log(s.app_log());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      count += line.find("exceed") != std::string::npos &&
               line.find("limit of 64 MiB") != std::string::npos;
    }
    return count;
  };
  for (const char* name : {"sparse", "sparsefile", "flood"}) {
    const int before = limit_lines();
    HttpResult r = call_alias(s, name);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_GT(limit_lines(), before) << name;
  }
  EXPECT_THAT(s.app_log(), HasSubstr("exceeds the limit of 64 MiB"));
  const long peak = load::peak_memory_kib(service_->pid());
  EXPECT_GT(peak, 0);  // read at all
  EXPECT_LT(peak, 600 * 1024);
  HttpResult large = call_alias(s, "large");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), 30000000u);
  EXPECT_TRUE(fs::is_empty(s.dir.file("shared")));
}

// The answer is counted as it will be sent: an archive of empty files
// under long names (its headers and Base64) and a file of control
// characters as a JSON member (six characters each) fail at the bound, and
// the service stays within a small multiple of it; the same file as a
// plain value still goes through.
TEST_F(AttackWalksE2eTest, AnswerCountsHeadersBase64AndEscapes) {
  ServiceDir s;
  MemoryDir shared;
  s.settings["SharedDir"] = shared.path() + "/";
  const std::string deep_names =
      "cd {run_dir}/out && perl -e \"mkdir(q(n) x 255) && chdir(q(n) x 255) "
      "or die for 1..250; open(F, q(>) . (q(f) x 250) . \\$_) && close(F) or "
      "die for 1..2000\"";
  const std::string controls =
      "cd {run_dir} && head -c 60000000 /dev/zero | tr \"\\\\000\" "
      "\"\\\\001\" > ctl";
  start(s,
        alias("names", deep_names, single("out/")) +
            alias("escapes", controls,
                  "    multiple_values:\n"
                  "      - {parameter_name: ctl, source: ctl}\n") +
            alias("plain", controls, single("ctl")),
        "[names, escapes, plain]", {});
  for (const char* name : {"names", "escapes"}) {
    HttpResult r = call_alias(s, name);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_LT(r.body.size(), 100u) << name;
  }
  EXPECT_THAT(s.app_log(), HasSubstr("exceed the limit of 64 MiB"));
  const long peak = load::peak_memory_kib(service_->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 450 * 1024) << "peak " << peak << " KiB";
  std::cout << "peak memory of the service: " << peak << " KiB\n";
  HttpResult plain = call_alias(s, "plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.size(), 60000000u);
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

// Run as an unprivileged account, the service cannot read what a run
// locked away: an unreadable file in a folder output fails the run, an
// unlistable output folder gives the archive without entries.
TEST_F(AttackWalksE2eTest, UnreadableOutputsAsAnUnprivilegedService) {
  ServiceDir s;
  ASSERT_EQ(::chown(s.dir.path().c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(s.dir.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  start(
      s,
      alias("locked", "cd {run_dir} && echo s > out/f && chmod 000 out/f",
            single("out/")) +
          alias("unlisted", "cd {run_dir} && echo s > out/f && chmod 000 out",
                single("out/")),
      "[locked, unlisted]",
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(service_->running())
      << "the service cannot run as uid 65534 here: " << service_->err();
  HttpResult locked = call_alias(s, "locked");
  EXPECT_EQ(locked.status, 500) << locked.body;
  EXPECT_THAT(s.app_log(), HasSubstr("cannot read 'f'"));
  HttpResult unlisted = call_alias(s, "unlisted");
  EXPECT_EQ(unlisted.status, 200) << unlisted.body;
  EXPECT_EQ(unlisted.body, kEmptyZip);
}

// A preserved folder volume 100,000 levels deep (planted while the
// container runs) is copied down to the documented depth, the rest is
// logged, the run directory goes in full, and the service on a 1 MiB stack
// goes on serving.
TEST_F(AttackWalksE2eTest, DeepPreservedVolumeOnASmallStack) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  ServiceDir s;
  MemoryDir shared;
  s.settings["SharedDir"] = shared.path() + "/";
  // A word of this run's own in the container's command.
  const std::string marker = fs::path(shared.path()).filename();
  start(s,
        "box:\n  type: container\n  mode: inline\n"
        "  image: korvane-test/busybox:latest\n"
        "  refreshImage: \"no\"\n  prefetchImage: \"no\"\n"
        "  command: sh -c \"while [ ! -e /data/ready ]; do sleep 0.1; "
        "done\" " +
            marker +
            "\n  timeout: 300\n"
            "  volumes:\n    - {source: data/, location: /data/, "
            "preserve: \"yes\"}\n"
            "  output:\n    single_value:\n      source: \"%exitCode\"\n"
            "      content-type: text/plain\n",
        "[box]", {"/bin/sh", "-c", "ulimit -s 1024 && exec \"$@\"", "sh"});
  if (HasFatalFailure()) return;
  std::future<HttpResult> answer =
      std::async(std::launch::async, [&s] { return call_alias(s, "box"); });
  std::string data;
  // However the test ends, the container stops waiting and goes: with the
  // run folder known it is told to finish, else it is removed.
  Cleanup finish([&] {
    if (!data.empty()) {
      ::close(::open((data + "/ready").c_str(), O_WRONLY | O_CREAT, 0644));
      if (answer.valid()) answer.wait();
    }
    remove_containers_marked(marker);
  });
  ASSERT_TRUE(testutil::eventually([&] {
    for (const auto& run : fs::directory_iterator(shared.path())) {
      if (fs::is_directory(run.path() / "data")) data = run.path() / "data";
    }
    return !data.empty();
  }));
  {
    int cur = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 100000 && cur >= 0; ++i) {
      ::close(::openat(cur, "f", O_WRONLY | O_CREAT, 0644));
      ::mkdirat(cur, "d", 0755);
      const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY);
      ::close(cur);
      cur = next;
    }
    ASSERT_GE(cur, 0);
    ::close(cur);
  }
  ::close(::open((data + "/ready").c_str(), O_WRONLY | O_CREAT, 0644));
  HttpResult r = answer.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(service_->running()) << service_->err();
  EXPECT_THAT(s.app_log(), HasSubstr("deeper than 1024 levels"));
  EXPECT_EQ(files_named(s.dir.file("logs"), "f").size(), 1025u);
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

// Input files and output folders follow their path as written: "sub/."
// names a folder and fails the run, "out/x/.." gets out/x made; a control
// character in a file name reaches the archive as it is.
TEST_F(AttackWalksE2eTest, PathsAsWrittenAndNamesAsTheyAre) {
  ServiceDir s;
  start(s,
        alias("dotfile", "cat {run_dir}/sub", single("%stdOut")) +
            "  files:\n    - {location: sub/., content: x}\n" +
            alias("updir", "test -d {run_dir}/out/x",
                  "    multiple_values:\n"
                  "      - {parameter_name: code, source: \"%exitCode\"}\n"
                  "      - {parameter_name: up, source: out/x/..}\n") +
            alias("ctlname",
                  "cd {run_dir}/out && echo x > \"$(printf "
                  "\"a\\\\001b\")\"",
                  single("out/")),
        "[dotfile, updir, ctlname]", {});
  HttpResult dot = call_alias(s, "dotfile");
  EXPECT_EQ(dot.status, 500) << dot.body;
  EXPECT_THAT(s.app_log(), HasSubstr("names a folder, not a file"));
  HttpResult up = call_alias(s, "updir");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(nlohmann::json::parse(up.body)["code"], "0");
  HttpResult ctl = call_alias(s, "ctlname");
  ASSERT_EQ(ctl.status, 200) << ctl.body;
  EXPECT_THAT(zip_names(ctl.body), ElementsAre("a\x01"
                                               "b"));
}

// What a container leaves in a preserved volume, planted while it runs.
class PreservedVolumeE2eTest : public AttackWalksE2eTest {
 protected:
  // A container alias `name` that waits for /data/ready, preserving its
  // folder volume with `mode`.
  static std::string box(const std::string& name, const std::string& mode) {
    return name +
           ":\n  type: container\n  mode: inline\n"
           "  image: korvane-test/busybox:latest\n"
           "  refreshImage: \"no\"\n  prefetchImage: \"no\"\n"
           "  command: sh -c \"while [ ! -e /data/ready ]; do sleep 0.1; "
           "done; rm /data/ready\"\n  timeout: 60\n"
           "  volumes:\n    - {source: data/, location: /data/, "
           "preserve: \"" +
           mode +
           "\"}\n"
           "  output:\n    single_value:\n      source: \"%exitCode\"\n"
           "      content-type: text/plain\n";
  }
  // Runs `name`, lets `plant` fill the volume folder, and answers.
  HttpResult run(ServiceDir& s, const std::string& shared,
                 const std::string& name,
                 const std::function<void(const std::string&)>& plant) {
    std::future<HttpResult> answer = std::async(
        std::launch::async, [&s, name] { return call_alias(s, name); });
    std::string data;
    EXPECT_TRUE(testutil::eventually([&] {
      for (const auto& run : fs::directory_iterator(shared)) {
        if (fs::is_directory(run.path() / "data")) data = run.path() / "data";
      }
      return !data.empty();
    }));
    if (!data.empty()) plant(data);
    ::close(::open((data + "/ready").c_str(), O_WRONLY | O_CREAT, 0644));
    return answer.get();
  }
};

// 127 more names of one 16 MiB file are preserved as links to one copy; a
// chain of 1,005 long names is copied by descriptor with little memory and
// a short log; a flat name with a backslash fails only that file.
TEST_F(PreservedVolumeE2eTest, LinksChainsAndNamesPreservedBounded) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  ServiceDir s;
  MemoryDir shared;
  s.settings["SharedDir"] = shared.path() + "/";
  start(s, box("links", "yes") + box("chain", "yes") + box("flat", "flatten"),
        "[links, chain, flat]", {});
  if (HasFatalFailure()) return;
  HttpResult links = run(s, shared.path(), "links", [](const std::string& d) {
    std::ofstream(d + "/big") << std::string(16 << 20, 'x');
    for (int i = 0; i < 127; ++i) {
      fs::create_hard_link(d + "/big", d + "/l" + std::to_string(i));
    }
  });
  EXPECT_EQ(links.status, 200) << links.body;
  std::set<ino_t> inodes;
  size_t names = 0;
  for (const auto& e : fs::recursive_directory_iterator(s.dir.file("logs"))) {
    if (!e.is_regular_file() || e.path().filename().string()[0] != 'l') {
      continue;
    }
    ++names;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    inodes.insert(st.st_ino);
  }
  EXPECT_EQ(names, 127u);
  EXPECT_EQ(inodes.size(), 1u) << "the 16 MiB file was copied more than once";

  const std::string level(255, 'n');
  HttpResult chain = run(s, shared.path(), "chain", [&](const std::string& d) {
    int cur = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 1005 && cur >= 0; ++i) {
      ::mkdirat(cur, level.c_str(), 0755);
      const int next = ::openat(cur, level.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(cur);
      cur = next;
    }
    for (int i = 0; i < 300 && cur >= 0; ++i) {
      ::close(::openat(cur, ("f" + std::to_string(i)).c_str(),
                       O_WRONLY | O_CREAT, 0644));
    }
    ::close(cur);
  });
  EXPECT_EQ(chain.status, 200) << chain.body;
  const long peak = load::peak_memory_kib(service_->pid());
  std::cout << "peak memory of the service: " << peak << " KiB" << std::endl;
  EXPECT_LT(peak, 250 * 1024);
  EXPECT_LT(s.app_log().size(), 1u << 20);
  // Down the copy by descriptor: its paths are far beyond PATH_MAX.
  size_t copied = 0;
  for (const auto& run : fs::directory_iterator(s.dir.file("logs"))) {
    if (!fs::exists(run.path() / level)) continue;
    beneath::UniqueFd top = beneath::open_root(run.path()).value();
    beneath::UniqueFd cur(::openat(top.get(), ".", O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 1005 && cur.valid(); ++i) {
      cur.reset(::openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY));
    }
    for (int i = 0; i < 300 && cur.valid(); ++i) {
      struct stat st;
      const std::string name = "f" + std::to_string(i);
      copied += ::fstatat(cur.get(), name.c_str(), &st, 0) == 0;
    }
    beneath::remove_contents(top.get());  // quickly, by descriptor
  }
  EXPECT_EQ(copied, 300u);

  HttpResult flat = run(s, shared.path(), "flat", [](const std::string& d) {
    std::ofstream(d + "/a\\b") << "backslash";
    std::ofstream(d + "/z") << "after";
  });
  EXPECT_EQ(flat.status, 200) << flat.body;
  for (const auto& e : fs::directory_iterator(s.dir.file("logs"))) {
    EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos);
  }
  std::istringstream log(s.app_log());
  size_t lines = 0;
  for (std::string line; std::getline(log, line);) {
    lines +=
        line.find("file name is not a single file name") != std::string::npos;
  }
  EXPECT_EQ(lines, 1u);
  bool after = false;
  for (const auto& e : fs::directory_iterator(s.dir.file("logs"))) {
    after = after || e.path().filename().string().ends_with("_z");
  }
  EXPECT_TRUE(after) << "the file after the backslash was not preserved";
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

}  // namespace
}  // namespace korvane::e2e
