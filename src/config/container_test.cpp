/*
 * Table-driven tests of container detection against fake roots and given environments, plus one
 * test of the overload that reads the real process environment. Each table case builds a Root from
 * its marker words and compares the decision with the expected one.
 */
#include "config/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_testutil.h"

namespace korvane {
namespace {

using testing::TempDir;

// A fake root folder with the marker entries a case asks for.
struct Root {
  TempDir dir;
  // Markers are found as substrings of one text, so a case may name several, separated by blanks.
  explicit Root(const std::string& markers) {
    // The run folder is made in every root, so that run/.containerenv can be written into it.
    mkdir(dir.file("run").c_str(), 0700);
    if (markers.find("dockerenv-file") != std::string::npos) {
      dir.write(".dockerenv", "");
    }
    if (markers.find("dockerenv-dir") != std::string::npos) {
      mkdir(dir.file(".dockerenv").c_str(), 0700);
    }
    if (markers.find("dockerenv-dangling") != std::string::npos) {
      // The link points to a path never created; stat follows it and fails, so the marker counts
      // as absent.
      symlink(dir.file("missing").c_str(), dir.file(".dockerenv").c_str());
    }
    if (markers.find("containerenv") != std::string::npos) {
      dir.write("run/.containerenv", "");
    }
  }
};

struct DetectCase {
  const char* label;
  Value setting;
  const char* markers;
  std::vector<std::string> environment;
  bool expected;
};

class ContainerTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(ContainerTest, Decides) {
  const DetectCase& c = GetParam();
  Root root(c.markers);
  EXPECT_EQ(is_running_in_container(c.setting, root.dir.path(), c.environment),
            c.expected);
}

using Env = std::vector<std::string>;
// Variables close to the marker that must not count: a longer name and other letter case.
const Env kPlainEnv = {"PATH=/bin", "containers=x", "CONTAINER=1"};

// The label also names each test instance. Explicit settings ignore markers and environment, as in
// empty_text and zero_in_container, where markers are present yet the answer is false.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerTest,
    ::testing::Values(
        DetectCase{"host", Value(), "", kPlainEnv, false},
        DetectCase{"empty_variable", Value(), "", Env{"container="}, true},
        DetectCase{"podman_variable", Value(), "", Env{"container=podman"},
                   true},
        DetectCase{"dockerenv_file", Value(), "dockerenv-file", kPlainEnv,
                   true},
        DetectCase{"dockerenv_dir", Value(), "dockerenv-dir", kPlainEnv, true},
        DetectCase{"dangling_link", Value(), "dockerenv-dangling", kPlainEnv,
                   false},
        DetectCase{"containerenv", Value(), "containerenv", kPlainEnv, true},
        DetectCase{"TRUE", "TRUE", "", kPlainEnv, true},
        DetectCase{"True", "True", "", kPlainEnv, true},
        DetectCase{"one", "1", "", kPlainEnv, true},
        DetectCase{"yes", "yes", "", Env{"container="}, false},
        DetectCase{"on", "on", "", kPlainEnv, false},
        DetectCase{"false", "false", "", kPlainEnv, false},
        DetectCase{"leading_blank", " true", "", kPlainEnv, false},
        DetectCase{"trailing_blank", "true ", "", kPlainEnv, false},
        DetectCase{"empty_text", "", "dockerenv-file", Env{"container="},
                   false},
        DetectCase{"zero_in_container", "0", "dockerenv-file containerenv",
                   Env{"container="}, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ContainerDetectionTest, RealProcessEnvironmentIsRead) {
  // Saves and restores the real variables, so setting container here does not reach later tests.
  testing::EnvGuard env;
  // Whatever the markers of this machine say, the variable makes it true.
  env.set("container", "");
  EXPECT_TRUE(is_running_in_container(Value()));
  EXPECT_FALSE(is_running_in_container(Value("0")));
  EXPECT_TRUE(is_running_in_container(Value("1")));
}

}  // namespace
}  // namespace korvane
