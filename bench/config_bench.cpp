// Alias directory loading and alias lookups under reload.
//
//   BM_LoadAliases: load and validate 1,000 aliases in 100 files.
//   BM_GetAlias/swaps:0|1: lookups from 1 and 8 threads, with another thread
//   installing a new table in a loop (swaps:1) or not (swaps:0).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config.h"

namespace korvane {
namespace {

// The two counts multiply to the 1,000 aliases that loaded_config insists on and that BM_GetAlias
// reaches with its `% 1000`. Change them together with that literal.
constexpr int kFiles = 100;
constexpr int kAliasesPerFile = 10;

// Every fifth number (0, 5, 10, …) gives a container alias and the rest give process aliases. The
// key is "alias-n", so 12 yields "alias-12", a process alias.
std::string alias_yaml(int n) {
  std::string name = "alias-" + std::to_string(n);
  if (n % 5 == 0) {
    return name +
           ":\n  type: container\n  mode: inline\n  image: busybox:1.36\n"
           "  command: echo {msg}\n  timeout: 30\n"
           "  parameters:\n    msg:\n      validator: '^[a-z0-9 ]{1,64}$'\n"
           "  volumes:\n    - source: /srv/data\n      location: /data\n"
           "      mode: ro\n"
           "  output:\n    single_value:\n      source: \"%stdOut\"\n"
           "      content-type: text/plain\n";
  }
  return name +
         ":\n  type: process\n  mode: inline\n"
         "  command: grep -c {pattern} {file} && echo {count}\n"
         "  timeout: 20\n"
         "  parameters:\n"
         "    pattern:\n      validator: '^[\\w.-]{1,32}$'\n"
         "    file:\n      validator: '^((input|data)\\.txt)?$'\n"
         "      default: input.txt\n"
         "    count:\n      validator: '^\\d{0,4}$'\n      default: 10\n"
         "  environment:\n    MODE: fast\n    LEVEL: '{count}'\n"
         "  exitCodeMap:\n    '0': 200\n    '1': {status: 404, text: none}\n"
         "    '2-9': 422\n    '*': 500\n"
         "  output:\n    multiple_values:\n"
         "      - parameter_name: out\n        source: \"%stdOut\"\n"
         "      - parameter_name: code\n        source: \"%exitCode\"\n";
}

// A temporary alias directory, removed at exit.
struct AliasDir {
  std::string path;
  AliasDir() {
    std::string pattern = "/tmp/korvane-bench-XXXXXX";
    path = mkdtemp(pattern.data());
    // File f holds aliases f*10 through f*10+9; for example, file 3 holds alias-30 to alias-39.
    // This keeps every name unique across the 100 files.
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream out(path + "/" + std::to_string(f) + "-aliases.yaml");
      for (int a = 0; a < kAliasesPerFile; ++a) {
        out << alias_yaml(f * kAliasesPerFile + a);
      }
    }
  }
  // Runs at static destruction, because alias_dir keeps the only instance in a function-local
  // static.
  ~AliasDir() { std::filesystem::remove_all(path); }
};

// The directory and its files are written on the first call only. Later calls return the same
// folder.
AliasDir& alias_dir() {
  static AliasDir dir;
  return dir;
}

Config& loaded_config() {
  // Built once and intentionally never freed. Its AliasDir setting is pointed at the temporary
  // folder.
  static Config* c = [] {
    auto* made = new Config();
    made->load("/nonexistent/korvane.conf", {{"AliasDir", alias_dir().path}});
    AliasLoad load = made->load_aliases();
    // Aborts setup on any validation error or on a count other than 1,000, so no timing comes from
    // a partial table.
    if (!load.errors.empty() ||
        load.table->size() != kFiles * kAliasesPerFile) {
      fprintf(stderr, "bench setup: %zu errors, first: %s\n",
              load.errors.size(),
              load.errors.empty() ? "" : load.errors[0].c_str());
      abort();
    }
    // Installs the table so that get_alias finds all 1,000 names before any lookup benchmark runs.
    made->apply_aliases(load.table);
    return made;
  }();
  return *c;
}

void BM_LoadAliases(benchmark::State& state) {
  Config& c = loaded_config();
  for (auto _ : state) {
    // Each iteration rereads and validates all 100 files. The result is only kept from being
    // optimised away and is never installed.
    AliasLoad load = c.load_aliases();
    benchmark::DoNotOptimize(load.table);
  }
  state.counters["aliases"] = kFiles * kAliasesPerFile;
}
BENCHMARK(BM_LoadAliases)->Unit(benchmark::kMillisecond)->UseRealTime();

// Installs the two tables in turn until stopped.
class Swapper {
 public:
  void start(Config& c) {
    std::shared_ptr<const AliasTable> a = c.aliases();
    std::shared_ptr<const AliasTable> b = c.load_aliases().table;
    stop_ = false;
    swaps_ = 0;
    // Both tables are captured by value, so they stay alive while the thread swaps them. An even
    // count installs b, the fresh load, and an odd count installs a, the original.
    thread_ = std::thread([this, &c, a, b] {
      while (!stop_.load(std::memory_order_relaxed)) {
        c.apply_aliases(swaps_ % 2 ? a : b);
        swaps_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Joining before the swap count is read makes the returned count final.
  int64_t stop() {
    stop_ = true;
    thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> swaps_{0};
  std::thread thread_;
};

// A single global object. Only thread 0 starts and stops it, so it runs once per benchmark run.
Swapper swapper;

void BM_GetAlias(benchmark::State& state) {
  Config& c = loaded_config();
  bool swapping = state.range(0) != 0;
  if (state.thread_index() == 0 && swapping) swapper.start(c);
  // Threads start at different offsets (thread 1 at 7919), so concurrent threads ask for different
  // names.
  uint64_t n = state.thread_index() * 7919;
  int64_t found = 0;
  for (auto _ : state) {
    std::string name = "alias-" + std::to_string(n++ % 1000);
    AliasPtr alias = c.get_alias(name);
    found += alias != nullptr;
    benchmark::DoNotOptimize(alias);
  }
  // Every lookup must succeed even while tables are being swapped. A single miss fails the run.
  if (found != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("lookup missed");
  }
  if (state.thread_index() == 0 && swapping) {
    state.counters["swaps"] = static_cast<double>(swapper.stop());
  }
}
BENCHMARK(BM_GetAlias)
    ->ArgName("swaps")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
