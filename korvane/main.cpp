// The korvane service executable.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "korvane/daemon.h"
#include "korvane/service.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-answer must not end the service; children
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = korvane::run_service(argc, argv);
  } catch (const std::exception& e) {
    korvane::report_uncaught(e.what());
  } catch (...) {
    korvane::report_uncaught("unknown failure");
  }
  if (korvane::needs_quick_exit()) {
    // Threads still run: end without the static destructors.
    korvane::run_pid_exit_hook();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
