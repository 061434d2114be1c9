// End-to-end test of the installed program: this build installed with a
// prefix under a staging folder (DESTDIR), then run from there with the
// build tree out of sight.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPrefix[] = "/opt/korvane-test";

// The build tree that made the binary under test (<build>/korvane/korvane).
std::string build_dir() {
  return fs::canonical(binary()).parent_path().parent_path().string();
}

bool inside(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// The path of an executable on the usual system places, or "".
std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The RUNPATH and RPATH entries of an ELF file, as readelf shows them.
std::vector<std::string> run_paths(const std::string& file) {
  Finished f = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{system_tool("readelf"), "-d", "-W", file}));
  EXPECT_EQ(f.status, 0) << f.err;
  std::vector<std::string> entries;
  std::istringstream lines(f.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(RUNPATH)") == std::string::npos &&
        line.find("(RPATH)") == std::string::npos) {
      continue;
    }
    size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream items(line.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(items, item, ':');) {
      entries.push_back(item);
    }
  }
  return entries;
}

// The files mapped into a running process.
std::vector<std::string> mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos) files.push_back(line.substr(slash));
  }
  return files;
}

class InstallE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(system_tool("readelf").empty());
    Process install(
        {system_tool("cmake"), "--install", build_, "--prefix", kPrefix},
        Process::Options{{{"DESTDIR", stage_.path()}}});
    ASSERT_EQ(install.wait(), 0) << install.err();
    root_ = stage_.path() + kPrefix;
    program_ = root_ + "/bin/korvane";
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0) << install.out();
  }

  // Runs `words` of the installed program with the build tree hidden under
  // an empty file system of a private mount namespace, where the kernel
  // lets this user make one; else as it is (the load checks below still
  // hold then).
  std::vector<std::string> hidden_build(std::vector<std::string> words) {
    std::string unshare = system_tool("unshare");
    bool can_hide =
        !unshare.empty() && !inside(fs::canonical(stage_.path()), build_) &&
        !inside(fs::canonical(service_.dir.path()), build_) &&
        run_to_end(std::make_unique<Process>(
                       std::vector<std::string>{unshare, "-rm", "true"}))
                .status == 0;
    if (!can_hide) return words;
    std::vector<std::string> wrapped = {
        unshare,
        "-rm",
        "/bin/sh",
        "-c",
        "mount -t tmpfs none \"$0\" && exec \"$@\"",
        build_};
    wrapped.insert(wrapped.end(), words.begin(), words.end());
    return wrapped;
  }

  std::string build_ = build_dir();
  TempDir stage_;
  ServiceDir service_;
  std::string root_;
  std::string program_;
};

TEST_F(InstallE2eTest, LayoutAndRunPaths) {
  std::vector<std::string> libraries;
  for (const auto& entry : fs::directory_iterator(root_ + "/lib/korvane")) {
    libraries.push_back(entry.path().filename().string());
  }
  for (const char* module : {"core", "docker", "logger", "preserve", "jobnest",
                             "warmcache", "validator", "template", "config",
                             "auth", "executor", "api", "watcher"}) {
    EXPECT_THAT(libraries, ::testing::Contains(std::string("libkorvane_") +
                                               module + ".so"));
  }
  // Only paths relative to the file itself: nothing of the build tree.
  EXPECT_THAT(run_paths(program_),
              ::testing::ElementsAre("$ORIGIN", "$ORIGIN/../lib/korvane"));
  for (const std::string& name : libraries) {
    EXPECT_THAT(run_paths(root_ + "/lib/korvane/" + name),
                ::testing::ElementsAre("$ORIGIN"))
        << name;
  }
  Finished ldd = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{system_tool("ldd"), program_}));
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  EXPECT_THAT(ldd.out, Not(HasSubstr(build_ + "/")));
  EXPECT_THAT(ldd.out, HasSubstr(root_ + "/bin/../lib/korvane/libkorvane_api"));
  EXPECT_THAT(ldd.out, Not(HasSubstr("not found")));
}

TEST_F(InstallE2eTest, VersionAndStartUpWithoutTheBuildTree) {
  Finished version = run_to_end(
      std::make_unique<Process>(hidden_build({program_, "--version"})));
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, MatchesRegex("Korvane [^\n]+\n"));

  service_.write_standard_files();
  service_.command = hidden_build({program_});
  std::unique_ptr<Process> p = service_.start();
  ASSERT_TRUE(wait_until_serving(service_, *p)) << p->err();
  HttpResult health = http("GET", service_.url("/internal/health/check"));
  EXPECT_EQ(health.status, 200);
  HttpResult echo = call_alias(service_, "echo");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "hello\n");
  // The program and every module library come from the installed tree.
  std::vector<std::string> files = mapped_files(p->pid());
  EXPECT_THAT(files, ::testing::Contains(StartsWith(root_ + "/lib/korvane/")));
  for (const std::string& file : files) {
    EXPECT_FALSE(inside(file, build_)) << file;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_THAT(service_.app_log(), HasSubstr("Korvane shutdown complete"));
}

// The examples for running it as a service: the unit names the installed
// program, the sample settings load, and systemd accepts the unit where
// its checker is installed.
TEST_F(InstallE2eTest, ServiceExamples) {
  const std::string doc = root_ + "/share/doc/korvane/";
  for (const char* name :
       {"README.md", "korvane.service", "korvane.conf", "korvane.logrotate"}) {
    EXPECT_EQ(::access((doc + name).c_str(), R_OK), 0) << name;
  }
  const std::string unit =
      testutil::read_file(doc + "korvane.service").value_or("");
  const std::string exec_start = std::string("\nExecStart=") + kPrefix +
                                 "/bin/korvane --config "
                                 "/etc/korvane/korvane.conf\n";
  EXPECT_THAT(unit, HasSubstr(exec_start));
  EXPECT_THAT(unit, Not(HasSubstr("/usr/local/")));
  // Not root, the service makes run groups only in a group handed to it.
  EXPECT_THAT(unit, HasSubstr("\nUser=korvane\n"));
  EXPECT_THAT(unit, HasSubstr("\nDelegate=yes\n"));

  Config config;
  try {
    config.load(doc + "korvane.conf");
  } catch (const ConfigError& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(config.get("PidFile"), Value("/run/korvane/korvane.pid"));

  const std::string analyze = system_tool("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // The staged program stands in for the one under the prefix.
  std::string staged = unit;
  staged.replace(staged.find(exec_start) + 11, std::string(kPrefix).size(),
                 root_);
  TempDir units;
  Finished verify = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{analyze, "verify", "--man=no",
                               units.write("korvane.service", staged)}));
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.err, "");
}

}  // namespace
}  // namespace korvane::e2e
