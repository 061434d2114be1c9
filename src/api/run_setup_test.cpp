// What a client, the log and the audit see when a run cannot be set up:
// the shared folder is unusable or untrusted before anything runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_testutil.h"
#include "api/http_application.h"
#include "testing/eventually.h"

namespace korvane::testing {
namespace {

// Declares no files. Its cases expect the bare cause, without the "filesystem error" wrapping that
// the kWithFile cases expect.
constexpr char kPlain[] = R"(
type: process
mode: inline
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// The same run with one file to write; its cases log the cause as a filesystem error naming the
// path twice.
constexpr char kWithFile[] = R"(
type: process
mode: inline
files: [{location: a.txt, content: x}]
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

class RunSetupTest : public ApiTest {
 protected:
  // Both aliases are installed before serve(). Each case spoils the shared folder only after the
  // server is up.
  void SetUp() override {
    ApiTest::SetUp();
    install("fail", kPlain);
    install("broken", kWithFile);
    serve();
  }
};

// kFile puts a regular file at the shared path; kOpenToAll makes it a directory with mode 0777.
enum class Spoil { kFile, kOpenToAll };

struct SetupCase {
  const char* name;
  const char* alias;
  Spoil spoil;
  // The logged cause, with "@" for the shared folder's path.
  const char* cause;
};

class RunSetupCases : public RunSetupTest,
                      public ::testing::WithParamInterface<SetupCase> {};

// Nothing runs; the client gets the plain 500 and the cause goes to the
// log only.
TEST_P(RunSetupCases, AnswerThePlain500AndLogTheCause) {
  const SetupCase& c = GetParam();
  // Whatever stands at the shared path is removed first so either spoil can be made. It is removed
  // again at the end so that neither spoil stays behind.
  std::filesystem::remove_all(shared_);
  if (c.spoil == Spoil::kFile) {
    std::ofstream(shared_) << "a file where the shared folder should be";
  } else {
    ASSERT_TRUE(std::filesystem::create_directory(shared_));
    // chmod after creation, since the umask can clear the group and other write bits
    // create_directory would ask for.
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
  }
  RawResponse r = call(c.alias);
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.body, http::kInternalErrorBody);
  std::string cause = c.cause;
  // Replaces every "@": the kWithFile causes name the path twice.
  for (size_t at; (at = cause.find('@')) != std::string::npos;) {
    cause.replace(at, 1, shared_);
  }
  EXPECT_EQ(
      log_lines(logger::Level::kError),
      std::vector<std::string>{"Exception on /v1/" + std::string(c.alias) +
                               " [POST]: " + cause});
  // The audit is polled up to kPatience rather than read at once after the answer.
  ASSERT_TRUE(eventually([&] { return !audits().empty(); }, kPatience));
  const Audit a = audits().back();
  EXPECT_EQ(a.at("alias"), c.alias);
  EXPECT_EQ(a.at("status"), "500");
  EXPECT_EQ(a.at("app_code"), "service_unavailable");
  // exit_code and pid are "-" because nothing ran.
  EXPECT_EQ(a.at("exit_code"), "-");
  EXPECT_EQ(a.at("pid"), "-");
  std::filesystem::remove_all(shared_);
}

// The name generator makes each test's name that of its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunSetupCases,
    ::testing::Values(
        SetupCase{"NoRunDirSharedIsAFile", "fail", Spoil::kFile,
                  "shared directory: '@': Not a directory"},
        SetupCase{"NoRunDirSharedOpenToAll", "fail", Spoil::kOpenToAll,
                  "untrusted shared directory: '@' is writable by group or "
                  "others"},
        SetupCase{"RunDirSharedIsAFile", "broken", Spoil::kFile,
                  "filesystem error: shared directory: '@': Not a "
                  "directory: Not a directory [@]"},
        SetupCase{"RunDirSharedOpenToAll", "broken", Spoil::kOpenToAll,
                  "filesystem error: untrusted shared directory: '@' is "
                  "writable by group or others: Operation not permitted "
                  "[@]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::testing
