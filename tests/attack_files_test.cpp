// Files others could bend, against the real binary: settings, auth and
// alias files another account owns or may write, links and FIFOs at the
// log paths, a PID file another account made; and what containers leave
// to preservation (wide modes, a stream's name, thousands of FIFOs), and
// volumes that name the run folder itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/util.h"
#include "docker/test_engine.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::eventually;

// The account the files are given to; the PID-file case passes the same number to setpriv.
constexpr uid_t kNobody = 65534;

// chown needs root, which is why each test using this skips when not run as root. ASSERT_EQ here
// only returns from the helper.
void give_away(const std::string& path) {
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
}

// bend alters a ServiceDir after its standard files are written. error builds the exact stderr
// line from that dir's paths, so it can only be called once the dir exists.
struct RefusedCase {
  const char* name;
  std::function<void(ServiceDir&)> bend;  // after the standard files
  std::function<std::string(const ServiceDir&)> error;  // on stderr
};

// Each file or folder another account could change stops start-up with
// its name and the reason; nothing is written through a planted link, and
// a FIFO does not hang the start.
TEST(FileTrustE2eTest, StartUpRefusesWhatOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // Each case bends one thing. The service must exit with status 1 and print the path and the
  // reason, not start with it.
  const RefusedCase cases[] = {
      {"open users file",
       [](ServiceDir& s) {
         ::chmod(s.dir.file("auth/users.yaml").c_str(), 0666);
       },
       [](const ServiceDir& s) {
         return "ERROR: users.yaml: cannot read file: '" +
                s.dir.file("auth/users.yaml") +
                "' is writable by group or others";
       }},
      {"alias file of nobody",
       [](ServiceDir& s) { give_away(s.dir.file("aliases/a.yaml")); },
       [](const ServiceDir& s) {
         return "ERROR: a.yaml: cannot read: '" + s.dir.file("aliases/a.yaml") +
                "' is owned by another account than root or the service's "
                "own";
       }},
      {"alias folder open to the group",
       [](ServiceDir& s) { ::chmod(s.alias_dir().c_str(), 0775); },
       [](const ServiceDir& s) {
         return "ERROR: AliasDir cannot be trusted: '" + s.alias_dir() +
                "' is writable by group or others";
       }},
      {"settings file of nobody",
       [](ServiceDir& s) { give_away(s.write_config()); },
       [](const ServiceDir& s) {
         // write_config writes the settings file and returns its path, which is then given to
         // nobody.
         return "CONFIG ERROR: " + s.dir.file("korvane.conf") +
                ": cannot read: '" + s.dir.file("korvane.conf") +
                "' is owned by another account than root or the service's "
                "own";
       }},
      {"PID file nobody made in a sticky folder",
       [](ServiceDir& s) {
         // The test folder becomes 0711 so nobody can pass through it, and run/ becomes 01777 so
         // nobody can create a file there. setpriv, as 65534, writes the PID file first, so the
         // service finds one it does not own.
         s.dir.mkdir("run");
         ::chmod(s.dir.path().c_str(), 0711);
         ::chmod(s.dir.file("run").c_str(), 01777);
         s.settings["PidFile"] = s.dir.file("run/korvane.pid");
         Process nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", "/bin/sh", "-c",
                         "echo 1 > " + s.dir.file("run/korvane.pid")});
         EXPECT_EQ(nobody.wait(), 0);
       },
       [](const ServiceDir& s) {
         return "ERROR: cannot write PID file " +
                s.dir.file("run/korvane.pid") +
                ": is owned by another account than root or the service's "
                "own";
       }},
      {"app log a link to a root-only file",
       [](ServiceDir& s) {
         // The target sits in a 0700 folder. The check after start confirms it still holds "root
         // only", so nothing was written through the link.
         s.dir.write("secret/shadow", "root only\n");
         ::chmod(s.dir.file("secret").c_str(), 0700);
         fs::create_symlink(s.dir.file("secret/shadow"),
                            s.dir.file("logs/app.log"));
       },
       [](const ServiceDir& s) {
         const std::string log = s.dir.file("logs/app.log");
         return "ERROR: Cannot open log file '" + log + "': '" + log +
                "' is a symbolic link";
       }},
      {"audit log a dangling link",
       [](ServiceDir& s) {
         // The link points at a file that does not exist; following it would create secret/made,
         // which the loop checks is absent.
         s.dir.mkdir("secret");
         ::chmod(s.dir.file("secret").c_str(), 0700);
         fs::create_symlink(s.dir.file("secret/made"),
                            s.dir.file("logs/audit.log"));
       },
       [](const ServiceDir& s) {
         const std::string log = s.dir.file("logs/audit.log");
         return "ERROR: Cannot open log file '" + log + "': '" + log +
                "' is a symbolic link";
       }},
      {"FIFO at the app log",
       [](ServiceDir& s) {
         ::mkfifo(s.dir.file("logs/app.log").c_str(), 0600);
       },
       [](const ServiceDir& s) {
         // A FIFO at the log path must be refused by type, not opened, since opening it would wait
         // for a writer.
         const std::string log = s.dir.file("logs/app.log");
         return "ERROR: Cannot open log file '" + log + "': '" + log +
                "' is not a regular file";
       }},
      {"log folder open to others",
       [](ServiceDir& s) {
         // With both logs on the standard streams, no log file is checked, and only the mode 0777
         // of the log folder is left to refuse.
         s.settings["AppLog"] = "/dev/stderr";
         s.settings["AuditLog"] = "/dev/stdout";
         ::chmod(s.dir.file("logs").c_str(), 0777);
       },
       [](const ServiceDir& s) {
         return "ERROR: Log directory '" + s.dir.file("logs") +
                "' cannot be trusted: '" + s.dir.file("logs") +
                "' is writable by group or others";
       }},
  };
  // Every case gets a fresh folder and its own service process.
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceDir s;
    s.write_standard_files();
    c.bend(s);
    Finished f = run_to_end(s.start());
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.err, HasSubstr(c.error(s) + "\n"));
    // value_or treats an unreadable shadow file as unchanged, so only changed content fails.
    if (fs::exists(s.dir.file("secret"))) {
      EXPECT_FALSE(fs::exists(s.dir.file("secret/made")));
      EXPECT_EQ(testutil::read_file(s.dir.file("secret/shadow"))
                    .value_or("root only\n"),
                "root only\n");
    }
  }
}

