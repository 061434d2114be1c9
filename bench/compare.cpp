// One table, one run on this machine: two bare loops of /bin/sh -c
// 'echo hello' (posix_spawn, and the service's own spawn code without
// anything around it), Korvane's echo alias over HTTP and the webhook
// package running the same command, at 1, 16 and 64 connections
// (requests per second, median and p99 latency, peak memory); then the
// own CPU time per run of the four at one connection (user and system
// time of the loop or server process itself, its children excluded:
// what the service adds to the cost of starting the command), then the
// headline figures of validator_bench, config_bench and the container
// cases of executor_bench. Goals are reported, never asserted.
//
//   bench_compare --korvane build/release/korvane/korvane
//     --bench-dir build/release/bench [--seconds 5] [--webhook PATH]
//     [--connections 1,16,64] [--benchmarks yes|no]
//     [--throughput yes|no] [--own-cpu-runs 600] [--own-cpu-repeats 3]
//     [--baseline PATH]
//
// --baseline adds a second Korvane program (another build, such as the
// one before a change) as a row of its own beside the first.
//
// scripts/bench-compare builds and runs it (`make bench-compare`).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/compare_util.h"
#include "tests/soak/load_client.h"

namespace korvane::compare {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBody[] = R"({"message":"hello"})";
constexpr char kAnswer[] = "hello\n";
constexpr char kKey[] = "compare-key-8d41c7";
constexpr int kRounds = 5;
constexpr char kBarePosix[] = "bare posix_spawn loop";
constexpr char kBareService[] = "bare service spawn loop (ChildProcess)";

struct Settings {
  std::string korvane;
  std::string webhook = "/usr/bin/webhook";
  std::string baseline;
  std::string bench_dir;
  int seconds = 5;
  std::vector<int> connections = {1, 16, 64};
  bool benchmarks = true;
  bool throughput = true;
  int own_cpu_runs = 600;  // 0: no own-CPU rows
  int own_cpu_repeats = 3;
};

// "1,16" -> {1, 16}; counts below 1 are dropped.
std::vector<int> connection_counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

// The service as an operator runs it: info-level application log and an
// audit record per request, both in files.
std::vector<std::string> korvane_setup(const std::string& dir, int port) {
  fs::create_directories(dir + "/auth");
  fs::create_directories(dir + "/aliases");
  fs::create_directories(dir + "/logs");
  std::ofstream(dir + "/auth/users.yaml")
      << "- username: bench\n  aliases: [echo]\n  api_keys: [\"" << kKey
      << "\"]\n";
  std::ofstream(dir + "/aliases/echo.yaml") << R"(echo:
  type: process
  mode: inline
  parameters:
    message:
      validator: '[^\n]{0,200}'
      default: hello
  command: echo {message}
  timeout: 10
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain
)";
  std::ofstream(dir + "/korvane.conf")
      << "ListenAddress 127.0.0.1\nListenPort " << port
      << "\nContainer false\nLogLevel info\nLogDir " << dir << "/logs\nAppLog "
      << dir << "/logs/app.log\nAuditLog " << dir << "/logs/audit.log\nPidFile "
      << dir << "/korvane.pid\nAuthDir " << dir << "/auth\nAliasDir " << dir
      << "/aliases\nSharedDir " << dir
      << "/shared/\nAuthReload 0\nAliasReload 0\nRefreshImage no\n"
         "PrefetchImage no\n";
  return {"--config", dir + "/korvane.conf"};
}

// One hook that runs the same command and answers its output.
std::vector<std::string> webhook_setup(const std::string& dir, int port) {
  nlohmann::json hooks = nlohmann::json::array(
      {{{"id", "echo"},
        {"execute-command", "/bin/sh"},
        {"pass-arguments-to-command",
         {{{"source", "string"}, {"name", "-c"}},
          {{"source", "string"}, {"name", "echo hello"}}}},
        {"include-command-output-in-response", true},
        {"http-methods", {"POST"}}}});
  std::ofstream(dir + "/hooks.json") << hooks.dump(2);
  return {"-hooks", dir + "/hooks.json", "-ip", "127.0.0.1",
          "-port",  std::to_string(port)};
}

struct Peer {
  std::string name;
  std::string binary;
  std::vector<std::string> (*setup)(const std::string&, int);
  std::string path;
  std::vector<std::string> headers;
};

