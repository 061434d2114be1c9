// Process runs through the engine next to a bare posix_spawn loop of the
// same command, both from 16 threads in the same run.
//
//   ./bench/executor_bench --benchmark_min_time=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "config/alias_table.h"
#include "config/config.h"
#include "core/yaml.h"
#include "executor/executor.h"
#include "validator/definition.h"

extern char** environ;

namespace korvane {
namespace {

void setup_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/korvane.conf")
        << "SharedDir " << dir << "/shared\nLogDir " << dir << "/log\n";
    config().load(dir + "/korvane.conf");
    std::string error;
    Value cfg = *parse_yaml(R"(
name: echo
type: process
mode: inline
command: "echo {msg}"
parameters: {msg: {validator: '^[a-z]+$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)",
                            &error);
    auto def = std::make_shared<AliasDefinition>();
    validate_alias_definition(cfg, Value(), def.get());
    auto table = std::make_shared<AliasTable>();
    table->add(Value("echo"), def);
    config().apply_aliases(table);
  });
}

void BM_BarePosixSpawn(benchmark::State& state) {
  const char* argv[] = {"/bin/sh", "-c", "echo hello", nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv),
                environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[256];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePosixSpawn)->Threads(16)->UseRealTime();

void BM_ExecuteAlias(benchmark::State& state) {
  setup_engine();
  RequestParameters params;
  params.set("msg", "hello");
  for (auto _ : state) {
    ExecutionResult r = executor().execute_alias("echo", &params);
    if (!r.success || *r.stdout_text != "hello\n") {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteAlias)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
