// Start-up of the real binary up to its fatal checks: the command line,
// settings, the auth and alias directories, the Docker socket and the TLS
// material.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "config/settings.h"
#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Asks only for the version from an empty working folder, with the auth and alias folders named
// but never created; the run must still succeed, so the version path must not depend on settings
// or those folders.
TEST(CommandLineE2eTest, VersionNeedsNoSettings) {
  TempDir empty;
  Process::Options options;
  options.cwd = empty.path();
  options.env = {{"KORVANE_AUTH_DIR", empty.file("none")},
                 {"KORVANE_ALIAS_DIR", empty.file("none")}};
  Finished f = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{binary(), "--version"}, options));
  EXPECT_EQ(f.status, 0);
  // MatchesRegex has to match the whole output, so stdout must be exactly one line: "Korvane ",
  // some text with no newline in it, then the newline.
  EXPECT_THAT(f.out, ::testing::MatchesRegex("Korvane [^\n]+\n"));
  EXPECT_EQ(f.err, "");
}

// One row of the usage table: the name generator below turns label into the test name, and words
// are appended after the binary path.
struct UsageCase {
  const char* label;
  std::vector<std::string> words;
};

class UsageE2eTest : public ::testing::TestWithParam<UsageCase> {};

// Each bad command line must end with status 2, with the usage text first on stderr and a
// "korvane: error: " line after it, not the status 1 of settings errors.
TEST_P(UsageE2eTest, ExitsTwo) {
  std::vector<std::string> argv = {binary()};
  argv.insert(argv.end(), GetParam().words.begin(), GetParam().words.end());
  Finished f = run_to_end(std::make_unique<Process>(argv));
  EXPECT_EQ(f.status, 2);
  EXPECT_THAT(f.err, StartsWith("usage: korvane"));
  EXPECT_THAT(f.err, HasSubstr("korvane: error: "));
}

// Rows: an unknown option, a value given to a flag, a positional word, "--listen" (labelled
// ambiguous, unlike the prefix --listen-p below), an option with no value, and an option name
// taken as a value.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageE2eTest,
    ::testing::Values(UsageCase{"bogus", {"--bogus"}},
                      UsageCase{"daemon_value", {"--daemon=1"}},
                      UsageCase{"positional", {"serve"}},
                      UsageCase{"ambiguous", {"--listen", "x"}},
                      UsageCase{"missing_value", {"--config"}},
                      UsageCase{"option_as_value", {"--config", "--daemon"}}),
    [](const auto& info) { return info.param.label; });

// The prefix --listen-p is expanded to --listen-port: the error names the full option and its key
// ListenPort and exits 1, so the value reached the settings loader rather than the usage parser.
TEST(SettingsE2eTest, PrefixOptionReachesTheLoader) {
  ServiceDir s;
  Finished f = run_to_end(s.start({"--listen-p", "abc"}));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "CONFIG ERROR: Option --listen-port (ListenPort): Invalid integer "
            "value: 'abc'\n");
}

// Two bad values on one command line give two CONFIG ERROR lines, in the order the options were
// given, so the loader keeps going after the first error.
TEST(SettingsE2eTest, EveryConfigErrorIsPrinted) {
  ServiceDir s;
  Finished f =
      run_to_end(s.start({"--listen-port", "abc", "--ssl-enabled", "maybe"}));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "CONFIG ERROR: Option --listen-port (ListenPort): Invalid integer "
            "value: 'abc'\n"
            "CONFIG ERROR: Option --ssl-enabled (SslEnabled): Invalid boolean "
            "value: 'maybe' (expected true/false/1/0)\n");
}