// One peer's server for one connection count: started fresh, warmed up
// for a second, then loaded in rounds between the other cases' rounds.
class Server {
 public:
  Server(const Peer& peer, int connections)
      : peer_(peer), dir_("/tmp/korvane-compare-XXXXXX"), port_(free_port()) {
    std::vector<std::string> argv = {peer.binary};
    for (std::string& a : peer.setup(dir_.path(), port_)) argv.push_back(a);
    child_ =
        std::make_unique<Child>(argv, dir_.path() + "/server.log", dir_.path());
    options_.port = port_;
    options_.request = load::post_request(peer.path, peer.headers, kBody);
    options_.connections = connections;
    options_.expected_body = kAnswer;
    if (!wait_for_port(port_, *child_, 30s)) {
      note_ = "did not start (" + dir_.path() + "/server.log)";
      dir_.keep();
      return;
    }
    options_.duration = 1s;
    load::Outcome warm = load::run(options_);
    if (warm.count(200) == 0) note_ = "warm-up failed: " + warm.summary();
  }

  void round(std::chrono::milliseconds duration) {
    if (!note_.empty()) return;
    options_.duration = duration;
    const double before = process_cpu_us(child_->pid());
    merge(total_, load::run(options_));
    cpu_us_ += process_cpu_us(child_->pid()) - before;
  }

  // Own CPU per answer over `runs` requests at the server's connection
  // count; nullopt when it failed or any answer was not the expected one.
  std::optional<double> own_cpu_round(int runs) {
    if (!note_.empty()) return std::nullopt;
    load::Options options = options_;
    options.duration = std::chrono::milliseconds(0);
    options.total_requests = static_cast<uint64_t>(runs);
    const double before = own_cpu_us(child_->pid());
    const load::Outcome out = load::run(options);
    const double spent = own_cpu_us(child_->pid()) - before;
    if (out.count(200) != out.answered() || out.answered() == 0 ||
        out.wrong_body + out.unanswered + out.broken + out.hung != 0) {
      return std::nullopt;
    }
    return spent / static_cast<double>(out.answered());
  }

  // Its peak memory is read before it is stopped.
  Row finish() {
    Row row{peer_.name, options_.connections};
    if (note_.empty()) row.peak_kib = load::peak_memory_kib(child_->pid());
    child_->stop();
    fill(row, total_, cpu_us_);
    if (!note_.empty()) row.note = note_;
    return row;
  }

 private:
  const Peer& peer_;
  TempFolder dir_;
  int port_;
  std::unique_ptr<Child> child_;
  load::Options options_;
  load::Outcome total_;
  double cpu_us_ = 0;
  std::string note_;
};

// A bare loop, a child of its own per round, so that its peak memory is
// its own.
class SpawnLoop {
 public:
  // `kind` is the --spawn-loop word: "posix" or "service".
  SpawnLoop(std::string self, std::string kind, std::string name,
            int connections)
      : self_(std::move(self)),
        kind_(std::move(kind)),
        name_(std::move(name)),
        connections_(connections) {}

  void round(std::chrono::milliseconds duration) {
    std::string text =
        run_capture({self_, "--spawn-loop", std::to_string(connections_),
                     std::to_string(duration.count()), kind_});
    if (!parse_spawn_loop(text, &total_, &cpu_us_, &peak_kib_)) {
      note_ = "loop failed: " + text.substr(0, 80);
    }
  }

  Row finish() {
    Row row{name_, connections_};
    fill(row, total_, cpu_us_);
    row.peak_kib = peak_kib_;
    if (!note_.empty()) row.note = note_;
    return row;
  }

 private:
  std::string self_;
  std::string kind_;
  std::string name_;
  int connections_;
  load::Outcome total_;
  double cpu_us_ = 0;
  long peak_kib_ = 0;
  std::string note_;
};

// Own CPU per run of one case in each repetition.
struct OwnCpu {
  std::string name;
  std::vector<double> per_run_us;
  std::vector<double> loads;  // the 1-minute load average after each round
  int failed = 0;
};

