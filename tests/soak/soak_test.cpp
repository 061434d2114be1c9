// Load and faults against the real binary on the loopback: a long run of
// process aliases, reloads and a shutdown under load, the Docker Engine
// going away in the middle of container runs, and a log folder that can
// no longer be written, and one client holding more connections than the
// service serves. Short by default (part of the test run);
// KORVANE_SOAK_FULL=1 runs the full counts (`make soak`).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/service_testutil.h"
#include "tests/soak/load_client.h"
#include "tests/soak/private_engine.h"
#include "tests/soak/soak_run.h"

namespace korvane::e2e {
namespace {

using soak::full_run;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The counts of one run: full or short.
struct Scale {
  uint64_t requests;  // of the long process run
  int reloads;
  uint64_t log_requests;
};

Scale scale() {
  return full_run() ? Scale{100000, 100, 20000} : Scale{4000, 20, 1000};
}

const char kBody[] = R"({"message":"hello"})";
const char kAnswer[] = "hello\n";

std::string process_alias_text(const std::string& name,
                               const std::string& command,
                               const std::string& extra = "",
                               const std::string& source = "%stdOut") {
  return name + R"(:
  type: process
  mode: inline
  parameters:
    message:
      validator: '[a-z]{1,20}'
  command: )" +
         command + R"(
  timeout: 30
)" + extra +
         R"(  output:
    single_value:
      source: ")" +
         source + R"("
      content-type: text/plain
)";
}

// echo (stdout), filed (an input file in a run directory, answered as
// its output), slow (20 s, so that eight of them are in flight at once
// and still are after the SIGTERM, even on a loaded machine), kept
// (streams preserved under LogDir).
std::string process_aliases() {
  return process_alias_text("echo", "echo {message}") +
         process_alias_text("filed", "cat /dev/null",
                            "  files:\n    - location: out.txt\n"
                            "      content: \"{message}\\n\"\n",
                            "out.txt") +
         process_alias_text("slow", "sleep 20; echo {message}") +
         process_alias_text("kept", "echo {message}",
                            "  preserveStreams: true\n");
}

std::string container_alias_text() {
  return R"(box:
  type: container
  mode: inline
  image: korvane-test/busybox:latest
  refreshImage: "no"
  prefetchImage: "no"
  parameters:
    message:
      validator: '[a-z]{1,20}'
  command: sh -c 'sleep 1; echo {message}'
  timeout: 30
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain
)";
}

std::string request_for(const std::string& alias) {
  return load::post_request(
      "/v1/" + alias, {"X-API-Key: key-ann", "Content-Type: application/json"},
      kBody);
}

// The descriptors of `pid`: those of the run groups it keeps for reuse
// (`kept`, two a group) or the others. How many groups it keeps follows
// how many runs were at once, up to a bound.
int fd_count(pid_t pid, bool kept = false) {
  int n = 0;
  std::error_code ec;
  const std::string group = "/korvane-" + std::to_string(pid) + "-";
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if ((target.find(group) != std::string::npos) == kept) ++n;
  }
  return n;
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::string name;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string base = entry.path().filename();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<std::string> stat =
        testutil::read_file(entry.path() / "stat");
    size_t open = stat ? stat->find('(') : std::string::npos;
    size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessEntry p;
    p.pid = std::stoi(base);
    p.name = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 2));
    rest >> p.state >> p.ppid;
    out.push_back(p);
  }
  return out;
}

// Pids and states of the direct children of `pid`.
std::vector<std::pair<pid_t, char>> children(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  for (const ProcessEntry& p : processes()) {
    if (p.ppid == pid) out.emplace_back(p.pid, p.state);
  }
  return out;
}