// At a reload, what others could have changed is not taken: the set in
// force stays and the health check says Degraded until it is mended.
TEST(FileTrustE2eTest, ReloadKeepsTheTrustedSetAndSaysDegraded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ServiceDir s;
  s.write_standard_files();
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  // users.yaml becomes writable by others and adds eve, and the alias file goes to nobody, before
  // a reload is asked for with SIGHUP.
  const std::string users = s.dir.file("auth/users.yaml");
  ::chmod(users.c_str(), 0666);
  s.dir.write("auth/users.yaml", user_file("ann", "[echo]", "key-ann") +
                                     user_file("eve", "[echo]", "key-eve"));
  give_away(s.dir.file("aliases/a.yaml"));
  service->signal(SIGHUP);
  // The alias failure is awaited first; the auth failure line is then expected in the same log.
  ASSERT_TRUE(eventually([&] {
    return s.app_log().find("Alias reload: a.yaml: cannot read: ") !=
           std::string::npos;
  }));
  EXPECT_THAT(s.app_log(),
              HasSubstr("Auth reload: users.yaml: cannot read "
                        "file: '" +
                        users + "' is writable by group or others"));
  // eve's key is refused (401) because the new users file was not taken, ann's echo still answers
  // from the set in force, and health reports Degraded.
  EXPECT_EQ(http("POST", s.url("/v1/echo"), {"X-API-Key: key-eve"}).status,
            401);
  EXPECT_EQ(call_alias(s, "echo").body, "hello\n");
  EXPECT_THAT(http("GET", s.url("/internal/health/check")).body,
              HasSubstr("\"Degraded\""));
  ::chmod(users.c_str(), 0644);
  ASSERT_EQ(::chown(s.dir.file("aliases/a.yaml").c_str(), 0, 0), 0);
  service->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return http("GET", s.url("/internal/health/check"))
               .body.find("\"Current\"") != std::string::npos;
  }));
  EXPECT_EQ(http("POST", s.url("/v1/echo"), {"X-API-Key: key-eve"}).status,
            200);

  // A link put at a log path after a rotation is not followed either.
  const std::string audit = s.dir.file("logs/audit.log");
  // This stands in for a rotation: the audit log is moved to .1 and a link to a path that does not
  // exist is put in its place before SIGHUP reopens the logs.
  fs::rename(audit, audit + ".1");
  fs::create_symlink(s.dir.file("elsewhere"), audit);
  service->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return s.app_log().find("Log reopen failed: Cannot open log file '" +
                            audit + "': '" + audit + "' is a symbolic link") !=
           std::string::npos;
  }));
  EXPECT_THAT(http("GET", s.url("/internal/health/check")).body,
              HasSubstr("\"Degraded\""));
  // The reopen refused the link, so its target was never created.
  EXPECT_FALSE(fs::exists(s.dir.file("elsewhere")));
  // With the link gone, the next reopen succeeds and health returns to Current.
  fs::remove(audit);
  service->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return http("GET", s.url("/internal/health/check"))
               .body.find("\"Current\"") != std::string::npos;
  }));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
}

