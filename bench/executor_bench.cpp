// Process runs through the engine next to a bare posix_spawn loop of the
// same command, both from 16 threads in the same run; container runs next
// to the raw engine cycle (create, start, wait, logs, remove) of the same
// command, which need the local engine (scripts/test-services start); and
// the cost of a run's own control group.
//
//   ./bench/executor_bench --benchmark_min_time=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "bench/bare_spawn.h"
#include "config/alias_table.h"
#include "config/config.h"
#include "core/yaml.h"
#include "docker/client.h"
#include "executor/executor.h"
#include "executor/run_groups.h"
#include "validator/definition.h"

extern char** environ;

namespace korvane {
namespace {

constexpr char kImage[] = "korvane-test/busybox:latest";

void add_alias(AliasTable& table, const char* name, const char* yaml) {
  Value cfg = parse_yaml(yaml).value();
  cfg.mutable_map().set("name", name);
  auto def = std::make_shared<AliasDefinition>();
  validate_alias_definition(cfg, Value(), def.get());
  table.add(Value(name), def);
}

void setup_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/korvane.conf")
        << "SharedDir " << dir << "/shared\nLogDir " << dir << "/log\n";
    config().load(dir + "/korvane.conf");
    auto table = std::make_shared<AliasTable>();
    add_alias(*table, "echo", R"(
type: process
mode: inline
command: "echo {msg}"
parameters: {msg: {validator: '^[a-z]+$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
    add_alias(*table, "cecho", R"(
type: container
mode: inline
image: korvane-test/busybox:latest
command: "echo {msg}"
parameters: {msg: {validator: '^[a-z]+$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
    config().apply_aliases(table);
  });
}

void BM_BarePosixSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!bench::bare_spawn_echo()) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePosixSpawn)->Threads(1)->Threads(16)->UseRealTime();

void BM_ExecuteAlias(benchmark::State& state) {
  setup_engine();
  RequestParameters params;
  params.set("msg", "hello");
  for (auto _ : state) {
    ExecutionResult r = executor().execute_alias("echo", &params);
    const Completed* done = r.completed();
    if (done == nullptr || done->stdout_text != "hello\n") {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteAlias)->Threads(1)->Threads(16)->UseRealTime();

std::shared_ptr<docker::Client> engine_client() {
  static std::shared_ptr<docker::Client> client = [] {
    auto made = docker::Client::from_env();
    return made.ok() ? made.value() : nullptr;
  }();
  return client;
}

// The engine calls of one container run and nothing else.
bool raw_engine_cycle(const docker::Client& client) {
  docker::ContainerSpec container;
  container.image = kImage;
  container.cmd = std::vector<std::string>{"echo", "hello"};
  auto id = client.container_create(container);
  if (!id.ok()) return false;
  bool ok = client.container_start(id.value()).ok() &&
            client.container_wait(id.value()).ok();
  auto logs = client.container_logs(id.value(), true, true);
  (void)client.container_remove(id.value());
  return ok && logs.ok() && logs.value().out == "hello\n";
}

bool container_alias_run() {
  RequestParameters params;
  params.set("msg", "hello");
  ExecutionResult r = executor().execute_alias("cecho", &params);
  return r.completed() != nullptr && r.completed()->stdout_text == "hello\n";
}

void BM_RawEngineCycle(benchmark::State& state) {
  std::shared_ptr<docker::Client> client = engine_client();
  if (!client) {
    state.SkipWithError("no Docker Engine");
    return;
  }
  for (auto _ : state) {
    if (!raw_engine_cycle(*client)) {
      state.SkipWithError("engine cycle failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEngineCycle)->Threads(1)->Threads(4)->UseRealTime()->MinTime(5);

void BM_ContainerAlias(benchmark::State& state) {
  setup_engine();
  if (!engine_client()) {
    state.SkipWithError("no Docker Engine");
    return;
  }
  for (auto _ : state) {
    if (!container_alias_run()) {
      state.SkipWithError("container run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerAlias)->Threads(1)->Threads(4)->UseRealTime()->MinTime(5);

// Both in turn, so that the engine's drift under other load hits them
// alike; the counters are the mean milliseconds of each and their
// difference.
void BM_ContainerAliasVsRawCycle(benchmark::State& state) {
  setup_engine();
  std::shared_ptr<docker::Client> client = engine_client();
  if (!client) {
    state.SkipWithError("no Docker Engine");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, alias{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const bool raw_ok = raw_engine_cycle(*client);
    const Clock::time_point t1 = Clock::now();
    const bool alias_ok = container_alias_run();
    alias += Clock::now() - t1;
    raw += t1 - t0;
    if (!raw_ok || !alias_ok) {
      state.SkipWithError("container run failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  state.counters["raw_ms"] = ms(raw);
  state.counters["alias_ms"] = ms(alias);
  state.counters["added_ms"] = ms(alias) - ms(raw);
}
BENCHMARK(BM_ContainerAliasVsRawCycle)->UseRealTime()->MinTime(20);

// What a run's own control group costs the service: made, found empty and
// removed, as after a run that left nothing behind. Process CPU time, the
// service's own share of each run.
void BM_RunGroupPerRun(benchmark::State& state) {
  if (!run_groups_notice().available) {
    state.SkipWithError(run_groups_notice().text.c_str());
    return;
  }
  for (auto _ : state) {
    Result<RunGroup> group = RunGroup::make();
    if (!group) {
      state.SkipWithError(group.error().message.c_str());
      break;
    }
    group->end();
  }
}
BENCHMARK(BM_RunGroupPerRun)->MeasureProcessCPUTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
