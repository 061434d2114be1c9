// Pieces of the comparison benchmark (bench/compare.cpp): table rows,
// child processes, the bare spawn loop and the reading of Google
// Benchmark's JSON output. Main thread only.

#ifndef KORVANE_BENCH_COMPARE_UTIL_H_
#define KORVANE_BENCH_COMPARE_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "tests/soak/load_client.h"

namespace korvane::compare {

// One line of the table. Figures of 0 print as "-".
struct Row {
  std::string name;
  int concurrency = 1;
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  long peak_kib = 0;
  double cpu_us = 0;  // CPU time per op of the server and its children
  uint64_t errors = 0;
  std::string note;
};

// Rate, latencies, CPU per answer and errors (every answer but a 200 with
// the expected body, and every failed exchange) of a load run.
void fill(Row& row, const load::Outcome& out, double cpu_us);

// Adds the counts, latencies and time of `part` to `total` (latencies
// sorted again).
void merge(load::Outcome& total, const load::Outcome& part);

// `seconds` per case and connection count, in `rounds` turns.
void print_header(int seconds, int rounds);
void print_table(const std::vector<Row>& rows);
void goal_line(const std::string& what, double value, const std::string& goal,
               bool met);

// A fresh folder from a mkdtemp template, removed at the end unless kept.
class TempFolder {
 public:
  explicit TempFolder(std::string pattern);
  ~TempFolder();
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

using testing::free_port;

// A child process with its output in `log`; killed at the end if still
// running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log,
        const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `limit`; reaps it.
  void stop(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
};

// Waits until 127.0.0.1:`port` accepts a connection, or the child ends, or
// `limit` passes.
bool wait_for_port(int port, Child& child, std::chrono::seconds limit);

// CPU time (user and system) of a process and its reaped children so far,
// in microseconds; 0 when unknown.
double process_cpu_us(pid_t pid);

// The same without its children: what the process itself has spent.
double own_cpu_us(pid_t pid);

// Runs `argv` to its end and answers its standard output.
std::string run_capture(const std::vector<std::string>& argv);

// How a bare loop starts its children.
enum class SpawnKind {
  kPosixSpawn,  // posix_spawn, one pipe
  kService,     // the executor's ChildProcess, as a process alias runs
};

// "posix" or "service"; nullopt for any other text.
std::optional<SpawnKind> spawn_kind(const std::string& text);

// The bare loop: `connections` threads, each starting /bin/sh -c
// 'echo hello' the `kind` way with its output in a pipe and waiting for
// it, for `duration`. Prints "seconds errors cpu_us peak_kib" and then
// every latency in microseconds.
int spawn_loop_main(int connections, std::chrono::milliseconds duration,
                    SpawnKind kind);

// One thread starting `runs` children the `kind` way, one after another.
// Prints "own_cpu_us errors": the loop's own CPU time (user and system,
// its children excluded) over those runs.
int spawn_count_main(int runs, SpawnKind kind);

// Adds what spawn_loop_main printed to `total`, `cpu_us` and `peak_kib`
// (the highest); false when the text is not such output.
bool parse_spawn_loop(const std::string& text, load::Outcome* total,
                      double* cpu_us, long* peak_kib);

// Runs a Google Benchmark binary (with `filter` when not empty) and adds a
// row per benchmark: the median of repetitions when it reports them, else
// the run itself. A missing binary or a failed run gives one row with a
// note.
void add_benchmark_rows(const std::string& binary, const std::string& filter,
                        const std::string& prefix, std::vector<Row>* rows);

}  // namespace korvane::compare

#endif  // KORVANE_BENCH_COMPARE_UTIL_H_
