/*
 * Tests _to_host_path against a table of local, shared and external paths, and _build_volumes
 * through a fixture that reads the typed volumes of a YAML snippet and builds them for a run
 * directory "R" under the shared directory, with the parameter x set to "v a". The checks cover
 * host paths, bindings, written contents and preserve specs. Refused volumes must leave the shared
 * directory listing only R and R/auto.
 */
#include "executor/container_volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "core/yaml.h"
#include "executor/executor_testutil.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::EngineTest;
using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A parse failure is recorded as a test failure with the parser's message, and an empty Value
// comes back so that the test goes on.
Value volumes_of(const std::string& yaml) {
  const Result<Value> v = parse_yaml(yaml);
  EXPECT_TRUE(v.has_value()) << (v.ok() ? "" : v.error().message);
  return v.value_or(Value());
}

TEST(ToHostPathTest, TranslatesThroughTheExternalDirectory) {
  struct Case {
    const char* local;
    const char* shared;
    const char* external;
    const char* host;
  };
  // Translated paths lose a trailing slash but keep it when external is "". A local path equal to
  // the shared one gives "/srv/.", and one outside it climbs with "..". Relative paths are made
  // absolute against the working directory first, so "shared/R/x" under "shared" still gives
  // "/srv/R/x".
  const Case cases[] = {
      {"/tmp/korvane/R/data/", "/tmp/korvane", "", "/tmp/korvane/R/data/"},
      {"/tmp/korvane/R/data/", "/tmp/korvane", "/srv/shared",
       "/srv/shared/R/data"},
      {"/tmp/korvane/R/x", "/tmp/korvane/", "/srv/shared/", "/srv/shared/R/x"},
      {"/tmp/korvane//./R/a/../b", "/tmp/korvane", "/srv", "/srv/R/b"},
      {"/tmp/korvane", "/tmp/korvane", "/srv", "/srv/."},
      {"/tmp/other/x", "/tmp/korvane", "/srv", "/srv/../other/x"},
      {"shared/R/x", "shared", "/srv", "/srv/R/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(_to_host_path(c.local, c.shared, c.external), c.host);
  }
}

class VolumesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // R/auto is made here, so "R" and "R/auto" are the listing that a refused volume must leave
    // unchanged.
    run_dir_ = shared_ + "/R";
    fs::create_directories(run_dir_ + "/auto");
    // The space in "v a" shows the value substituted as written: "auto {x}" gives "auto v a" and
    // "cfg/{x}.txt" gives "cfg/v a.txt".
    params_.set("x", "v a");
  }
  Result<BuiltVolumes> attempt(const std::string& yaml,
                               const std::string& external = "") {
    return _build_volumes(read_typed_alias(volumes_of(yaml)).volumes, params_,
                          run_dir_, shared_, external);
  }
  // The volumes of `yaml`, which must build.
  BuiltVolumes build(const std::string& yaml,
                     const std::string& external = "") {
    Result<BuiltVolumes> built = attempt(yaml, external);
    // On failure the message is reported and an empty BuiltVolumes comes back, so the later
    // assertions fail rather than read a missing value.
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return {};
    }
    return std::move(built).value();
  }
  std::string run_dir_;
  ValueMap params_;
};