// A setting the service cannot work with ends start-up; the message names
// the setting and where the value was given. (Every setting from every
// layer: the loader's own tests.)
TEST(SettingsE2eTest, OutOfRangeIntegerSettingsAreRefused) {
  // Where the bad value is given; each layer changes the "where" part of the expected message.
  enum class Layer { kFile, kEnvironment, kOption };
  struct Case {
    Layer layer;
    std::string key, value, range;
  };
  // Range texts are expected verbatim after "is out of range"; the two timeouts share one, and
  // both reload settings share the other.
  const std::string timeouts =
      "(1 to 31536000 seconds; leave it unset for no service-wide limit)";
  const std::string reloads =
      "(0 to 31536000 seconds; 0 reloads only on SIGHUP)";
  // Each value lies just outside its range: -5 and 0 below MaxTimeout's 1, 65536 one above
  // ListenPort's 65535, -1 below AuthReload's 0, and 99999999999 far above AliasReload's upper
  // bound.
  const Case cases[] = {
      {Layer::kFile, "MaxTimeout", "-5", timeouts},
      {Layer::kOption, "MaxTimeout", "0", timeouts},
      {Layer::kEnvironment, "ListenPort", "65536", "(0 to 65535)"},
      {Layer::kOption, "AuthReload", "-1", reloads},
      {Layer::kFile, "AliasReload", "99999999999", reloads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    // A fresh folder for each case, so a value set in one case cannot reach the next.
    ServiceDir s;
    s.write_standard_files();
    std::string where;
    std::unique_ptr<Process> service;
    switch (c.layer) {
      case Layer::kFile: {
        // The key is inserted before its position is taken, so the distance counts the keys that
        // sort before it: with two keys ahead of it, distance is 2 and the message must say
        // "<config path>:3".
        s.settings[c.key] = c.value;
        // One line per key, in key order.
        const auto line =
            std::distance(s.settings.begin(), s.settings.find(c.key));
        where = s.write_config() + ":" + std::to_string(line + 1);
        service = s.start();
        break;
      }
      case Layer::kEnvironment:
        where = "Environment variable " + key_to_env(c.key);
        service = s.start({}, {{key_to_env(c.key), c.value}});
        break;
      case Layer::kOption:
        where = "Option " + key_to_option(c.key);
        service = s.start({key_to_option(c.key), c.value});
        break;
    }
    // Finished carries the exit status and the captured standard error checked below.
    Finished f = run_to_end(std::move(service));
    EXPECT_EQ(f.status, 1);
    // For the file case the whole line reads "CONFIG ERROR: <config path>:<line>: MaxTimeout -5 is
    // out of range (1 to ...)", followed by the rest of the range text.
    EXPECT_EQ(f.err, "CONFIG ERROR: " + where + ": " + c.key + " " + c.value +
                         " is out of range " + c.range + "\n");
  }
}

// A --config path that does not exist is fatal with status 1 and a plain "ERROR:" line, not the
// "CONFIG ERROR:" used for bad values.
TEST(SettingsE2eTest, MissingExplicitConfigIsFatal) {
  TempDir dir;
  std::string path = dir.file("absent.conf");
  Finished f = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{binary(), "--config", path}));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "ERROR: Configuration file not found: " + path + "\n");
}

// Without --config the default path is tried. If it is absent, start-up only warns and goes on
// until a later check fails. The test is skipped where that file exists, since it would then be
// read.
TEST(SettingsE2eTest, MissingDefaultConfigOnlyWarns) {
  struct stat st {};
  if (::stat("/etc/korvane/korvane.conf", &st) == 0) {
    GTEST_SKIP() << "this machine has a default settings file";
  }
  ServiceDir s;
  // No --config: the settings come from the environment.
  Process::Options options;
  options.cwd = s.dir.path();
  // With no file named, every setting goes in as an environment variable.
  for (const auto& [key, value] : s.settings) {
    options.env.emplace_back(key_to_env(key), value);
  }
  // Points AuthDir at a folder never created, so start-up stops at the auth check with status 1,
  // right after the warning.
  options.env.emplace_back("KORVANE_AUTH_DIR", s.dir.file("no-auth"));
  Finished f = run_to_end(
      std::make_unique<Process>(std::vector<std::string>{binary()}, options));
  EXPECT_EQ(f.status, 1);
  std::string warning =
      "Config file not found: /etc/korvane/korvane.conf. Starting with "
      "default settings.";
  EXPECT_EQ(f.err, "WARNING: " + warning + "\nERROR: AuthDir does not exist: " +
                       s.dir.file("no-auth") + "\n");
  // The log must hold the version line, then the run mode, then the warning. Because npos is the
  // largest size_t, a missing line could still pass an EXPECT_LT, so both ends are also checked
  // with EXPECT_NE.
  std::string log = s.app_log();
  size_t version = log.find("INFO [-] Korvane version ");
  size_t mode = log.find("INFO [-] Running on host (configured)");
  size_t warned = log.find("WARNING [-] " + warning);
  EXPECT_NE(version, std::string::npos) << log;
  EXPECT_LT(version, mode);
  EXPECT_LT(mode, warned);
  EXPECT_NE(warned, std::string::npos);
}

