/*
 * Helpers for the side-by-side comparison tool: table cell formatting, rows built from load
 * outcomes and from Google Benchmark JSON, server children started and stopped, CPU time read from
 * /proc and getrusage, and the two child modes the tool reruns itself in. A spawn loop runs as a
 * child started through run_capture and prints "elapsed errors cpu peak", then its latencies on a
 * second line. parse_spawn_loop reads that back and merge folds it into a running Outcome, which
 * fill turns into a Row. add_benchmark_rows runs a benchmark binary with JSON output and keeps one
 * entry per run.
 */
#include "bench/compare_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/bare_spawn.h"

extern char** environ;

namespace korvane::compare {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings' own buffers, so `argv` must outlive the result; the
// trailing nullptr ends the list as posix_spawn requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Whole numbers from 100 up, two decimals below: 1234.5 gives "1235" and 12.345 gives "12.35";
// zero or less shows "-".
std::string rate_text(double v) {
  if (v <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : "%.2f", v);
  return text;
}

// 3.2 gives "3.20 us", 250 gives "250 us", 12500 gives "12.5 ms"; zero or less shows "-".
std::string time_text(double us) {
  if (us <= 0) return "-";
  char text[32];
  if (us < 10) {
    std::snprintf(text, sizeof text, "%.2f us", us);
  } else if (us < 10000) {
    std::snprintf(text, sizeof text, "%.0f us", us);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", us / 1000);
  }
  return text;
}

// 2048 KiB gives "2.0 MiB".
std::string memory_text(long kib) {
  if (kib <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
  return text;
}

// Google Benchmark's time_unit; any other unit is taken as microseconds already.
double to_us(double value, const std::string& unit) {
  if (unit == "ns") return value / 1000;
  if (unit == "ms") return value * 1000;
  if (unit == "s") return value * 1e6;
  return value;
}

std::string counters_note(const nlohmann::json& b) {
  std::string note;
  for (const char* key : {"raw_ms", "alias_ms", "added_ms", "aliases"}) {
    if (!b.contains(key)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%s%s=%.4g", note.empty() ? "" : " ", key,
                  b[key].get<double>());
    note += text;
  }
  return note;
}

// The name without "BM_" and the run settings the other columns show
// (repetitions, minimum time, real time, threads).
std::string short_benchmark_name(const std::string& run_name) {
  std::string out;
  // The loop runs while start is at most the size, so the part after the last '/' is still taken:
  // "BM_Load/100/repeats:3/real_time" gives "Load/100".
  size_t start = run_name.rfind("BM_", 0) == 0 ? 3 : 0;
  while (start <= run_name.size()) {
    size_t end = run_name.find('/', start);
    if (end == std::string::npos) end = run_name.size();
    const std::string part = run_name.substr(start, end - start);
    const bool setting = part.rfind("repeats:", 0) == 0 ||
                         part.rfind("min_time:", 0) == 0 ||
                         part.rfind("threads:", 0) == 0 || part == "real_time";
    if (!setting && !part.empty()) out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

// With no items_per_second the rate comes from the time: 250 us gives 4000 per second. An error
// replaces the note and zeroes both figures, so the table shows "-" for them.
Row benchmark_row(const nlohmann::json& b, const std::string& prefix) {
  std::string name =
      short_benchmark_name(b.value("run_name", b.value("name", "?")));
  Row row{prefix + name, b.value("threads", 1)};
  row.median_us =
      to_us(b.value("real_time", 0.0), b.value("time_unit", std::string("ns")));
  row.per_second = b.contains("items_per_second")
                       ? b["items_per_second"].get<double>()
                   : row.median_us > 0 ? 1e6 / row.median_us
                                       : 0;
  const bool median = b.value("aggregate_name", "") == "median";
  row.note = std::string("time/op") +
             (median ? " (median of " +
                           std::to_string(b.value("repetitions", 0)) + " runs)"
                     : "");
  if (std::string c = counters_note(b); !c.empty()) row.note += "; " + c;
  if (b.value("error_occurred", false)) {
    row.note = "failed: " + b.value("error_message", std::string());
    row.per_second = row.median_us = 0;
  }
  return row;
}

}  // namespace

// Errors are answers other than 200 plus every failure count. CPU is per answered request, so with
// no answers cpu_us keeps its prior value.
void fill(Row& row, const load::Outcome& out, double cpu_us) {
  row.per_second = out.per_second();
  if (out.answered() > 0) {
    row.cpu_us = cpu_us / static_cast<double>(out.answered());
  }
  row.median_us = out.percentile_us(0.5);
  row.p99_us = out.percentile_us(0.99);
  row.errors = out.answered() - out.count(200) + out.wrong_body +
               out.unanswered + out.broken + out.hung;
  if (row.errors != 0) row.note = out.summary();
}

// Counts are summed per status code; latencies are appended and kept sorted after each merge.
void merge(load::Outcome& total, const load::Outcome& part) {
  for (const auto& [status, n] : part.statuses) total.statuses[status] += n;
  total.wrong_body += part.wrong_body;
  total.unanswered += part.unanswered;
  total.broken += part.broken;
  total.hung += part.hung;
  total.connects += part.connects;
  total.seconds += part.seconds;
  total.latencies_us.insert(total.latencies_us.end(), part.latencies_us.begin(),
                            part.latencies_us.end());
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
}

// If getloadavg fails, the load shows as 0.0.
void print_header(int seconds, int rounds) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "Korvane side by side: %u CPUs, load average %.1f at the end; HTTP "
      "cells %d s each in %d turns taken in rotation with the other cases of "
      "the same connection count, after a 1 s warm-up; bench rows from "
      "Google Benchmark\n\n",
      std::thread::hardware_concurrency(), load[0], seconds, rounds);
}

void print_table(const std::vector<Row>& rows) {
  std::printf("%-44s %5s %10s %10s %10s %10s %10s %6s  %s\n", "case", "conc",
              "ops/s", "median", "p99", "cpu/op", "peak mem", "errors", "note");
  std::printf("%s\n", std::string(124, '-').c_str());
  for (const Row& r : rows) {
    std::printf("%-44s %5d %10s %10s %10s %10s %10s %6llu  %s\n",
                r.name.c_str(), r.concurrency, rate_text(r.per_second).c_str(),
                time_text(r.median_us).c_str(), time_text(r.p99_us).c_str(),
                time_text(r.cpu_us).c_str(), memory_text(r.peak_kib).c_str(),
                static_cast<unsigned long long>(r.errors), r.note.c_str());
  }
}

void goal_line(const std::string& what, double value, const std::string& goal,
               bool met) {
  std::printf("  %-52s %9.2f  goal %-8s %s\n", what.c_str(), value,
              goal.c_str(), met ? "met" : "MISSED");
}

// mkdtemp fills in the trailing XXXXXX in place; a failure aborts, so path_ always names a folder
// that was created.
TempFolder::TempFolder(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// Removed with everything in it unless keep() was called; removal errors are ignored.
TempFolder::~TempFolder() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// stdin is /dev/null, stdout goes to `log` (truncated) and stderr to the same file; the child
// starts in `cwd`. args[0] is used as a path with no PATH search, so a relative binary would
// resolve against `cwd`. On a spawn failure pid_ is -1, which makes running() false and stop() do
// nothing.
Child::Child(const std::vector<std::string>& argv, const std::string& log,
             const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args = c_argv(argv);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) !=
      0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

// A zero limit sends SIGTERM and, if the first poll finds the child alive, SIGKILL straight after.
Child::~Child() {
  if (running()) stop(std::chrono::seconds(0));
}

// WNOHANG returns 0 while the child lives; once it has exited this call reaps it, and later calls
// fail, so running stays false.
bool Child::running() {
  int status;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Polls every 20 ms until the child exits or `limit` passes, then kills and waits for it. pid_ is
// reset so a second stop does nothing.
void Child::stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + limit;
  int status;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// Tries a loopback connect every 50 ms; stops early if the child exits, as with a bad
// configuration, rather than waiting out the limit.
bool wait_for_port(int port, Child& child, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline && child.running()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// utime and stime, with cutime and cstime when `children`.
double stat_cpu_us(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 17 of stat: utime, stime, cutime and cstime are 14 to 17.
  const int last = children ? 17 : 15;
  for (int n = 3; n <= last && rest >> field; ++n) {
    if (n >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system time of `who`, in microseconds.
double rusage_us(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  double us = 0;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
    us += static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  }
  return us;
}

}  // namespace

// With cutime and cstime, which cover only children the server has waited for.
double process_cpu_us(pid_t pid) { return stat_cpu_us(pid, true); }

double own_cpu_us(pid_t pid) { return stat_cpu_us(pid, false); }

// Runs argv[0] with stdout captured and stderr discarded. The write end is closed here before
// reading, or read would never see end of file; everything is read before waitpid, so a child
// writing more than the pipe holds cannot block. A failed spawn gives "".
std::string run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = c_argv(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

std::optional<SpawnKind> spawn_kind(const std::string& text) {
  if (text == "posix") return SpawnKind::kPosixSpawn;
  if (text == "service") return SpawnKind::kService;
  return std::nullopt;
}

// Each thread spawns until the shared deadline; failed runs are counted but not timed. Latencies
// are merged under the mutex once per thread. CPU adds RUSAGE_CHILDREN, which counts only reaped
// children, and every run is reaped before it returns.
int spawn_loop_main(int connections, std::chrono::milliseconds duration,
                    SpawnKind kind) {
  // Built once, as the engine hands a run its environment ready made.
  const std::vector<std::string> env = service_environment();
  auto spawn_once = [&] {
    return kind == SpawnKind::kService ? bench::service_spawn_echo(env)
                                       : bench::bare_spawn_echo();
  };
  const Clock::time_point end = Clock::now() + duration;
  std::mutex mu;
  std::vector<uint32_t> all;
  uint64_t errors = 0;
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      std::vector<uint32_t> mine;
      uint64_t failed = 0;
      while (Clock::now() < end) {
        const Clock::time_point t0 = Clock::now();
        if (!spawn_once()) {
          ++failed;
          continue;
        }
        mine.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                  t0)
                .count()));
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
      errors += failed;
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_us = rusage_us(RUSAGE_SELF) + rusage_us(RUSAGE_CHILDREN);
  std::printf("%.6f %llu %.0f %ld\n", elapsed,
              static_cast<unsigned long long>(errors), cpu_us,
              load::peak_memory_kib(::getpid()));
  std::string line;
  for (uint32_t us : all) line += std::to_string(us) + " ";
  std::printf("%s\n", line.c_str());
  return 0;
}

// Only RUSAGE_SELF, so the spawned shells' own time is left out; the output is "cpu_us errors".
int spawn_count_main(int runs, SpawnKind kind) {
  const std::vector<std::string> env = service_environment();
  uint64_t errors = 0;
  const double before = rusage_us(RUSAGE_SELF);
  for (int i = 0; i < runs; ++i) {
    const bool ok = kind == SpawnKind::kService ? bench::service_spawn_echo(env)
                                                : bench::bare_spawn_echo();
    if (!ok) ++errors;
  }
  std::printf("%.1f %llu\n", rusage_us(RUSAGE_SELF) - before,
              static_cast<unsigned long long>(errors));
  return 0;
}

// The loop's errors land in `broken`, and each timed run counts as one 200 answer. CPU adds up
// across rounds; peak memory keeps the highest round.
bool parse_spawn_loop(const std::string& text, load::Outcome* total,
                      double* cpu_us, long* peak_kib) {
  std::istringstream in(text);
  load::Outcome part;
  double cpu = 0;
  long peak = 0;
  if (!(in >> part.seconds >> part.broken >> cpu >> peak)) return false;
  for (uint32_t us; in >> us;) part.latencies_us.push_back(us);
  part.statuses[200] = part.latencies_us.size();
  merge(*total, part);
  *cpu_us += cpu;
  *peak_kib = std::max(*peak_kib, peak);
  return true;
}

// A binary that is not executable gives a "(not built)" row. Parsing without exceptions yields a
// discarded value on bad JSON, which fails is_object and gives "(run failed)".
void add_benchmark_rows(const std::string& binary, const std::string& filter,
                        const std::string& prefix, std::vector<Row>* rows) {
  if (::access(binary.c_str(), X_OK) != 0) {
    rows->push_back(Row{prefix + "(not built)", 1});
    return;
  }
  std::vector<std::string> argv = {binary, "--benchmark_format=json"};
  if (!filter.empty()) argv.push_back("--benchmark_filter=" + filter);
  nlohmann::json report =
      nlohmann::json::parse(run_capture(argv), nullptr, false);
  if (!report.is_object() || !report.contains("benchmarks")) {
    rows->push_back(Row{prefix + "(run failed)", 1});
    return;
  }
  // Per run: its median when repetitions were aggregated, else itself.
  std::map<std::string, nlohmann::json> chosen;
  // `order` keeps report order, since the map sorts by name.
  std::vector<std::string> order;
  for (const nlohmann::json& b : report["benchmarks"]) {
    const std::string run = b.value("run_name", b.value("name", ""));
    const bool aggregate = b.value("run_type", "") == "aggregate";
    // Aggregates other than the median, such as mean and stddev, are skipped.
    if (aggregate && b.value("aggregate_name", "") != "median") continue;
    if (!chosen.count(run)) order.push_back(run);
    // A median replaces any plain entry of its run; a plain entry is kept only when the run has
    // none yet.
    if (aggregate || !chosen.count(run)) chosen[run] = b;
  }
  for (const std::string& run : order) {
    rows->push_back(benchmark_row(chosen[run], prefix));
  }
}

}  // namespace korvane::compare
