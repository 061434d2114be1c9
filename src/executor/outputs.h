// Output files and folders of a run: the folders made before the run and
// the values collected after it.
//
// Output paths are resolved below the run directory without following any
// symbolic link, and only regular files are opened (after their type is
// checked) or zipped: a link, a FIFO or a device gives the empty text (a
// file output) or is skipped (inside a folder output); a link on the way
// to an output, or at a file output, is logged as a warning. For a run
// that switched to another account, a file with more than one link or
// owned by another account is treated the same way (read with the
// service's rights, it could be a hard link to a file the run may not
// read), each such output logged once. Folders nested
// deeper than beneath::kMaxTreeDepth in a folder output fail the
// collection, as does passing the run's AnswerBound (what is read, and
// the answer with archive headers, Base64 and JSON escapes counted).
//
// Internal to the execution engine: only its runs call these. The walks
// over a run's files throw what they meet (with the message the run
// reports); _collect_run_outputs is where the run takes their reports as
// values.
//
// Thread-safe: works on the caller's run directory only.

#ifndef KORVANE_EXECUTOR_OUTPUTS_H_
#define KORVANE_EXECUTOR_OUTPUTS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "executor/answer_bound.h"
#include "executor/execution_result.h"
#include "validator/typed_alias.h"

namespace korvane {

// The text of a folder output holding no file.
inline constexpr const char* kEmptyZipBase64 =
    "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";

// Makes the folders that the output sources name, before the run.
// Nothing without a run directory. Fails when a source does not render or
// a folder cannot be made.
Result<void> _precreate_output_dirs(const OutputSection& output,
                                    const ValueMap& params,
                                    const std::optional<std::string>& run_dir);

// Collects the file and folder outputs after a completed run, each value
// counted in `*bound` (the run's, which has counted its captured streams;
// null: a bound of its own). `run_uid` is the account a `user:` run
// switched to (none: the service's own). Empty without a run directory.
// Throws
// std::runtime_error when a source does not render, a file inside a folder
// output cannot be read or a folder output nests too deep,
// std::length_error past the bound, and AnswerMemory::NoRoom when the
// bound's share of the answer memory gets no room. A file output's bytes
// become text with undecodable sequences replaced, that text counted in
// the share before it is made.
FileOutputs _collect_output_files(
    const OutputSection& output, const ValueMap& params,
    const std::optional<std::string>& run_dir, AnswerBound* bound = nullptr,
    const std::optional<uid_t>& run_uid = std::nullopt);

// Why the outputs of a run could not be collected: `message` as the run
// reports it, and `no_room` when the run's share of the answer memory got
// no room (the request is then answered busy).
struct CollectFailure {
  std::string message;
  bool no_room = false;
};

// Counts the captured streams `out` and `err` in `bound` (see
// AnswerBound::count_streams), then collects as _collect_output_files
// does; every failure of the two comes back as the CollectFailure. Throws
// nothing but std::bad_alloc.
Result<FileOutputs, CollectFailure> _collect_run_outputs(
    const OutputSection& output, const ValueMap& params,
    const std::optional<std::string>& run_dir, AnswerBound& bound,
    std::string_view out, std::string_view err,
    const std::optional<uid_t>& run_uid = std::nullopt);

// Base64 of a deflate ZIP archive of the regular files below the folder
// open at `dir_fd` (files by name first, then subfolders in listing order),
// walked without recursion; entry names keep their bytes. Throws
// std::runtime_error when a file cannot be read or folders nest deeper
// than beneath::kMaxTreeDepth, and std::length_error when the files read
// or the archive as the value of `source` pass `*bound` (not null). Files
// `run_uid` may not own (see above) are left out.
std::string zip_folder_base64(
    int dir_fd, AnswerBound* bound, const std::string& source,
    const std::optional<uid_t>& run_uid = std::nullopt);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_OUTPUTS_H_