// Both auth files are reported before start-up stops, a.yaml first. The broken alias file's error
// never appears, which shows the auth step ends start-up before any alias file is read.
TEST(DirectoriesE2eTest, TwoBrokenAuthFilesStopBeforeAliases) {
  ServiceDir s;
  s.dir.write("auth/a.yaml", "name: not a list\n");
  s.dir.write("auth/b.yaml", "- 42\n");
  s.dir.write("aliases/a.yaml", "broken: [\n");  // never read
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "ERROR: a.yaml: expected a YAML list at top level\n"
            "ERROR: b.yaml: each item must be a mapping\n");
  // The same error also goes to the application log, in its "ERROR [-]" form.
  EXPECT_THAT(s.app_log(),
              HasSubstr("ERROR [-] a.yaml: expected a YAML list at top level"));
}

TEST(DirectoriesE2eTest, NoUserAndNoKey) {
  ServiceDir s;
  // An auth folder whose only file is an empty list has no users and no JWT keys.
  s.dir.write("auth/a.yaml", "[]\n");
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  // Shared text for both runs: the first ends with ".", the second with the list of files that
  // were not read.
  const std::string message =
      "ERROR: No authentication configured: no users and no JWT public "
      "keys found in " +
      s.auth_dir() +
      ". At least one form of authentication is required. Only the files "
      "named *.yaml or *.yml there are read";
  EXPECT_EQ(f.err, message + ".\n");
  // A users file under another name is named as not read.
  s.dir.write("auth/users.conf", user_file("ann", "[echo]", "key-ann"));
  // Ends in ".bak", so despite the ".yaml" inside its name it is listed as not read, quoted beside
  // users.conf.
  s.dir.write("auth/users.yaml.bak", user_file("ann", "[echo]", "key-ann"));
  f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, message + " (not read: 'users.conf', 'users.yaml.bak').\n");
}

// In a container, container aliases that mount run-directory files need
// ExternalDir; the error names them and both ways out.
TEST(DirectoriesE2eTest, ExternalDirErrorNamesTheAliasesAndTheWaysOut) {
  ServiceDir s;
  s.dir.write("auth/users.yaml", user_file("ann", "[box, host]", "key-ann"));
  // Builds one container alias that mounts source at /in.txt, followed by kStdoutOutput; "box"
  // gets a relative source and "host" an absolute one.
  const auto boxed = [](const std::string& name, const std::string& source) {
    return name +
           ":\n  type: container\n  mode: inline\n  image: alpine:3\n"
           "  volumes:\n    - source: " +
           source + "\n      location: /in.txt\n" + kStdoutOutput;
  };
  s.dir.write("aliases/a.yaml",
              boxed("box", "in.txt") + boxed("host", "/srv/in.txt"));
  // Container mode is forced on, so the ExternalDir check runs. Only 'box', with its relative
  // source, is named in the error.
  s.settings["Container"] = "true";
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "ERROR: ExternalDir is required: Korvane is running in a container "
            "and at least one alias mounts a SharedDir-relative volume, but "
            "ExternalDir is not set (alias 'box'). Set ExternalDir to the "
            "folder that the Docker Engine's host sees at SharedDir; or, when "
            "Korvane is not in a container (the detection can be wrong, as on "
            "a host with /.dockerenv), set Container false\n");
}

// A volume of the wrong shape stops start-up with its file, alias and
// index, beside every other error of the alias directory.
TEST(DirectoriesE2eTest, VolumeShapeErrorsNameFileAliasAndIndex) {
  ServiceDir s;
  s.dir.write("auth/users.yaml", user_file("ann", "[v1]", "key-ann"));
  // v1 has three volumes: 5 and text are not mappings, while the middle one is a mapping and gives
  // no shape error here. v2 is a plain number. All three errors appear together, in file order.
  s.dir.write("aliases/a.yaml",
              "v1:\n  type: container\n  mode: inline\n  image: alpine:3\n"
              "  volumes: [5, {location: /in}, text]\n" +
                  std::string(kStdoutOutput) + "v2: 4\n");
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "ERROR: a.yaml: alias 'v1': volumes[0] must be a mapping\n"
            "ERROR: a.yaml: alias 'v1': volumes[2] must be a mapping\n"
            "ERROR: a.yaml: alias 'v2' must be a mapping\n");
}