TEST_F(VolumesTest, EachKindIsWrittenMountedAndPreservedAsItsKindSays) {
  // Seven volumes give six entries because both "/host/{x}" volumes share one host path. The later
  // binding, /h2 with no mode and so "ro", takes the first one's place at index 2. The /a volume
  // asks for "ro" but is mounted "rw", as every content volume without a source is.
  BuiltVolumes built = build(R"(
volumes:
  - {location: /a, mode: ro, content: "auto {x}"}
  - {location: /b, content: auto2, preserve: "yes"}
  - {source: "/host/{x}", location: /h, mode: rw, preserve: true}
  - {source: data/, location: /d, content: ignored, preserve: Flatten,
     preservePrefix: pre}
  - {source: "cfg/{x}.txt", location: /c, content: "v={x}", preserve: "false"}
  - {source: ro.txt, location: /r, mode: ro, preserve: true}
  - {source: "/host/{x}", location: /h2, preserve: none}
)");
  std::vector<std::pair<std::string, VolumeBinding>> entries(
      built.volumes.begin(), built.volumes.end());
  ASSERT_EQ(entries.size(), 6u);
  const std::regex auto_name(run_dir_ + "/auto/[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(entries[0].first, auto_name));
  EXPECT_TRUE(std::regex_match(entries[1].first, auto_name));
  EXPECT_NE(entries[0].first, entries[1].first);
  EXPECT_EQ(entries[0].second, (VolumeBinding{"/a", "rw"}));
  EXPECT_EQ(slurp(entries[0].first), "auto v a");
  EXPECT_EQ(entries[2].first, "/host/{x}");  // verbatim, later binding
  EXPECT_EQ(entries[2].second, (VolumeBinding{"/h2", "ro"}));
  EXPECT_EQ(entries[3].first, run_dir_ + "/data/");
  EXPECT_EQ(entries[3].second, (VolumeBinding{"/d", "rw"}));
  EXPECT_TRUE(fs::is_directory(run_dir_ + "/data"));
  EXPECT_TRUE(fs::is_empty(run_dir_ + "/data"));
  EXPECT_EQ(entries[4].first, run_dir_ + "/cfg/v a.txt");
  EXPECT_EQ(slurp(entries[4].first), "v=v a");
  EXPECT_EQ(entries[5].second, (VolumeBinding{"/r", "ro"}));
  EXPECT_EQ(slurp(entries[5].first), "");
  // An absolute source is never touched, so nothing may appear at /host.
  EXPECT_FALSE(fs::exists("/host"));

  // Three specs are expected. "/host/{x}" is absolute and never preserved, and "false" and "none"
  // preserve nothing. "Flatten" comes back lower-cased, and the YAML boolean true as "true".
  ASSERT_EQ(built.preserve_specs.size(), 3u);
  const PreserveSpec& b = built.preserve_specs[0];
  EXPECT_EQ(b.local_path, entries[1].first);
  EXPECT_FALSE(b.is_dir);
  EXPECT_EQ(b.preserve_mode, "yes");
  EXPECT_FALSE(b.prefix.has_value());
  const PreserveSpec& d = built.preserve_specs[1];
  EXPECT_EQ(d.local_path, run_dir_ + "/data/");
  EXPECT_TRUE(d.is_dir);
  EXPECT_EQ(d.preserve_mode, "flatten");
  EXPECT_EQ(d.prefix, "pre");
  EXPECT_EQ(built.preserve_specs[2].preserve_mode, "true");
}

// With ExternalDir "/srv/shared", the run-directory paths become /srv/shared/R/..., and "data/"
// loses its slash. The absolute /etc/hosts stays as written.
TEST_F(VolumesTest, RunDirectoryPathsReachTheEngineThroughExternalDir) {
  BuiltVolumes built = build(R"(
volumes:
  - {source: data/, location: /d}
  - {location: /a}
  - {source: /etc/hosts, location: /h}
)",
                             "/srv/shared");
  std::vector<std::string> hosts;
  for (const auto& [host, binding] : built.volumes) hosts.push_back(host);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], "/srv/shared/R/data");
  EXPECT_THAT(hosts[1], ::testing::StartsWith("/srv/shared/R/auto/"));
  EXPECT_EQ(hosts[2], "/etc/hosts");
}

TEST_F(VolumesTest, SourcesOutsideTheRunDirectoryWriteNothing) {
  // Each source is rendered through {p}, so confinement is checked on the rendered path. The error
  // must name that source, and nothing may be written.
  for (const char* source : {"../other/x", "/etc/x", "a/../../x", "../R2/"}) {
    SCOPED_TRACE(source);
    params_.set("p", source);
    const Result<BuiltVolumes> built = attempt(R"(
volumes:
  - {source: "{p}", location: /x, content: data}
)");
    ASSERT_FALSE(built.ok()) << "no failure";
    EXPECT_THAT(built.error().message, HasSubstr(source));
    EXPECT_THAT(testing::list_dir(shared_), ElementsAre("R", "R/auto"));
  }
}

TEST_F(VolumesTest, AnEmptySourceIsTheRunDirectoryAndCannotBeAFile) {
  EXPECT_FALSE(attempt("volumes: [{source: '', location: /x}]").ok());
}

TEST_F(VolumesTest, TheRunDirectoryItselfIsNeverAFolderVolume) {
  // Rendered into "data/{sub}/", each of these resolves to the run directory itself, for example
  // "data/x/../../". The error must show the source's "data/".
  for (const char* sub : {"..", "../", "./..", "x/../.."}) {
    SCOPED_TRACE(sub);
    params_.set("sub", sub);
    const Result<BuiltVolumes> built = attempt(R"(
volumes:
  - {source: "data/{sub}/", location: /x/}
)");
    ASSERT_FALSE(built.ok()) << "no failure";
    EXPECT_THAT(built.error().message, HasSubstr("data/"));
  }
  EXPECT_FALSE(attempt("volumes: [{source: ./, location: /x/}]").ok());
  // sub still holds "x/../..", which renders to a path above the run directory.
  EXPECT_FALSE(attempt("volumes: [{source: '{sub}', location: /x/}]").ok());
}

}  // namespace
}  // namespace korvane
