/*
 * Tests the start-up checks with temporary directories and a Docker endpoint that cannot answer.
 * alias() builds minimal alias definitions of a chosen type, and DeadEngine points DOCKER_HOST at
 * a socket path that is never created for as long as it lives, so any contact with Docker fails in
 * a known way. A test that expects an empty list while DeadEngine lives therefore shows that no
 * contact was made.
 */
#include "korvane/startup_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "korvane/testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using testutil::TempDir;

// The type value is stored as given, so case variants and other types can be tried; name and image
// only make the map look like a real alias.
AliasPtr alias(const Value& type) {
  auto a = std::make_shared<AliasDefinition>();
  a->config = Value::map({{"name", "a"}, {"type", type}, {"image", "x:1"}});
  return a;
}

// Points DOCKER_HOST at a socket where nothing listens, for the test.
class DeadEngine {
 public:
  // The old value is saved before it is overwritten so the destructor can put it back; the socket
  // file inside the temporary directory is never made.
  explicit DeadEngine(const TempDir& dir) {
    const char* old = std::getenv("DOCKER_HOST");
    if (old != nullptr) saved_ = old;
    setenv("DOCKER_HOST", ("unix://" + dir.file("dead.sock")).c_str(), 1);
  }
  // Restores the saved value, or unsets the variable when there was none, so later tests see the
  // environment they started with.
  ~DeadEngine() {
    if (saved_) {
      setenv("DOCKER_HOST", saved_->c_str(), 1);
    } else {
      unsetenv("DOCKER_HOST");
    }
  }

 private:
  // nullopt stands for an unset variable, which differs from one set to empty text.
  std::optional<std::string> saved_;
};

// Three cases: a missing default file warns; a missing file that is not the default does not; an
// existing path, here the directory itself, does not.
TEST(StartupChecksTest, MissingConfigWarning) {
  TempDir dir;
  std::string missing = dir.file("korvane.conf");
  EXPECT_EQ(missing_config_warning(missing, true),
            "Config file not found: " + missing +
                ". Starting with default settings.");
  EXPECT_EQ(missing_config_warning(missing, false), std::nullopt);
  EXPECT_EQ(missing_config_warning(dir.path(), true), std::nullopt);
}

TEST(StartupChecksTest, ContainerModeDescription) {
  // Every setting here is non-none, so each says "configured"; "0" and "false" mean host, "TRUE"
  // and "1" mean container.
  struct {
    Value setting;
    const char* text;
  } cases[] = {
      {Value("0"), "Running on host (configured)"},
      {Value("false"), "Running on host (configured)"},
      {Value("TRUE"), "Running on container (configured)"},
      {Value("1"), "Running on container (configured)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(container_mode_description(c.setting), c.text);
  }
  // Detection: whatever this machine is, the source says DETECTED.
  EXPECT_THAT(container_mode_description(Value()),
              ::testing::EndsWith(" (DETECTED)"));
}

TEST(StartupChecksTest, ExternalDirNotice) {
  // In host mode the notice never appears; in a container it appears only when ExternalDir is
  // empty.
  EXPECT_EQ(external_dir_startup_warning(Value("0"), Value("")), std::nullopt);
  EXPECT_EQ(external_dir_startup_warning(Value("1"), Value("/srv/x")),
            std::nullopt);
  EXPECT_EQ(external_dir_startup_warning(Value("1"), Value("")),
            "Korvane is running in a container but ExternalDir is not set; "
            "this is fine as long as no alias mounts a SharedDir-relative "
            "volume in a sibling container");
}

// A missing shared directory is made; one that other accounts could
// change is refused with its path and the reason.
TEST(StartupChecksTest, SharedDirectoryMustBeTrusted) {
  TempDir dir;
  // The missing path is two levels deep, and both levels are made.
  EXPECT_THAT(check_shared_dir(Value(dir.file("a/shared"))),
              ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/shared")));
  const std::string open_dir = dir.mkdir("open");
  // Opening the parent to everyone makes the reason name the parent rather than the shared
  // directory itself.
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  EXPECT_THAT(check_shared_dir(Value(open_dir + "/shared")),
              ElementsAre("Shared directory '" + open_dir +
                          "/shared' cannot be trusted: '" + open_dir +
                          "' is writable by group or others"));
  // A refused path is not made.
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/shared"));
}

TEST(StartupChecksTest, ContainerAliasIsExactlyTyped) {
  EXPECT_TRUE(is_container_alias(*alias("container")));
  // The type must match exactly, so a capitalised type is not a container alias.
  EXPECT_FALSE(is_container_alias(*alias("Container")));
  EXPECT_FALSE(is_container_alias(*alias("process")));
  auto untyped = std::make_shared<AliasDefinition>();
  untyped->config = Value::map({{"name", "u"}});
  EXPECT_FALSE(is_container_alias(*untyped));
}

TEST(StartupChecksTest, DockerSocketNeededOnlyInContainerWithContainerAlias) {
  TempDir dir;
  DeadEngine dead(dir);
  // This first confirms that the engine is dead, so the empty results below come from the skip
  // conditions and not from a working engine.
  EXPECT_FALSE(docker_socket_available());
  EXPECT_THAT(validate_docker_socket(Value("0"), {alias("container")}),
              ElementsAre());
  EXPECT_THAT(validate_docker_socket(Value("1"), {alias("process")}),
              ElementsAre());
  // One container alias among others is enough; the second error is the client's own text naming
  // the unreachable endpoint.
  EXPECT_THAT(
      validate_docker_socket(Value("1"),
                             {alias("process"), alias("container")}),
      ElementsAre("Korvane is running in a container and at least one alias "
                  "has type 'container', but the Docker socket is not "
                  "reachable. Mount the Docker socket (e.g. -v "
                  "/var/run/docker.sock:/var/run/docker.sock).",
                  "Cannot connect to the Docker Engine at unix://" +
                      dir.file("dead.sock") + ": No such file or directory"));
}

TEST(StartupChecksTest, NoPullsWithoutContainerAlias) {
  TempDir dir;
  DeadEngine dead(dir);
  // With a dead engine any contact would be an error entry.
  EXPECT_THAT(run_startup_warmcache({}, Value("on-start"), Value("on-start")),
              ElementsAre());
  EXPECT_THAT(run_startup_warmcache({alias("process")}, Value("on-start"),
                                    Value("on-start")),
              ElementsAre());
}

TEST(StartupChecksTest, PullsWithDeadEngineFail) {
  TempDir dir;
  DeadEngine dead(dir);
  // Refresh "no" with prefetch "on-start" still pulls for the container alias; the single entry
  // carries startup_pull's own prefix, so the failure was listed rather than thrown.
  std::vector<std::string> errors = run_startup_warmcache(
      {alias("container")}, Value("no"), Value("on-start"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("Cannot reach Docker to refresh/prefetch "
                                    "images at startup: "));
}

}  // namespace
}  // namespace korvane