// The users file is valid, but the alias folder holds no files, which is fatal with its own
// message.
TEST(DirectoriesE2eTest, EmptyAliasDirectory) {
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[echo]", "key-ann"));
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "ERROR: No aliases configured in " + s.alias_dir() +
                       ". At least one alias is required.\n");
}

// Settings, auth and alias files must lead to regular files, and the PID
// file must be one (or absent): a link to /dev/zero is never read, a FIFO
// never opened.
TEST(DirectoriesE2eTest, FilesThatAreNotRegularStopStartUp) {
  // Each case puts something that is not a regular file at one path the service reads or writes,
  // and gives the exact stderr it must cause.
  struct Case {
    const char* label;
    // Prepares the folder; answers extra words for the command line.
    std::function<std::vector<std::string>(ServiceDir&)> prepare;
    std::function<std::string(const ServiceDir&)> err;
  };
  // Makes a symbolic link at path pointing to target and returns path, so the call can be used
  // inline as an option or setting value.
  auto link = [](const std::string& target, const std::string& path) {
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  };
  const Case cases[] = {
      {"settings",
       [&](ServiceDir& s) {
         return std::vector<std::string>{
             "--config", link("/dev/zero", s.dir.file("zero.conf"))};
       },
       [](const ServiceDir& s) {
         // The settings file reports with the "CONFIG ERROR:" prefix, while the auth and alias
         // folders use "ERROR:" with different wording ("cannot read file" and "cannot read").
         return "CONFIG ERROR: " + s.dir.file("zero.conf") +
                ": cannot read: not a regular file\n";
       }},
      {"auth",
       [&](ServiceDir& s) {
         link("/dev/zero", s.dir.file("auth/z.yaml"));
         return std::vector<std::string>{};
       },
       [](const ServiceDir&) {
         return std::string(
             "ERROR: z.yaml: cannot read file: not a regular "
             "file\n");
       }},
      {"alias",
       [&](ServiceDir& s) {
         link("/dev/zero", s.dir.file("aliases/z.yaml"));
         return std::vector<std::string>{};
       },
       [](const ServiceDir&) {
         return std::string("ERROR: z.yaml: cannot read: not a regular file\n");
       }},
      {"pid_link",
       [&](ServiceDir& s) {
         // The PID file is a link to a regular file, "kept", that holds "keep". It is refused for
         // being a link, even though its target is regular.
         s.settings["PidFile"] =
             link(s.dir.write("kept", "keep"), s.dir.file("link.pid"));
         return std::vector<std::string>{};
       },
       [](const ServiceDir& s) {
         return "ERROR: cannot write PID file " + s.dir.file("link.pid") +
                ": is a symbolic link\n";
       }},
      {"pid_fifo",
       [&](ServiceDir& s) {
         s.settings["PidFile"] = s.dir.file("fifo.pid");
         // A FIFO at the PID path is refused as not regular, so the service never opens it.
         EXPECT_EQ(::mkfifo(s.dir.file("fifo.pid").c_str(), 0600), 0);
         return std::vector<std::string>{};
       },
       [](const ServiceDir& s) {
         return "ERROR: cannot write PID file " + s.dir.file("fifo.pid") +
                ": is not a regular file\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceDir s;
    s.write_standard_files();
    std::vector<std::string> extra = c.prepare(s);
    Finished f = run_to_end(s.start(extra));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, c.err(s));
    // After every case, "kept" must still read "keep", or be absent where the case never wrote it
    // (value_or); this shows the PID link's target was never written.
    EXPECT_EQ(testutil::read_file(s.dir.file("kept")).value_or("keep"), "keep");
  }
}

// A misspelt key is still ignored (the value it meant to check goes
// through), but the application log names it, with its file and alias,
// once per load: at start-up and again on a reload.
TEST(DirectoriesE2eTest, MisspeltAliasKeyIsWarnedAbout) {
  ServiceDir s;
  s.dir.write("auth/users.yaml", user_file("ann", "[fetch]", "key-ann"));
  // The misspelt "validater" means no pattern applies, so '../../../etc/shadow', which [a-z]{1,8}
  // would reject, still gets a 200. The misspelt "sorce" likewise does not stop the output from
  // working.
  s.dir.write("aliases/files.yaml",
              "fetch:\n  type: process\n  mode: inline\n"
              "  command: echo fetched\n"
              "  parameters: {file: {validater: '[a-z]{1,8}'}}\n"
              "  output:\n    single_value: {source: \"%stdOut\", "
              "content-type: text/plain, sorce: x}\n");
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  HttpResult answer =
      call_alias(s, "fetch", R"({"file": "../../../etc/shadow"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string warnings[] = {
      "WARNING [-] files.yaml: alias 'fetch': unknown key "
      "'parameters.file.validater' is ignored\n",
      "WARNING [-] files.yaml: alias 'fetch': unknown key "
      "'output.single_value.sorce' is ignored\n"};
  for (const std::string& warning : warnings) {
    EXPECT_THAT(s.app_log(), HasSubstr(warning));
  }
  // SIGHUP triggers a reload, after which the application log must hold the first warning a second
  // time; the second search starts one past the first match.
  service->signal(SIGHUP);
  EXPECT_TRUE(testutil::eventually([&] {
    std::string log = s.app_log();
    size_t first = log.find(warnings[0]);
    return first != std::string::npos &&
           log.find(warnings[0], first + 1) != std::string::npos;
  }));
  // The terminal saw each warning once, at start-up; reloads only log.
  const std::string err = service->err();
  for (const std::string& warning : warnings) {
    // substr(12) removes "WARNING [-] " (7 letters, a space, "[-]" and a space), and "WARNING: "
    // is put in its place: the form the terminal uses.
    const std::string shown = "WARNING: " + warning.substr(12);
    const size_t first = err.find(shown);
    EXPECT_NE(first, std::string::npos) << err;
    // Exactly once on the terminal, even though the log shows it twice.
    EXPECT_EQ(err.find(shown, first + 1), std::string::npos) << err;
  }
}

// Start-up's warnings reach the terminal before the error that ends it,
// and only once when the application log is the terminal itself.
TEST(DirectoriesE2eTest, StartupWarningsPrecedeTheFatalError) {
  ServiceDir s;
  s.dir.write("auth/users.yaml", user_file("ann", "[hi]", "key-ann"));
  // The misspelt "timout" only warns. The missing TLS files make start-up fail at its last check,
  // so the warning must come before the ERROR line.
  s.dir.write("aliases/a.yaml",
              "hi:\n  type: process\n  command: echo hi\n  timout: 5\n" +
                  std::string(kStdoutOutput));
  // TLS material that is not there: the last check of start-up fails.
  s.settings["SslEnabled"] = "true";
  s.settings["SslCert"] = s.dir.file("absent.crt");
  s.settings["SslKey"] = s.dir.file("absent.key");
  const std::string warning =
      "a.yaml: alias 'hi': unknown key 'timout' is ignored";
  Finished f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, StartsWith("WARNING: " + warning + "\nERROR: "));
  EXPECT_THAT(s.app_log(), HasSubstr("WARNING [-] " + warning));
  // With the application log on stderr itself, the warning appears there once in log form, and the
  // terminal form is not printed as well.
  s.settings["AppLog"] = "/dev/stderr";
  f = run_to_end(s.start());
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("WARNING [-] " + warning));
  EXPECT_THAT(f.err, Not(HasSubstr("WARNING: " + warning)));
}

