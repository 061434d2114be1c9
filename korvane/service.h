// The whole life of the service process on its main thread: command line,
// settings, logging, the auth and alias directories, the start-up checks
// in their fixed order, optional detach, the configuration watcher, the
// PID file, the health record, the signal loop and serving.

#ifndef KORVANE_KORVANE_SERVICE_H_
#define KORVANE_KORVANE_SERVICE_H_

#include <string>

namespace korvane {

// Runs the service and answers the exit status: 0 after a normal shutdown,
// --help, --version, and in the processes that detaching leaves behind; 1
// for a fatal start-up error; 2 for a usage error. Throws what a step
// raises beyond its error lists (the caller reports it, status 1). Main
// thread only, once per process.
int run_service(int argc, char** argv);

// Reports a failure that escaped run_service: "ERROR: <text>" on standard
// error and, once logging is set up, an error line in the service log (so
// a detached service leaves a trace). Never throws.
void report_uncaught(const std::string& text) noexcept;

// Whether the serving phase left threads that must not meet the static
// destructors (a shutdown thread still waiting, requests still running
// after a shutdown that timed out, or a watcher reload still running); the
// process then ends without them.
bool needs_quick_exit();

}  // namespace korvane

#endif  // KORVANE_KORVANE_SERVICE_H_
