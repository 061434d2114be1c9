// The running service: PID file, daemon mode, SIGHUP reloads, the
// configuration watcher, graceful shutdown on SIGTERM and SIGINT, HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "api/http_testutil.h"
#include "testing/unread_bytes.h"
#include "tests/service_testutil.h"
#include "tests/soak/load_client.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDash[] = "\u2014";

// Waits until the application log holds `fragment` `times` times.
bool log_shows(const ServiceDir& s, const std::string& fragment,
               int times = 1) {
  return testutil::eventually([&] {
    std::string log = s.app_log();
    int found = 0;
    for (size_t at = log.find(fragment); at != std::string::npos;
         at = log.find(fragment, at + 1)) {
      ++found;
    }
    return found >= times;
  });
}

// Whether `pid` is gone (or a zombie nobody reaps).
bool process_gone(pid_t pid) {
  std::optional<std::string> stat =
      testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

// The soft limit in /proc/<pid>/limits of a "Max open files" line.
std::optional<unsigned long> open_files_soft_limit(pid_t pid) {
  std::optional<std::string> limits =
      testutil::read_file("/proc/" + std::to_string(pid) + "/limits");
  std::istringstream lines(limits.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    unsigned long soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

class RunningE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { s_.write_standard_files(); }
  void start(const std::vector<std::string>& extra = {}) {
    service_ = s_.start(extra);
    ASSERT_TRUE(wait_until_serving(s_, *service_)) << service_->err();
  }
  ServiceDir s_;
  std::unique_ptr<Process> service_;
};

TEST_F(RunningE2eTest, PidFileAndHealth) {
  start();
  EXPECT_EQ(testutil::read_file(s_.pid_file()),
            std::to_string(service_->pid()));
  HttpResult health = http("GET", s_.url("/internal/health/check"));
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr("\"Current\""));
  HttpResult echo = call_alias(s_, "echo");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "hello\n");
}

TEST_F(RunningE2eTest, AliasesGetTheOpenFilesLimitTheServiceStartedWith) {
  s_.dir.write("aliases/b.yaml", process_alias("limit", "ulimit -n"));
  s_.dir.write("auth/users.yaml",
               user_file("ann", "[echo, slow, limit]", "key-ann"));
  service_ = s_.start_wrapped(
      {"/bin/sh", "-c", "ulimit -Sn 1000 && exec \"$@\"", "sh"});
  ASSERT_TRUE(wait_until_serving(s_, *service_)) << service_->err();
  // The service raised its own.
  EXPECT_GT(open_files_soft_limit(service_->pid()).value_or(0), 1000u);
  HttpResult limit = call_alias(s_, "limit");
  EXPECT_EQ(limit.status, 200);
  EXPECT_EQ(limit.body, "1000\n");
}

TEST_F(RunningE2eTest, SigtermLetsTheRequestInFlightFinish) {
  const std::string started = s_.dir.file("started");
  const std::string release = s_.dir.file("release");
  s_.dir.write("aliases/b.yaml", gated_alias("held", started, release));
  s_.dir.write("auth/users.yaml",
               user_file("ann", "[echo, slow, held]", "key-ann"));
  start();
  auto held =
      std::async(std::launch::async, [&] { return call_alias(s_, "held"); });
  // The request is in flight once its command runs; it stays so until the
  // test lets it end, however slow the machine.
  ASSERT_TRUE(testutil::eventually(
      [&] { return testutil::read_file(started).has_value(); }));
  service_->signal(SIGTERM);
  const bool logged = log_shows(s_, std::string("SIGTERM received ") + kDash +
                                        " initiating graceful shutdown");
  EXPECT_TRUE(logged);
  // The line comes just before the server stops taking new requests: one
  // sent in between is still served.
  EXPECT_TRUE(testutil::eventually(
      [&] { return call_alias(s_, "echo").status == 503; }));
  s_.dir.write("release", "");
  HttpResult done = held.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "done\n");
  EXPECT_EQ(service_->wait(), 0);
  EXPECT_THAT(s_.app_log(), HasSubstr("Korvane shutdown complete"));
  EXPECT_FALSE(testutil::read_file(s_.pid_file()).has_value());
}

TEST_F(RunningE2eTest, SigintLogsItsOwnLine) {
  start();
  service_->signal(SIGINT);
  EXPECT_EQ(service_->wait(), 0);
  EXPECT_THAT(s_.app_log(), HasSubstr(std::string("SIGINT (Ctrl-C) received ") +
                                      kDash + " initiating graceful shutdown"));
  EXPECT_THAT(s_.app_log(), HasSubstr("Korvane shutdown complete"));
}