// A Unix socket that listens and notes whether anyone connected.
class ListeningSocket {
 public:
  // A non-blocking listening socket at path. At most sizeof sun_path minus one bytes are copied,
  // so the zeroed address keeps a terminating NUL.
  explicit ListeningSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
  }
  ~ListeningSocket() { ::close(fd_); }
  // Since the socket is non-blocking, accept returns at once: true if a connection is waiting,
  // false otherwise. Each call takes at most one waiting connection.
  bool contacted() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  // The listening descriptor, closed by the destructor.
  int fd_;
};

// `user` and `files` on a container alias are accepted and do nothing: the
// container runs as its image's user, and the terminal is told so.
TEST(DockerE2eTest, UserAndFilesOnAContainerAliasAreNamedAndIgnored) {
  std::shared_ptr<docker::Client> engine;
  KORVANE_REQUIRE_ENGINE(engine);
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  ASSERT_EQ(::chmod(s.dir.file("auth/a.yaml").c_str(), 0640), 0);
  s.dir.write("aliases/a.yaml",
              "box:\n  type: container\n  mode: inline\n"
              "  image: korvane-test/busybox:latest\n  command: id -u\n"
              "  user: nobody\n  files: [{location: in.txt, content: x}]\n" +
                  std::string(kStdoutOutput));
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  // Each ignored key warns on the terminal and in the application log, and the alias still runs.
  const std::string warnings[] = {
      "a.yaml: alias 'box': key 'user' is ignored on a container alias: the "
      "container runs as its image's user",
      "a.yaml: alias 'box': key 'files' is ignored on a container alias: no "
      "input file is written for it; use a volume with 'content'"};
  for (const std::string& warning : warnings) {
    EXPECT_THAT(service->err(), HasSubstr("WARNING: " + warning + "\n"));
    EXPECT_THAT(s.app_log(), HasSubstr("WARNING [-] " + warning + "\n"));
  }
  EXPECT_EQ(call_alias(s, "box").body, "0\n");  // the image's user: root
  // A normal SIGTERM shutdown must exit 0.
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0) << service->err();
}