// How many `sleep` commands run in shells that `pid` started.
size_t sleeping_commands(pid_t pid) {
  std::vector<ProcessEntry> all = processes();
  size_t n = 0;
  for (const ProcessEntry& p : all) {
    if (p.name != "sleep") continue;
    for (const ProcessEntry& shell : all) {
      if (shell.pid == p.ppid && shell.ppid == pid) ++n;
    }
  }
  return n;
}

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int occurrences(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until the descriptor count stops moving and answers it.
int settled_fd_count(pid_t pid) {
  int last = -1;
  for (int i = 0; i < 100; ++i) {
    int now = fd_count(pid);
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

void report(const std::string& what, const load::Outcome& o) {
  std::cout << "[soak] " << what << ": " << o.answered() << " answers in "
            << o.seconds << " s (" << static_cast<long>(o.per_second())
            << "/s), median " << o.percentile_us(0.5) << " us, p99 "
            << o.percentile_us(0.99) << " us; " << o.summary() << std::endl;
}

// Nothing but full answers of the given statuses.
void expect_clean(const load::Outcome& o, std::set<int> allowed,
                  bool unanswered_allowed = false) {
  EXPECT_EQ(o.broken, 0u) << o.summary();
  EXPECT_EQ(o.hung, 0u) << o.summary();
  EXPECT_EQ(o.wrong_body, 0u) << o.summary();
  if (!unanswered_allowed) {
    EXPECT_EQ(o.unanswered, 0u) << o.summary();
  }
  for (const auto& [status, n] : o.statuses) {
    EXPECT_TRUE(allowed.count(status))
        << status << " x" << n << ": " << o.summary();
  }
}

class SoakTest : public ::testing::Test {
 protected:
  void start(const std::string& aliases,
             std::vector<std::pair<std::string, std::optional<std::string>>>
                 env = {}) {
    s_.dir.write("auth/users.yaml",
                 user_file("ann", "[echo, filed, slow, kept, box]", "key-ann"));
    s_.dir.write("aliases/a.yaml", aliases);
    process_ = s_.start({}, std::move(env));
    ASSERT_TRUE(wait_until_serving(s_, *process_)) << process_->err();
  }

  load::Options options(const std::string& alias, int connections) const {
    load::Options o;
    o.port = s_.port;
    o.request = request_for(alias);
    o.connections = connections;
    o.expected_body = kAnswer;
    return o;
  }

  pid_t pid() const { return process_->pid(); }

  ServiceDir s_;
  std::unique_ptr<testutil::Process> process_;
};

TEST_F(SoakTest, LongProcessRunLeavesNothingBehind) {
  start(process_aliases());
  // Warm up, so that what is made once per process is there already.
  for (const char* alias : {"echo", "filed"}) {
    load::Options warm = options(alias, 64);
    warm.total_requests = 640;
    expect_clean(load::run(warm), {200});
  }
  const int fds_before = settled_fd_count(pid());

  // Half the connections run echo, half filed (a run directory each).
  load::Options echo = options("echo", 32), filed = options("filed", 32);
  echo.total_requests = filed.total_requests = scale().requests / 2;
  auto other = std::async(std::launch::async, [&] { return load::run(filed); });
  load::Outcome a = load::run(echo);
  load::Outcome b = other.get();
  report("echo", a);
  report("filed", b);
  expect_clean(a, {200});
  expect_clean(b, {200});
  EXPECT_EQ(a.count(200) + b.count(200), scale().requests);

  EXPECT_TRUE(testutil::eventually([&] { return children(pid()).empty(); }))
      << children(pid()).size() << " children left";
  const int fds_after = settled_fd_count(pid());
  EXPECT_EQ(fds_after, fds_before);
  EXPECT_LE(fd_count(pid(), true), 2 * 32) << "run groups kept";
  EXPECT_EQ(entries(s_.dir.file("shared")), 0u);
  const long peak = load::peak_memory_kib(pid());
  std::cout << "[soak] descriptors before " << fds_before << ", after "
            << fds_after << "; peak memory (VmHWM) " << peak << " KiB"
            << std::endl;
  RecordProperty("peak_memory_kib", std::to_string(peak));
}

TEST_F(SoakTest, ReloadsUnderLoadFailNoRequest) {
  start(process_aliases());
  std::atomic<bool> stop{false};
  load::Options o = options("echo", 32);
  o.stop = &stop;
  auto loaded = std::async(std::launch::async, [&] { return load::run(o); });
  const std::string marker = "SIGHUP received";
  for (int i = 1; i <= scale().reloads; ++i) {
    // Each reload finds a changed alias file to apply.
    s_.dir.write(
        "aliases/a.yaml",
        process_aliases() + process_alias_text("extra" + std::to_string(i % 2),
                                               "echo {message}"));
    process_->signal(SIGHUP);
    ASSERT_TRUE(testutil::eventually([&] {
      return occurrences(s_.app_log(), marker) >= i;
    })) << "reload "
        << i;
  }
  stop = true;
  load::Outcome outcome = loaded.get();
  report("echo during reloads", outcome);
  expect_clean(outcome, {200});
  EXPECT_GT(outcome.count(200), 0u);
  EXPECT_TRUE(process_->running());
}

TEST_F(SoakTest, ShutdownUnderLoadFinishesWhatItTook) {
  start(process_aliases());
  load::Options fast = options("echo", 48);
  fast.end_on_refused = true;
  fast.duration = 60s;
  std::atomic<uint64_t> fast_answered{0};
  fast.answered = &fast_answered;
  // One slow request per connection, all in flight when SIGTERM comes.
  load::Options slow = options("slow", 8);
  slow.end_on_refused = true;
  slow.total_requests = 8;
  auto fast_run =
      std::async(std::launch::async, [&] { return load::run(fast); });
  auto slow_run =
      std::async(std::launch::async, [&] { return load::run(slow); });
  // The fast ones get going too.
  ASSERT_TRUE(
      testutil::eventually([&] { return fast_answered >= uint64_t{48}; }));
  // Every slow request is running its command: the service took them all.
  ASSERT_TRUE(
      testutil::eventually([&] { return sleeping_commands(pid()) == 8; }));
  process_->signal(SIGTERM);
  ASSERT_TRUE(testutil::eventually([&] {
    return occurrences(s_.app_log(),
                       "Graceful shutdown: waiting for active requests") > 0;
  }));
  EXPECT_EQ(call_alias(s_, "echo", kBody).status, 503);

  EXPECT_EQ(process_->wait(), std::optional<int>(0)) << process_->err();
  load::Outcome slow_outcome = slow_run.get();
  load::Outcome fast_outcome = fast_run.get();
  report("slow at shutdown", slow_outcome);
  report("echo at shutdown", fast_outcome);
  expect_clean(slow_outcome, {200});
  EXPECT_EQ(slow_outcome.count(200), 8u);
  // A request sent on a connection the server was closing never reached
  // it; every request it read got a full answer.
  expect_clean(fast_outcome, {200, 503}, true);
  EXPECT_GT(fast_outcome.count(503), 0u);
  EXPECT_GT(fast_outcome.count(200), 0u);
}

TEST_F(SoakTest, EngineStoppedDuringContainerRuns) {
  const std::string why = soak::PrivateEngine::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  char root_template[] = "/tmp/soak-engine-XXXXXX";
  ASSERT_NE(::mkdtemp(root_template), nullptr);
  soak::PrivateEngine engine(root_template);
  std::string error;
  ASSERT_TRUE(engine.start(&error)) << error;
  ASSERT_TRUE(engine.import_test_image(&error)) << error;
  start(process_aliases() + container_alias_text(),
        {{"DOCKER_HOST", engine.host()}});
  ASSERT_EQ(call_alias(s_, "box", kBody).body, kAnswer);

  std::atomic<bool> stop{false};
  load::Options o = options("box", 8);
  o.stop = &stop;
  o.answer_limit = kPatience;
  auto loaded = std::async(std::launch::async, [&] { return load::run(o); });
  ASSERT_TRUE(testutil::eventually(
      [&] { return engine.running_containers().size() >= 4; }));
  engine.stop();
  std::this_thread::sleep_for(2s);  // runs tried while it is away
  ASSERT_TRUE(engine.start(&error)) << error;
  std::this_thread::sleep_for(4s);  // and runs after its return
  stop = true;
  load::Outcome outcome = loaded.get();
  report("box across an engine stop", outcome);
  expect_clean(outcome, {200, 500});
  EXPECT_GT(outcome.count(500), 0u);

  load::Options after = options("box", 4);
  after.total_requests = 8;
  load::Outcome again = load::run(after);
  expect_clean(again, {200});
  EXPECT_EQ(again.count(200), 8u);
  EXPECT_TRUE(testutil::eventually([&] { return engine.containers().empty(); }))
      << engine.containers().size() << " containers left";
  EXPECT_EQ(entries(s_.dir.file("shared")), 0u);
}

TEST_F(SoakTest, UnwritableLogDirStillServes) {
  start(process_aliases());
  const std::string logs = s_.dir.file("logs");
  fs::rename(logs, logs + ".old");
  s_.dir.write("logs", "a file where the log folder was\n");
  process_->signal(SIGHUP);  // reopens the logs: they cannot be made now
  // The failure goes to the log still open, in the moved folder.
  ASSERT_TRUE(testutil::eventually([&] {
    return occurrences(testutil::read_file(logs + ".old/app.log").value_or(""),
                       "Log reopen failed") > 0;
  }));
  for (const char* alias : {"echo", "kept"}) {
    load::Options o = options(alias, 16);
    o.total_requests = scale().log_requests;
    load::Outcome outcome = load::run(o);
    report(std::string(alias) + " with LogDir a file", outcome);
    expect_clean(outcome, {200});
    EXPECT_EQ(outcome.count(200), scale().log_requests);
  }
  EXPECT_TRUE(process_->running());
}

// One client holds 1,100 connections that each sent a partial request
// line, reopening them as they are closed; valid requests, each on a new
// connection, are still answered. Target: within 2 s, every time.
TEST_F(SoakTest, SlowClientsCannotCrowdOutValidRequests) {
  start(process_aliases());
  const rlim_t files = soak::raise_descriptor_limit();
  ASSERT_GE(files, 1300u) << "too few descriptors for the test";
  load::SlowClients slow(s_.port, 1100);
  ASSERT_TRUE(testutil::eventually([&] { return slow.closed() >= 50; }));
  const int tries = full_run() ? 100 : 20;
  std::vector<double> seconds;
  for (int i = 0; i < tries; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    HttpResult r = call_alias(s_, "echo", kBody);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count());
    EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.error;
    EXPECT_EQ(r.body, kAnswer);
  }
  std::sort(seconds.begin(), seconds.end());
  const auto within = std::count_if(seconds.begin(), seconds.end(),
                                    [](double s) { return s <= 2.0; });
  std::cout << "[soak] valid requests beside 1100 slow connections: " << within
            << "/" << tries << " within 2 s, median "
            << seconds[seconds.size() / 2] << " s, worst " << seconds.back()
            << " s; " << slow.closed() << " slow connections closed"
            << std::endl;
  if (full_run()) {
    EXPECT_EQ(within, tries);  // the target, on the release build
  }
  EXPECT_TRUE(process_->running());
}

}  // namespace
}  // namespace korvane::e2e