// A `user:` run is answered only files it alone owns, whatever the host's
// fs.protected_hardlinks; a link at an output is logged.
TEST(FileTrustE2eTest, AnotherAccountsRunGetsOnlyItsOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  ServiceDir s;
  // Mode 0711 lets a run under another account pass through the test folder to its run directory.
  ASSERT_EQ(::chmod(s.dir.path().c_str(), 0711), 0);  // runs pass through
  s.write_standard_files();
  // The run, as nobody, writes own.txt, makes b.txt a hard link of a.txt and makes link.txt a
  // symbolic link to own.txt. Only own.txt passes, since b.txt has two links and link.txt is a
  // link.
  s.dir.write("aliases/b.yaml",
              "mine:\n  type: process\n  mode: inline\n  user: nobody\n"
              "  parameters:\n    run_dir: {validator: '^$'}\n"
              "  command: cd {run_dir} && echo own > own.txt && "
              "echo x > a.txt && ln a.txt b.txt && ln -s own.txt link.txt\n"
              "  output:\n    multiple_values:\n"
              "      - {parameter_name: own, source: own.txt}\n"
              "      - {parameter_name: hard, source: b.txt}\n"
              "      - {parameter_name: link, source: link.txt}\n");
  s.dir.write("auth/users.yaml", user_file("ann", "[mine]", "key-ann"));
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  HttpResult r = call_alias(s, "mine");
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["own"], "own\n");
  EXPECT_EQ(body["hard"], "");
  EXPECT_EQ(body["link"], "");
  EXPECT_THAT(s.app_log(), HasSubstr("Output 'b.txt' has more than one link; "
                                     "its value is empty"));
  EXPECT_THAT(s.app_log(), HasSubstr("Output 'link.txt' is or passes a "
                                     "symbolic link; its value is empty"));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
}

// A plain source that names the run folder is refused when loaded.
TEST(FileTrustE2eTest, TheRunFolderItselfIsNoVolumeAtLoad) {
  // Refusal happens at load, with no request and no engine: the service exits 1 and names the
  // file, the alias and the volume index.
  ServiceDir s;
  s.write_standard_files();
  s.dir.write("aliases/b.yaml",
              "box:\n  type: container\n  mode: inline\n"
              "  image: korvane-test/busybox:latest\n"
              "  command: ls /r\n  volumes:\n"
              "    - {source: ./, location: /r/}\n" +
                  std::string(kStdoutOutput));
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("b.yaml: alias 'box': volumes[0]: 'source' "
                               "must lie below the run directory, got './'"));
}

// API key for the PreservedFilesE2eTest user.
constexpr char kKey[] = "FilesKey-8d21";

// Same as container() in the other suite, with only the parameter x.
std::string box(const std::string& name, const std::string& command,
                const std::string& rest) {
  return name + ":\n  type: container\n  mode: inline\n" +
         "  image: korvane-test/busybox:latest\n" +
         "  refreshImage: \"no\"\n  prefetchImage: \"no\"\n" +
         "  parameters:\n    x: {}\n  command: >-\n    " + command +
         "\n  timeout: 300\n" + rest;
}

class PreservedFilesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::shared_ptr<docker::Client> client;
    // As in the other suite, a missing engine leaves s_ null for SetUp and the teardowns to check.
    if (!docker::testing::engine_problem(&client).empty()) return;
    s_ = new ServiceDir();
    nonce_ = new std::string("files-" + new_uuid().substr(0, 8));
    const std::string& n = *nonce_;
    // The preserved volume's source is data/{x}/, so x picks the subfolder; ".." and similar
    // values make it name the run folder.
    const std::string data =
        "  volumes:\n    - source: \"data/{x}/\"\n      location: /data/\n"
        "      preserve: \"yes\"\n";
    // wide makes a 0777 folder and file and forges a 4755 stdout.log in the volume, while its real
    // stdout is "real". preserveStreams copies that real stream as stdout.log. fifos makes 300
    // FIFOs, p0 to p299, in the preserved volume.
    const std::string aliases =
        box("wide",
            "sh -c 'mkdir /data/sub && echo x > /data/sub/open && "
            "echo forged > /data/stdout.log && chmod 0777 /data/sub "
            "/data/sub/open && chmod 4755 /data/stdout.log && echo real' " +
                n,
            data + "  preserveStreams: [{stream: stdout}]\n" +
                std::string(kStdoutOutput)) +
        box("fifos",
            "sh -c 'i=0; while [ $i -lt 300 ]; do mkfifo /data/p$i; "
            "i=$((i+1)); done' " +
                n,
            data + std::string(kStdoutOutput));
    s_->dir.write("aliases/a.yaml", aliases);
    s_->dir.write("auth/users.yaml", user_file("ann", "[wide, fifos]", kKey));
    service_ = s_->start().release();
    if (!wait_until_serving(*s_, *service_)) ADD_FAILURE() << service_->err();
  }
  static void TearDownTestSuite() {
    if (service_ != nullptr) {
      service_->signal(SIGTERM);
      EXPECT_EQ(service_->wait(), 0) << service_->err();
      remove_containers_marked(*nonce_);
    }
    delete service_;
    delete nonce_;
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    std::shared_ptr<docker::Client> client;
    KORVANE_REQUIRE_ENGINE(client);
    ASSERT_NE(s_, nullptr);
  }
  // Unlike the other suite, leftovers are only reported here, not removed; TearDownTestSuite
  // removes them once at the end.
  void TearDown() override {
    if (s_ == nullptr || IsSkipped()) return;
    EXPECT_THAT(containers_marked(*nonce_), IsEmpty());
  }

  // Sends {"x": x} as JSON with the suite's key.
  static HttpResult call(const std::string& alias, const std::string& x) {
    return http(
        "POST", s_->url("/v1/" + alias),
        {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"},
        nlohmann::json{{"x", x}}.dump());
  }
  // The folders under LogDir now, by name.
  static std::set<std::string> preserved() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(s_->dir.file("logs"))) {
      // Only folders are kept, so comparing the sets before and after a call finds the one that
      // call's preservation made.
      if (e.is_directory()) out.insert(e.path().filename());
    }
    return out;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st;
    // lstat reports a link's own mode. 01 is returned on failure, a mode no expectation uses, so a
    // missing path fails the comparison.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  }

  static ServiceDir* s_;
  static Process* service_;
  static std::string* nonce_;
};