TEST(DockerE2eTest, ContainerModeNeedsTheSocket) {
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  s.dir.write("aliases/a.yaml", container_alias("box"));
  // Container mode, with DOCKER_HOST naming a socket that is never created: start-up reports the
  // ExternalDir warning, then two errors, one about the socket and one with the failed connection.
  s.settings["Container"] = "1";
  Finished f = run_to_end(
      s.start({}, {{"DOCKER_HOST", "unix://" + s.dir.file("dead.sock")}}));
  EXPECT_EQ(f.status, 1);
  // The start-up notice about ExternalDir reaches the terminal first.
  EXPECT_EQ(f.err,
            "WARNING: Korvane is running in a container but ExternalDir is "
            "not set; this is fine as long as no alias mounts a "
            "SharedDir-relative volume in a sibling container\n"
            "ERROR: Korvane is running in a container and at least one alias "
            "has type 'container', but the Docker socket is not reachable. "
            "Mount the Docker socket (e.g. -v "
            "/var/run/docker.sock:/var/run/docker.sock).\n"
            "ERROR: Cannot connect to the Docker Engine at unix://" +
                s.dir.file("dead.sock") + ": No such file or directory\n");
  EXPECT_THAT(s.app_log(),
              HasSubstr("WARNING [-] Korvane is running in a container but "
                        "ExternalDir is not set"));
}

// On the host, a container alias does not make start-up contact the Docker Engine. Start-up fails
// at TLS, after the Docker steps, and no connection is waiting on the socket.
TEST(DockerE2eTest, OnTheHostTheEngineIsNeverContacted) {
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  s.dir.write("aliases/a.yaml", container_alias("box"));
  ListeningSocket engine(s.dir.file("engine.sock"));
  // Start-up stops at the TLS check, after the Docker steps.
  Finished f = run_to_end(
      s.start({"--ssl-enabled", "1", "--ssl-cert", s.dir.file("none.crt"),
               "--ssl-key", s.dir.file("none.key")},
              {{"DOCKER_HOST", "unix://" + s.dir.file("engine.sock")}}));
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, StartsWith("ERROR: Cannot load SSL certificate"));
  EXPECT_FALSE(engine.contacted());
}

// The Docker client's HTTP library and its chain of dependencies stay out
// of a service that only runs processes.
TEST(DockerE2eTest, ProcessAliasesLeaveTheEngineClientUnloaded) {
  ServiceDir s;
  s.write_standard_files();
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  EXPECT_EQ(call_alias(s, "echo").status, 200);
  // /proc/<pid>/maps lists the files mapped into the running service after it has served a process
  // alias. The Docker library must be there, but libcurl must not.
  std::ostringstream maps;
  maps << std::ifstream("/proc/" + std::to_string(service->pid()) + "/maps")
              .rdbuf();
  EXPECT_THAT(maps.str(), HasSubstr("libkorvane_docker"));
  EXPECT_THAT(maps.str(), Not(HasSubstr("libcurl")));
}

}  // namespace
}  // namespace korvane::e2e
