// Output files and folders of a run: the folders made before the run and
// the values collected after it.
//
// Outputs are read without following a symbolic link out of the run
// directory and without blocking: only regular files are read or zipped;
// a link that leads out, a FIFO or a device gives the empty text (a file
// output) or is skipped (inside a folder output).
//
// Thread-safe: works on the caller's run directory only.

#ifndef KORVANE_EXECUTOR_OUTPUTS_H_
#define KORVANE_EXECUTOR_OUTPUTS_H_

#include <optional>
#include <string>

#include "core/value.h"
#include "executor/execution_result.h"

namespace korvane {

// The text of a folder output holding no file.
inline constexpr const char* kEmptyZipBase64 =
    "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";

// Makes the folders that the alias's output sources name, before the run.
// Nothing without a run directory. Throws std::runtime_error when a source
// does not render or a folder cannot be made.
void _precreate_output_dirs(const Value& alias_cfg, const ValueMap& params,
                            const std::optional<std::string>& run_dir);

// Collects the file and folder outputs after a completed run. Empty
// without a run directory. Throws std::runtime_error when a source does not
// render or a file inside a folder output cannot be read.
FileOutputs _collect_output_files(const Value& alias_cfg,
                                  const ValueMap& params,
                                  const std::optional<std::string>& run_dir);

// Base64 of a deflate ZIP archive of the regular files below the folder
// open at `dir_fd` (files by name first, then subfolders in listing order).
// Throws std::runtime_error when a file cannot be read.
std::string zip_folder_base64(int dir_fd);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_OUTPUTS_H_