// The 1-minute load average; -1 when the system does not tell.
double load_average() {
  double load[1];
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::optional<double> spawn_count_round(const std::string& self,
                                        const std::string& kind, int runs) {
  std::istringstream in(
      run_capture({self, "--spawn-count", std::to_string(runs), kind}));
  double cpu_us = 0;
  unsigned long long errors = 0;
  if (!(in >> cpu_us >> errors) || errors != 0 || runs <= 0) {
    return std::nullopt;
  }
  return cpu_us / runs;
}

// The four cases at one connection in turns, `repeats` rounds of `runs`
// runs each, so that the machine's other load hits them alike.
std::vector<OwnCpu> own_cpu_rows(const Settings& s, const std::string& self,
                                 const std::vector<Peer>& peers) {
  std::vector<OwnCpu> rows = {{kBarePosix}, {kBareService}};
  std::vector<std::unique_ptr<Server>> servers;
  for (const Peer& peer : peers) {
    servers.push_back(std::make_unique<Server>(peer, 1));
    rows.push_back({peer.name});
  }
  auto add = [](OwnCpu& row, std::optional<double> v) {
    if (v) {
      row.per_run_us.push_back(*v);
      row.loads.push_back(load_average());
    } else {
      ++row.failed;
    }
  };
  for (int r = 0; r < s.own_cpu_repeats; ++r) {
    add(rows[0], spawn_count_round(self, "posix", s.own_cpu_runs));
    add(rows[1], spawn_count_round(self, "service", s.own_cpu_runs));
    for (size_t i = 0; i < servers.size(); ++i) {
      add(rows[2 + i], servers[i]->own_cpu_round(s.own_cpu_runs));
    }
  }
  for (auto& server : servers) server->finish();
  return rows;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_own_cpu(const Settings& s, const std::vector<OwnCpu>& rows) {
  std::printf(
      "\nOwn CPU per run at 1 connection (user + system time of the loop or "
      "server process itself, children excluded; %d rounds of %d runs, "
      "median; each round with the 1-minute load average after it):\n",
      s.own_cpu_repeats, s.own_cpu_runs);
  std::printf("%-44s %10s  %s\n", "case", "cpu/run", "each round (load)");
  std::printf("%s\n", std::string(80, '-').c_str());
  const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  double busiest = 0;
  for (const OwnCpu& row : rows) {
    std::string each;
    for (size_t i = 0; i < row.per_run_us.size(); ++i) {
      char text[48];
      std::snprintf(text, sizeof text, "%s%.0f (%.1f)",
                    each.empty() ? "" : " / ", row.per_run_us[i], row.loads[i]);
      each += text;
      busiest = std::max(busiest, row.loads[i]);
    }
    if (row.failed > 0) {
      each += " (" + std::to_string(row.failed) + " rounds failed)";
    }
    const double m = median(row.per_run_us);
    char value[32] = "-";
    if (m > 0) std::snprintf(value, sizeof value, "%.0f us", m);
    std::printf("%-44s %10s  %s\n", row.name.c_str(), value, each.c_str());
  }
  const double bare = median(rows[0].per_run_us);
  const double ours = median(rows[2].per_run_us);
  std::printf("\nLoad average at most %.1f on %ld cores.\n", busiest, cores);
  // A bare loop's cost grows with the machine's load more than the
  // service's does: a ratio taken on a busy machine flatters the service.
  const bool too_busy = busiest > static_cast<double>(cores);
  if (too_busy) {
    std::printf(
        "The machine was too busy (load above 1 per core): the ratio below "
        "does not count.\n");
  }
  if (bare > 0 && ours > 0) {
    std::printf("\n");
    const char* what = "own CPU per run korvane/bare posix_spawn loop";
    if (too_busy) {
      std::printf("  %-52s %9.2f  goal %-8s %s\n", what, ours / bare, "<= 1.50",
                  "not counted");
    } else {
      goal_line(what, ours / bare, "<= 1.50", ours <= 1.5 * bare);
    }
  }
}

std::vector<Row> benchmark_rows(const Settings& s) {
  std::vector<Row> rows;
  const std::string dir = s.bench_dir;
  add_benchmark_rows(dir + "/validator_bench", "", "validator: ", &rows);
  add_benchmark_rows(dir + "/config_bench", "BM_LoadAliases",
                     "config: ", &rows);
  add_benchmark_rows(dir + "/executor_bench", "Container|RawEngine",
                     "executor: ", &rows);
  return rows;
}

void print_goals(const std::vector<Row>& rows) {
  auto find = [&](const std::string& prefix, int c) -> const Row* {
    for (const Row& r : rows) {
      if (r.name.rfind(prefix, 0) == 0 && r.concurrency == c) return &r;
    }
    return nullptr;
  };
  // The faster of the two bare loops: the best spawn this machine allows.
  auto best = [&](int c) -> const Row* {
    const Row* a = find(kBarePosix, c);
    const Row* b = find(kBareService, c);
    if (a == nullptr || (b != nullptr && b->per_second > a->per_second)) {
      return b;
    }
    return a;
  };
  const Row* bare16 = best(16);
  const Row* ours16 = find("korvane", 16);
  const Row* hook16 = find("webhook", 16);
  const Row* bare1 = best(1);
  const Row* ours1 = find("korvane", 1);
  std::printf("\nGoals (reported, not asserted):\n");
  if (bare16 && ours16 && bare16->per_second > 0) {
    goal_line("korvane/best bare loop at 16 connections",
              ours16->per_second / bare16->per_second, ">= 0.90",
              ours16->per_second >= 0.9 * bare16->per_second);
    std::printf("    (best bare loop: %s)\n", bare16->name.c_str());
  }
  if (hook16 && ours16 && hook16->per_second > 0) {
    goal_line("korvane/webhook at 16 connections",
              ours16->per_second / hook16->per_second, ">= 1.70",
              ours16->per_second >= 1.7 * hook16->per_second);
  }
  if (bare1 && ours1 && ours1->median_us > 0) {
    const double added = ours1->median_us - bare1->median_us;
    goal_line("median added over a bare spawn at 1 connection (us)", added,
              "<= 150", added <= 150);
  }
  long ours = 0, theirs = 0;
  for (const Row& r : rows) {
    if (r.name.rfind("korvane", 0) == 0) ours = std::max(ours, r.peak_kib);
    if (r.name.rfind("webhook", 0) == 0) theirs = std::max(theirs, r.peak_kib);
  }
  if (ours > 0 && theirs > 0) {
    goal_line("peak memory korvane/webhook (highest of the runs)",
              static_cast<double>(ours) / static_cast<double>(theirs),
              "<= 1.00", ours <= theirs);
  }
}

int compare_main(const Settings& s, const std::string& self) {
  std::vector<Peer> peers = {
      {"korvane echo alias, HTTP",
       s.korvane,
       korvane_setup,
       "/v1/echo",
       {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"}},
      {"webhook hook, HTTP",
       s.webhook,
       webhook_setup,
       "/hooks/echo",
       {"Content-Type: application/json"}}};
  if (!s.baseline.empty()) {
    Peer base = peers.front();
    base.name = "baseline korvane build, HTTP";
    base.binary = s.baseline;
    peers.push_back(base);
  }
  std::vector<OwnCpu> own_cpu;
  if (s.own_cpu_runs > 0 && s.own_cpu_repeats > 0) {
    own_cpu = own_cpu_rows(s, self, peers);
  }
  std::vector<Row> rows;
  // By connection count, the three in turns of a fraction of the time each,
  // so that drift in the machine's other load hits them alike.
  const auto turn = std::chrono::milliseconds(s.seconds * 1000 / kRounds);
  for (int c : s.throughput ? s.connections : std::vector<int>()) {
    SpawnLoop loops[] = {{self, "posix", kBarePosix, c},
                         {self, "service", kBareService, c}};
    std::vector<std::unique_ptr<Server>> servers;
    for (const Peer& peer : peers) {
      servers.push_back(std::make_unique<Server>(peer, c));
    }
    for (int r = 0; r < kRounds; ++r) {
      for (SpawnLoop& loop : loops) loop.round(turn);
      for (auto& server : servers) server->round(turn);
    }
    for (SpawnLoop& loop : loops) rows.push_back(loop.finish());
    for (auto& server : servers) rows.push_back(server->finish());
  }
  if (s.benchmarks) {
    std::vector<Row> benches = benchmark_rows(s);
    rows.insert(rows.end(), benches.begin(), benches.end());
  }
  print_header(s.seconds, kRounds);
  if (!rows.empty()) {
    print_table(rows);
    print_goals(rows);
  }
  if (!own_cpu.empty()) print_own_cpu(s, own_cpu);
  return 0;
}

}  // namespace
}  // namespace korvane::compare

int main(int argc, char** argv) {
  using namespace korvane::compare;
  if (argc == 5 && std::string(argv[1]) == "--spawn-loop") {
    std::optional<SpawnKind> kind = spawn_kind(argv[4]);
    if (!kind) return 2;
    return spawn_loop_main(std::atoi(argv[2]),
                           std::chrono::milliseconds(std::atol(argv[3])),
                           *kind);
  }
  if (argc == 4 && std::string(argv[1]) == "--spawn-count") {
    std::optional<SpawnKind> kind = spawn_kind(argv[3]);
    if (!kind) return 2;
    return spawn_count_main(std::atoi(argv[2]), *kind);
  }
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    // Absolute: the servers start in folders of their own.
    if (key == "--korvane")
      s.korvane = fs::absolute(value);
    else if (key == "--webhook")
      s.webhook = fs::absolute(value);
    else if (key == "--baseline")
      s.baseline = fs::absolute(value);
    else if (key == "--bench-dir")
      s.bench_dir = fs::absolute(value);
    else if (key == "--seconds")
      s.seconds = std::max(1, std::atoi(value.c_str()));
    else if (key == "--connections")
      s.connections = connection_counts(value);
    else if (key == "--benchmarks")
      s.benchmarks = value != "no";
    else if (key == "--throughput")
      s.throughput = value != "no";
    else if (key == "--own-cpu-runs")
      s.own_cpu_runs = std::max(0, std::atoi(value.c_str()));
    else if (key == "--own-cpu-repeats")
      s.own_cpu_repeats = std::max(1, std::atoi(value.c_str()));
  }
  if (s.korvane.empty() || s.bench_dir.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --korvane PATH --bench-dir DIR [--seconds N] "
        "[--webhook PATH] [--connections 1,16,64] "
        "[--benchmarks yes|no] [--throughput yes|no] [--own-cpu-runs N] "
        "[--own-cpu-repeats N] [--baseline PATH]\n",
        argv[0]);
    return 2;
  }
  return compare_main(s, fs::canonical("/proc/self/exe"));
}
