// The frame around every run, process or container: the shared directory,
// the run directory when the alias needs one, the streams to preserve, and
// the closing steps that preserve the captured streams (and volumes) and
// remove the run directory on every way out.

#ifndef KORVANE_EXECUTOR_RUN_FRAME_H_
#define KORVANE_EXECUTOR_RUN_FRAME_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/stream_copy.h"
#include "core/value.h"
#include "executor/run_settings.h"
#include "executor/runs_in_flight.h"
#include "preserve/volumes.h"
#include "validator/alias.h"

namespace korvane {

class RunFrame {
 public:
  // Opening steps: enters the run in `runs` (which must outlive the
  // frame), opens or makes the shared directory of `settings` (see
  // core/trusted_dir.h) and, when the alias needs one, makes the run
  // directory; the closing steps preserve into its LogDir. Answers why
  // the run cannot be set up (an untrusted shared directory, a folder that
  // cannot be made, a shutdown that already ended the runs in flight);
  // nothing is left entered or made then.
  static Result<std::unique_ptr<RunFrame>> open(const AliasDefinition& alias,
                                                const RunSettings& settings,
                                                RunsInFlight& runs);
  // Closing steps, then leaves `runs`; never throws.
  ~RunFrame();
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  const std::string& shared_dir() const { return shared_dir_; }
  const std::optional<std::string>& run_dir() const { return run_dir_; }
  // Where the run records its shell's group and its container.
  RunsInFlight::Run& in_flight() { return *run_; }

  // Whether the captured streams are preserved (else they need not be
  // set).
  bool keeps_streams() const { return !stream_copies_.empty(); }
  // Set by the body once output has been collected.
  std::optional<std::string> captured_stdout;
  std::optional<std::string> captured_stderr;
  // Container volumes to preserve before the run directory goes.
  std::optional<std::vector<PreserveSpec>> preserve_specs;

 private:
  RunFrame(const RunSettings& settings, RunsInFlight& runs);
  Result<void> open_steps(const AliasDefinition& alias);

  RunsInFlight& runs_;
  const std::shared_ptr<RunsInFlight::Run> run_;
  std::string shared_dir_;
  std::string log_dir_;
  std::optional<std::string> run_dir_;
  std::vector<StreamCopy> stream_copies_;
  bool opened_ = false;  // the closing steps preserve only after opening
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_FRAME_H_
