// The frame around every run, process or container: the shared directory,
// the run directory when the alias needs one, the streams to preserve, and
// the closing steps that preserve the captured streams (and volumes) and
// remove the run directory on every way out.

#ifndef KORVANE_EXECUTOR_RUN_FRAME_H_
#define KORVANE_EXECUTOR_RUN_FRAME_H_

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "preserve/volumes.h"

namespace korvane {

class RunFrame {
 public:
  // Opening steps: reads SharedDir, makes the shared directory and, when
  // the alias needs one, the run directory. Failures propagate (they are
  // not results of the run).
  explicit RunFrame(const Value& alias_cfg);
  // Closing steps; never throws.
  ~RunFrame();
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  const std::string& shared_dir() const { return shared_dir_; }
  const std::optional<std::string>& run_dir() const { return run_dir_; }

  // Set by the body once output has been collected.
  std::optional<std::string> captured_stdout;
  std::optional<std::string> captured_stderr;
  // Container volumes to preserve before the run directory goes.
  std::optional<std::vector<PreserveSpec>> preserve_specs;

 private:
  std::string shared_dir_;
  std::optional<std::string> run_dir_;
  ValueList stream_entries_;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_FRAME_H_