ServiceDir* PreservedFilesE2eTest::s_ = nullptr;
Process* PreservedFilesE2eTest::service_ = nullptr;
std::string* PreservedFilesE2eTest::nonce_ = nullptr;

TEST_F(PreservedFilesE2eTest, TheRunFolderItselfIsNeverMounted) {
  // "..", "../" and "x/../.." all make data/{x}/ reach the run folder. Each run fails with 500,
  // and the log names the first one as 'data/../'.
  for (const char* sub : {"..", "../", "x/../.."}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(call("wide", sub).status, 500);
  }
  EXPECT_THAT(s_->app_log(), HasSubstr("Volume source 'data/../' names the "
                                       "run directory itself"));
  // No container for these runs is left.
  EXPECT_THAT(containers_marked(*nonce_), IsEmpty());
}

// Copies are private whatever the container made them, and the volume's
// stdout.log does not replace the real stream copy.
TEST_F(PreservedFilesE2eTest, CopiesArePrivateAndStreamsKept) {
  // Taken before the call, so the single new folder can be told apart from earlier tests' copies.
  const std::set<std::string> before = preserved();
  HttpResult r = call("wide", "d");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "real\n");
  std::set<std::string> made;
  for (const std::string& name : preserved()) {
    if (!before.contains(name)) made.insert(name);
  }
  ASSERT_EQ(made.size(), 1u);
  const fs::path copy = fs::path(s_->dir.file("logs")) / *made.begin();
  // The copy holds the run's real stdout, not the "forged" text the container wrote under the same
  // name.
  EXPECT_EQ(testutil::read_file(copy / "stdout.log"), "real\n");
  // Folders come out 0750 and files 0640, whatever modes the container set, including 0777 and
  // 4755.
  EXPECT_EQ(mode_of(copy), 0750u);
  EXPECT_EQ(mode_of(copy / "stdout.log"), 0640u);
  EXPECT_EQ(mode_of(copy / "sub"), 0750u);
  EXPECT_EQ(mode_of(copy / "sub" / "open"), 0640u);
  EXPECT_THAT(s_->app_log(),
              HasSubstr("stdout.log': a preserved stream of this run has "
                        "that name; not replaced"));
}

// 300 FIFOs: 20 lines, then one with the count of the rest.
TEST_F(PreservedFilesE2eTest, FailureLinesAreBoundedPerRun) {
  // Only log text written after this offset belongs to this run.
  const size_t before = s_->app_log().size();
  ASSERT_EQ(call("fifos", "f").status, 200);
  // The summary line may come after the answer, so it is polled for. With 300 FIFOs and 20 logged
  // failures, the rest is 300 - 20 = 280.
  ASSERT_TRUE(eventually([&] {
    return s_->app_log().find("280 more failures not logged", before) !=
           std::string::npos;
  }));
  const std::string lines = s_->app_log().substr(before);
  size_t failed = 0;
  // Each search restarts one byte past the last match, so every line is counted once.
  for (size_t at = lines.find("Volume preserve failed: failed to preserve");
       at != std::string::npos;
       at = lines.find("Volume preserve failed: failed to preserve", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 20u);
}

}  // namespace
}  // namespace korvane::e2e