TEST_F(RunningE2eTest, KeyOptionsLeaveTheArgumentList) {
  start({"--logs-api-key", "logs-secret-1", "--health-api-key=health-secret"});
  std::string cmdline =
      testutil::read_file("/proc/" + std::to_string(service_->pid()) +
                          "/cmdline")
          .value_or("");
  EXPECT_THAT(cmdline, HasSubstr("--logs-api-key"));
  EXPECT_THAT(cmdline, Not(HasSubstr("logs-secret-1")));
  EXPECT_THAT(cmdline, Not(HasSubstr("health-secret")));
  // The keys themselves are in force.
  EXPECT_EQ(http("POST", s_.url("/internal/logs/reopen"),
                 {"X-API-Key: logs-secret-1"})
                .status,
            200);
  EXPECT_EQ(http("GET", s_.url("/internal/health/check")).status, 401);
}

TEST_F(RunningE2eTest, SighupReloads) {
  s_.dir.write("auth/users.yaml",
               user_file("ann", "[echo, slow, extra, third]", "key-ann"));
  start();
  EXPECT_EQ(call_alias(s_, "extra").status, 404);

  // A new alias file becomes callable.
  s_.dir.write("aliases/b.yaml", process_alias("extra", "echo extra"));
  service_->signal(SIGHUP);
  ASSERT_TRUE(log_shows(s_, "Alias configuration reloaded successfully"));
  EXPECT_EQ(call_alias(s_, "extra").body, "extra\n");

  // A broken alias file keeps the table; health says Degraded.
  s_.dir.write("aliases/c.yaml", "third: [\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(log_shows(s_, "Alias reload: "));
  EXPECT_EQ(call_alias(s_, "extra").status, 200);
  // The health record follows the error line.
  EXPECT_TRUE(testutil::eventually([&] {
    return http("GET", s_.url("/internal/health/check"))
               .body.find("\"Degraded\"") != std::string::npos;
  }));

  // Broken auth files still let the alias reload run.
  s_.dir.write("aliases/c.yaml", process_alias("third", "echo third"));
  s_.dir.write("auth/zz.yaml", "not: a list\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(log_shows(s_, "Alias configuration reloaded successfully", 2));
  EXPECT_THAT(s_.app_log(),
              HasSubstr("Auth reload: zz.yaml: expected a YAML list"));
  EXPECT_EQ(call_alias(s_, "third").body, "third\n");
  EXPECT_TRUE(service_->running());
}

// The reopen endpoint and SIGHUP share one reopening: the latest outcome,
// whichever asked, is the health record's, and a failed call answers 500.
TEST_F(RunningE2eTest, LogReopenOutcomeIsHealthWhoeverAsked) {
  start({"--logs-api-key", "logs-secret"});
  namespace fs = std::filesystem;
  const std::string audit = s_.dir.file("logs/audit.log");
  auto reopen = [&] {
    return http("POST", s_.url("/internal/logs/reopen"),
                {"X-API-Key: logs-secret"});
  };
  auto health = [&] {
    return http("GET", s_.url("/internal/health/check")).body;
  };
  // Rotated, with a folder where the new audit log is to be made.
  fs::rename(audit, audit + ".1");
  fs::create_directory(audit);
  EXPECT_EQ(reopen().status, 500);
  EXPECT_THAT(health(), HasSubstr("\"Degraded\""));
  fs::remove(audit);
  HttpResult done = reopen();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"status\":\"ok\"}\n");
  EXPECT_THAT(health(), HasSubstr("\"Current\""));
  EXPECT_TRUE(fs::is_regular_file(audit));

  // A SIGHUP that fails is mended by the endpoint alone.
  fs::rename(audit, audit + ".2");
  fs::create_directory(audit);
  service_->signal(SIGHUP);
  ASSERT_TRUE(log_shows(s_, "Log reopen failed: "));
  EXPECT_TRUE(testutil::eventually(
      [&] { return health().find("\"Degraded\"") != std::string::npos; }));
  fs::remove(audit);
  EXPECT_EQ(reopen().status, 200);
  EXPECT_THAT(health(), HasSubstr("\"Current\""));
  EXPECT_EQ(call_alias(s_, "echo").body, "hello\n");
  // The audit record of that call is in the new file.
  EXPECT_TRUE(testutil::eventually([&] {
    return testutil::read_file(audit).value_or("").find("echo") !=
           std::string::npos;
  }));
}

// An alias file replaced by a link to /dev/zero is refused, not read
// without end: the reload fails and the table in force stays.
TEST_F(RunningE2eTest, SighupRefusesADeviceAsAnAliasFile) {
  start();
  ASSERT_EQ(::symlink("/dev/zero", s_.dir.file("aliases/z.yaml").c_str()), 0);
  service_->signal(SIGHUP);
  ASSERT_TRUE(
      log_shows(s_, "Alias reload: z.yaml: cannot read: not a regular file"));
  EXPECT_EQ(call_alias(s_, "echo").body, "hello\n");
  EXPECT_TRUE(service_->running());
}

TEST_F(RunningE2eTest, WatcherPicksUpAChangedAlias) {
  s_.settings["AliasReload"] = "1";
  start();
  s_.dir.write("aliases/a.yaml", process_alias("echo", "echo changed") +
                                     process_alias("slow", "echo fast"));
  EXPECT_TRUE(testutil::eventually(
      [&] { return call_alias(s_, "echo").body == "changed\n"; }));
}

// The invoking process ends with 0 only once the detached one serves: the
// PID file is there and the port answers the moment it has ended.
TEST(DaemonE2eTest, DetachesAndServes) {
  // Also when started without standard input: the pipes to the detached
  // process must not land on a standard descriptor.
  for (bool close_stdin : {false, true}) {
    SCOPED_TRACE(close_stdin ? "stdin closed" : "stdin open");
    ServiceDir s;
    s.write_standard_files();
    std::unique_ptr<Process> launcher = s.start({"--daemon"}, {}, close_stdin);
    EXPECT_EQ(launcher->wait(kPatience), 0) << launcher->err();
    std::string pid_text = testutil::read_file(s.pid_file()).value_or("");
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = std::stoi(pid_text);
    EXPECT_NE(pid, launcher->pid());
    EXPECT_EQ(http("GET", s.url("/internal/health/check")).status, 200);
    EXPECT_EQ(launcher->err(), "");
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(testutil::eventually([&] { return process_gone(pid); }));
    EXPECT_FALSE(testutil::read_file(s.pid_file()).has_value());
    EXPECT_THAT(s.app_log(), HasSubstr("Korvane shutdown complete"));
  }
}

// A TCP listener of the test on 127.0.0.1:`port`.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 4) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A start that dies after detaching fails where it was started: status 1
// and the detached process's own "ERROR: " line, as a foreground start
// prints it; the detached process leaves no PID file behind.
TEST(DaemonE2eTest, FailureAfterDetachingIsTheStartsOutcome) {
  struct Case {
    const char* label;
    std::function<void(ServiceDir&)> prepare;
    std::function<std::string(const ServiceDir&)> err;
  };
  const Case cases[] = {
      {"port in use", [](ServiceDir&) {},
       [](const ServiceDir& s) {
         return "ERROR: Cannot listen on 127.0.0.1:" + std::to_string(s.port);
       }},
      {"PID file folder missing",
       [](ServiceDir& s) { s.settings["PidFile"] = s.dir.file("none/k.pid"); },
       [](const ServiceDir& s) {
         return "ERROR: cannot write PID file " + s.dir.file("none/k.pid") +
                ": No such file or directory\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceDir s;
    s.write_standard_files();
    c.prepare(s);
    HeldPort port(s.port);
    ASSERT_TRUE(port.held());
    Finished foreground = run_to_end(s.start());
    Finished daemon = run_to_end(s.start({"--daemon"}));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_THAT(daemon.err, HasSubstr(c.err(s)));
    // The same lines a foreground start prints.
    EXPECT_EQ(foreground.status, 1);
    EXPECT_EQ(daemon.err, foreground.err);
    EXPECT_FALSE(testutil::read_file(s.pid_file()).has_value());
  }
}

// A second start, foreground or detached, finds the first one alive
// through its PID file and ends before binding; the running instance's
// PID file stays, so signals still reach it.
TEST(DaemonE2eTest, SecondStartLeavesTheRunningInstanceAlone) {
  ServiceDir s;
  s.write_standard_files();
  std::unique_ptr<Process> first = s.start();
  ASSERT_TRUE(wait_until_serving(s, *first)) << first->err();
  std::string pid = std::to_string(first->pid());
  for (bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "daemon" : "foreground");
    Finished second =
        run_to_end(s.start(daemon ? std::vector<std::string>{"--daemon"}
                                  : std::vector<std::string>{}));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ERROR: already running (pid " + pid +
                              "): the PID file " + s.pid_file() +
                              " names a live process\n");
    EXPECT_EQ(testutil::read_file(s.pid_file()), pid);
  }
  EXPECT_EQ(http("GET", s.url("/internal/health/check")).status, 200);
  first->signal(SIGHUP);
  EXPECT_TRUE(log_shows(s, "Alias configuration reloaded successfully"));
}

// Any live process named by the file counts; a file naming a process
// that has ended is taken over.
TEST(DaemonE2eTest, PidFileNamingALiveProcess) {
  ServiceDir s;
  s.write_standard_files();
  Process other({"/bin/sleep", "600"});
  std::string other_pid = std::to_string(other.pid());
  s.dir.write("korvane.pid", other_pid + "\n");
  Finished refused = run_to_end(s.start());
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("ERROR: already running (pid " + other_pid + ")"));
  EXPECT_EQ(testutil::read_file(s.pid_file()), other_pid + "\n");
  other.signal(SIGKILL);
  other.wait();
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  EXPECT_EQ(testutil::read_file(s.pid_file()), std::to_string(service->pid()));
}

TEST(HttpsE2eTest, ValidMaterialServesTls) {
  ServiceDir s;
  s.write_standard_files();
  std::string key = testutil::make_key_pem();
  std::string cert = s.dir.write(
      "tls.crt", testutil::make_cert_pem(key, "127.0.0.1", -60, 86400));
  s.dir.write("tls.key", key);
  std::unique_ptr<Process> service =
      s.start({"--ssl-enabled", "1", "--ssl-cert", cert, "--ssl-key",
               s.dir.file("tls.key")});
  ASSERT_TRUE(wait_until_serving(s, *service, cert)) << service->err();
  EXPECT_EQ(http("GET", s.url("/internal/health/check"), {}, "", cert).status,
            200);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
}

// Clients halfway through a header at SIGTERM, over HTTP and TLS: the
// service still ends with 0, its last line written and its PID file
// removed, after a bounded wait for their connections.
TEST(ShutdownE2eTest, ClientsHalfwayThroughAHeaderDoNotHoldTheExit) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServiceDir s;
    s.write_standard_files();
    std::vector<std::string> args;
    std::string cert;
    if (tls) {
      std::string key = testutil::make_key_pem();
      cert = s.dir.write("tls.crt",
                         testutil::make_cert_pem(key, "127.0.0.1", -60, 86400));
      s.dir.write("tls.key", key);
      args = {"--ssl-enabled",      "1", "--ssl-cert", cert, "--ssl-key",
              s.dir.file("tls.key")};
    }
    std::unique_ptr<Process> service = s.start(args);
    ASSERT_TRUE(wait_until_serving(s, *service, cert)) << service->err();
    load::CrowdStyle style;
    style.tls = tls;
    load::SlowClients halfway(s.port, 3, load::kPartialRequestLine, 0, style);
    ASSERT_TRUE(testutil::eventually([&] { return halfway.opened() >= 3; }));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
    EXPECT_THAT(s.app_log(), HasSubstr("Korvane shutdown complete"));
    EXPECT_FALSE(testutil::read_file(s.pid_file()).has_value());
  }
}

