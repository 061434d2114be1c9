// What `make run` and `make install` ask of a machine: the packages they
// install and the targets they configure. The test packages, GoogleTest
// and Google Benchmark stay out of both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Gives the checkout root from KORVANE_SOURCE_DIR, or "." when it is unset, so without the
// variable these tests must be started from the checkout itself.
std::string source_dir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// Tries three fixed directories in this order and answers the first executable match; PATH is not
// consulted. The empty string means none was found, which the configure test treats as a reason to
// skip.
std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Splits on '\n' only, so a '\r' stays at the end of its line; a last line without a newline still
// counts, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The test libraries' headers that `file` includes, itself or through the
// project's own headers (quoted includes under src/ or the checkout).
std::vector<std::string> test_headers_reached(const std::string& file,
                                              std::set<std::string>& seen) {
  static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  static const std::regex test_library(
      R"re(^\s*#\s*include\s*<((gtest|gmock|benchmark)/[^>]+)>)re");
  std::vector<std::string> found;
  // `seen` is shared by the whole walk: a header reached twice, or through an include cycle, is
  // scanned only the first time, and later visits add nothing.
  if (!seen.insert(file).second) return found;
  // A file that cannot be read counts as empty and reports nothing.
  const std::string text = testutil::read_file(file).value_or("");
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    // The test-library pattern is tried first, so a matching line is reported rather than
    // followed. Each entry reads like "src/x.cc: gtest/gtest.h", naming the file that does the
    // include.
    if (std::regex_search(line, m, test_library)) {
      found.push_back(file + ": " + m[1].str());
    } else if (std::regex_search(line, m, quoted)) {
      // A quoted include is looked up under src/ first, then under the checkout root; the first
      // readable hit is followed and the loop breaks. A name found in neither place is skipped
      // without a failure.
      for (const std::string& base :
           {source_dir() + "/src/", source_dir() + "/"}) {
        if (::access((base + m[1].str()).c_str(), R_OK) != 0) continue;
        for (const std::string& more :
             test_headers_reached(base + m[1].str(), seen)) {
          found.push_back(more);
        }
        break;
      }
    }
  }
  return found;
}

// Runs argv in `cwd` until it exits and gives back its exit status and captured output and error
// text.
Finished run(const std::vector<std::string>& argv, const std::string& cwd) {
  Process::Options options;
  options.cwd = cwd;
  return run_to_end(std::make_unique<Process>(argv, options));
}

TEST(BuildE2eTest, RunInstallsNoTestPackages) {
  const std::string script = source_dir() + "/scripts/install-deps";
  // `--list` prints the run package set one per line, and `--test --list` prints the test set;
  // both must exit 0 before their lists are compared.
  Finished run_set = run({"/bin/bash", script, "--list"}, source_dir());
  ASSERT_EQ(run_set.status, 0) << run_set.err;
  Finished test_set =
      run({"/bin/bash", script, "--test", "--list"}, source_dir());
  ASSERT_EQ(test_set.status, 0) << test_set.err;
  const std::vector<std::string> test_only = {
      "libgtest-dev", "libgmock-dev",    "libbenchmark-dev",
      "docker.io",    "docker-registry", "webhook",
      "clang-14",     "libfuzzer-14-dev"};
  for (const std::string& package : test_only) {
    // Contains matches whole lines exactly, so a line "clang-14" matches, but the same name with
    // stray blanks would not.
    EXPECT_THAT(lines_of(run_set.out), Not(Contains(package)));
  }
  EXPECT_THAT(lines_of(test_set.out), IsSupersetOf(test_only));
  // The test set must also hold every run package, so `--test` adds packages rather than replacing
  // them.
  EXPECT_THAT(lines_of(test_set.out), IsSupersetOf(lines_of(run_set.out)));
}

TEST(BuildE2eTest, RunAndInstallConfigureOnlyTheProgram) {
  const std::string make = system_tool("make");
  const std::string cmake = system_tool("cmake");
  const std::string ninja = system_tool("ninja");
  if (make.empty() || cmake.empty() || ninja.empty()) {
    GTEST_SKIP() << "make, cmake or ninja is missing";
  }
  // What the two targets would run, as make prints it.
  for (const char* target : {"run", "install"}) {
    SCOPED_TRACE(target);
    // `make -n` prints the commands without running them. The flags must appear in exactly this
    // order and spacing.
    Finished dry = run({make, "-n", target}, source_dir());
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("-DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF"));
    EXPECT_THAT(dry.out, Not(HasSubstr("install-deps --test")));
  }

  TempDir build;
  Finished configure = run({cmake, "-S", source_dir(), "-B", build.path(), "-G",
                            "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DKORVANE_TESTS=OFF", "-DKORVANE_BENCH=OFF"},
                           build.path());
  ASSERT_EQ(configure.status, 0) << configure.err;
  // Neither library was even looked for.
  const std::string cache =
      testutil::read_file(build.file("CMakeCache.txt")).value_or("");
  EXPECT_THAT(cache, Not(HasSubstr("GTest_DIR")));
  EXPECT_THAT(cache, Not(HasSubstr("benchmark_DIR")));

  Finished targets =
      run({ninja, "-C", build.path(), "-t", "targets", "all"}, build.path());
  ASSERT_EQ(targets.status, 0) << targets.err;
  std::vector<std::string> linked;
  for (const std::string& line : lines_of(targets.out)) {
    if (line.find("_LINKER") == std::string::npos) continue;
    const std::string path = line.substr(0, line.find(':'));
    linked.push_back(path);
    // Only the program and libraries named libkorvane_* may be linked: "src/a/libkorvane_a.a"
    // passes, while any test executable fails here.
    const bool program = path == "korvane/korvane";
    const bool library = path.find("/libkorvane_") != std::string::npos;
    EXPECT_TRUE(program || library) << path;
  }
  EXPECT_THAT(linked, Contains("korvane/korvane"));

  // No source of the program includes a test library's header, directly
  // or through a header of ours (a test helper compiled into a library).
  const std::string commands =
      testutil::read_file(build.file("compile_commands.json")).value_or("");
  // Scans the JSON as text, so it only finds entries written exactly as `"file": "..."` with one
  // blank after the colon.
  static const std::regex source(R"re("file": "([^"]+)")re");
  // One set for all sources means each header is scanned once per run; a header that pulls in a
  // test library is reported only under the first source that reaches it.
  std::set<std::string> seen;
  size_t sources = 0;
  for (std::sregex_iterator it(commands.begin(), commands.end(), source), end;
       it != end; ++it) {
    ++sources;
    EXPECT_THAT(test_headers_reached((*it)[1].str(), seen), IsEmpty());
  }
  // If the file is missing, read_file gives "", the loop finds nothing and passes vacuously;
  // requiring more than 50 sources catches that.
  EXPECT_GT(sources, 50u) << commands;
}

}  // namespace
}  // namespace korvane::e2e
