/*
 * Builds and closes the frame around a run. open() constructs the frame, which enters the run in
 * RunsInFlight at once, and then runs open_steps(). On failure the unique_ptr destroys the frame,
 * and because opened_ is still false the destructor only leaves the run. After a successful open,
 * the destructor preserves the captured streams, and the volumes when both specs and a run
 * directory exist, then removes the run directory and leaves the run.
 */
#include "executor/run_frame.h"

#include <cerrno>
#include <filesystem>

#include "core/trusted_dir.h"
#include "jobnest/rules.h"
#include "jobnest/run_dir.h"
#include "logger/logger.h"
#include "preserve/streams.h"

namespace korvane {

RunFrame::RunFrame(const RunSettings& settings, RunsInFlight& runs)
    : runs_(runs),
      run_(runs.enter()),
      shared_dir_(settings.shared_dir),
      log_dir_(settings.log_dir) {}

Result<std::unique_ptr<RunFrame>> RunFrame::open(const AliasDefinition& alias,
                                                 const RunSettings& settings,
                                                 RunsInFlight& runs) {
  std::unique_ptr<RunFrame> frame(new RunFrame(settings, runs));
  Result<void> opened = frame->open_steps(alias);
  if (!opened) return opened.error();
  frame->opened_ = true;
  return frame;
}

Result<void> RunFrame::open_steps(const AliasDefinition& alias) {
  if (needs_run_dir(alias.typed)) {
    std::string id = logger::get_correlation_id();
    std::string run_dir;
    try {
      // Only filesystem_error is turned into an Error here; the correlation id, when set, is
      // passed on to create() for the run folder.
      run_dir = create(shared_dir_, alias.typed,
                       id.empty() ? std::nullopt : std::optional(id))
                    .run_dir;
    } catch (const std::filesystem::filesystem_error& e) {
      return Error{e.what()};
    }
    // set_run_dir refuses once a shutdown has ended the runs in flight. The folder just made is
    // removed here, since run_dir_ is not set yet and the destructor would skip it.
    if (!run_->set_run_dir(run_dir)) {
      cleanup(run_dir);
      return Error{"the service is shutting down"};
    }
    run_dir_ = run_dir;
  } else {
    // No folder of its own, but the same trust in the shared directory.
    const HeldTrustedDir shared = shared_dir_hold().open(shared_dir_);
    if (shared.fd == nullptr) {
      // EPERM and ELOOP are reported as an untrusted shared directory; any other errno is reported
      // as a plain failure.
      const bool untrusted = shared.error == EPERM || shared.error == ELOOP;
      return Error{
          (untrusted ? "untrusted shared directory: " : "shared directory: ") +
          shared.reason};
    }
  }
  stream_copies_ = alias.typed.preserve_streams;
  return {};
}

RunFrame::~RunFrame() {
  if (!opened_) {
    runs_.leave(run_);
    return;
  }
  // Any exception from preserving is logged and swallowed, so the run directory is still removed
  // and the run is still left.
  try {
    const std::string& log_dir = log_dir_;
    const std::string id = logger::get_correlation_id();
    const std::vector<std::string> stream_copies = preserve_streams(
        stream_copies_, captured_stdout, captured_stderr, log_dir, id);
    if (preserve_specs && run_dir_) {
      preserve_volumes(*preserve_specs, log_dir, id, stream_copies);
    }
  } catch (const std::exception& e) {
    logger::error(std::string("Preserve failed: ") + e.what());
  }
  if (run_dir_ && !run_dir_->empty()) cleanup(*run_dir_);
  runs_.leave(run_);
}

}  // namespace korvane
