// The korvane service executable.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/open_files.h"
#include "korvane/daemon.h"
#include "korvane/lifecycle.h"
#include "korvane/service.h"

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, a log file would take its
  // number and be lost to --daemon's redirection.
  korvane::ensure_standard_descriptors();
  // Before anything forks: an ignored SIGCHLD would lose every run's exit
  // status to the kernel.
  korvane::reset_inherited_signals();
  // No process of the service's own account (a run without `user`) may
  // read or trace its memory, which holds every key and request value.
  // It costs the core dump; runs become dumpable again at their exec.
  ::prctl(PR_SET_DUMPABLE, 0);
  // As PID 1, the end of each orphan waits for the main loop to reap it,
  // whichever thread it would otherwise have reached.
  korvane::prepare_orphan_reaping();
  // A peer that goes away mid-answer must not end the service; children
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  // Request workers and event threads come and go; glibc would give up to
  // eight per CPU an arena that keeps its pages after its thread has ended. The
  // environment's MALLOC_ARENA_MAX still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
  // Blocks past the largest body (10 MiB) are mapped and unmapped whole.
  // glibc would raise this threshold with each larger block freed, up to
  // 32 MiB, and then keep their pages in its arenas, fragmented: many
  // large bodies at once peaked far beyond the memory the body total
  // counts. Below it, bodies reuse arena pages rather than fault in fresh
  // ones. The trim threshold is the one glibc sets beside a raised one.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr &&
      std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) {
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  }
  // A connection holds two descriptors: the usual soft limit of 1024
  // would end accepting long before the server's connection cap. Alias
  // processes get the limit back that the service started with.
  korvane::raise_open_files_limit();
  int status = 1;
  std::unique_ptr<korvane::Service> service;
  try {
    service = std::make_unique<korvane::Service>();
    status = service->run(argc, argv);
  } catch (const std::exception& e) {
    korvane::report_uncaught(e.what());
  } catch (...) {
    korvane::report_uncaught("unknown failure");
  }
  if (service && service->needs_quick_exit()) {
    // Threads outlived their bounded waits and still use the service's
    // parts: a connection inside OpenSSL, whose exit handler would free
    // the library's state under it, or an image pull inside libcurl. End
    // without destroying anything.
    korvane::run_pid_exit_hook();
    std::fflush(nullptr);
    ::_exit(status);
  }
  // Every thread the service started is joined here.
  service.reset();
  return status;
}
