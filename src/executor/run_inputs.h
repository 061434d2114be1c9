// What a run needs before its child starts: the child's environment and
// the input files in the run directory.
//
// Internal to the execution engine: only its runs call these. A failure
// comes back as an Error whose message the run reports as its error;
// nothing here throws but std::bad_alloc. Thread-safe.

#ifndef KORVANE_EXECUTOR_RUN_INPUTS_H_
#define KORVANE_EXECUTOR_RUN_INPUTS_H_

#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/result.h"
#include "core/value.h"
#include "validator/typed_alias.h"

namespace korvane {

// Renders a template (no shell quoting). Fails when it does not render;
// with `no_nul`, also when the result holds a NUL byte.
Result<std::string> render_text(const std::string& text, const ValueMap& params,
                                const std::optional<std::string>& run_dir,
                                bool no_nul);

// The child's complete environment ("NAME=value"): the service's own (less
// its secrets) with the alias's rendered variables (its typed environment
// entries) on top; nullopt when the alias defines none (the child then
// inherits the service's own, less its secrets). Fails when a name is
// reserved or a value does not render or holds a NUL byte.
Result<std::optional<std::vector<std::string>>> _build_env(
    const std::vector<EnvironmentEntry>& environment, const ValueMap& params,
    const std::optional<std::string>& run_dir);

// Writes one input file (a FileSpec) below the run directory at its
// location as written: its folders are made and the file written without
// passing any symbolic link (one on the way fails the run); a location
// ending in "/", "/." or "/.." names a folder and fails the run.
Result<void> _create_process_file(const FileEntry& file, const ValueMap& params,
                                  const std::string& run_dir);

// Confines a rendered path to the run directory and answers it relative to
// it (see confine_to_run_dir). Fails, naming it as `what`, when it holds
// a NUL byte, is absolute, leads out or names the run directory itself.
Result<std::string> confined_rel(const std::string& rendered,
                                 const std::string& what);

// Makes folder `rel` (a relative path that confine_to_run_dir accepts,
// as written) below `run_dir` with its missing parents without passing any
// symbolic link, walking it as the kernel would (see
// beneath::make_dirs_as_written), and answers its descriptor. With `name`,
// makes the folder before the last "/" of `rel` instead and sets `*name`
// to what follows it ("" when `rel` ends in "/").
// Folders made are private to the service (`mode` less the umask). Fails
// describing the failure with the full path of `rel`.
Result<beneath::UniqueFd> make_run_dirs(const std::string& run_dir,
                                        const std::string& rel,
                                        std::string* name = nullptr,
                                        mode_t mode = 0700);

// Writes `text` (encoded strictly in the locale encoding) to `rel` (a
// relative path that confine_to_run_dir accepts, as written) below
// `run_dir`: missing folders are made as make_run_dirs makes them and the
// file is created or emptied without passing any symbolic link; a last
// component "", "." or "..", or an existing FIFO, device or folder in its
// place is refused, never opened. A new file gets `mode` less the umask
// (private to the service unless given), its new folders 0700. Fails
// describing the failure with the file's full path.
Result<void> write_text_file_beneath(const std::string& run_dir,
                                     const std::string& rel,
                                     const std::string& text,
                                     mode_t mode = 0600);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_INPUTS_H_