// SIGTERM with clients that wait, over HTTP and TLS: one silent, one idle
// after an answer, one halfway through a header, one through a body and
// (TLS) one through its handshake. The stop closes each at once, every
// request arriving with a line of its own, rather than leaving them to
// their deadlines; the service ends as always: status 0, its last line.
TEST(ShutdownE2eTest, TheStopClosesEveryWaitingConnection) {
  using http::testing::RawClient;
  using http::testing::request_text;
  const std::string dropped =
      "Dropped a request from 127.0.0.1 unanswered: closed at shutdown";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServiceDir s;
    s.write_standard_files();
    std::vector<std::string> args;
    std::string cert;
    if (tls) {
      // With the address among its names, which the test's client checks.
      const http::TlsFiles files =
          http::testing::make_certificate(s.dir, "tls");
      cert = files.cert_file;
      args = {"--ssl-enabled", "1",           "--ssl-cert", cert,
              "--ssl-key",     files.key_file};
    }
    std::unique_ptr<Process> service = s.start(args);
    ASSERT_TRUE(wait_until_serving(s, *service, cert)) << service->err();
    const auto port = static_cast<std::uint16_t>(s.port);
    RawClient silent(port);
    RawClient idle(port, cert);
    ASSERT_TRUE(idle.exchange(request_text("GET", "/internal/health/check")));
    RawClient header(port, cert);
    ASSERT_TRUE(header.send("POST /v1/echo HTTP/1.1\r\nHost: x\r\n"));
    RawClient body(port, cert);
    ASSERT_TRUE(body.send(
        "POST /v1/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: key-ann\r\n"
        "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{"));
    std::optional<RawClient> hello;
    if (tls) {
      hello.emplace(port);
      // The start of a TLS record that announces more than it brings.
      ASSERT_TRUE(hello->send(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)));
    }
    // Every byte sent is inside the service.
    ASSERT_TRUE(testutil::eventually(
        [&] { return korvane::testing::unread_bytes(port) == 0u; }));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
    const std::string log = s.app_log();
    EXPECT_THAT(log, HasSubstr("Korvane shutdown complete"));
    EXPECT_THAT(log, Not(HasSubstr("not complete in time")));
    int closed = 0;
    for (size_t at = log.find(dropped); at != std::string::npos;
         at = log.find(dropped, at + 1)) {
      ++closed;
    }
    EXPECT_EQ(closed, tls ? 3 : 2) << log;
    EXPECT_FALSE(testutil::read_file(s.pid_file()).has_value());
  }
}

}  // namespace
}  // namespace korvane::e2e
