// Stream preservation: stores the captured standard output and standard
// error of a run as files under the log directory, named by the request's
// correlation id.
//
// An entry of the alias's `preserveStreams` is a mapping with `stream`
// ("stdout" or "stderr"), optional `flatten` (boolean) and optional
// `filename` (default: the stream name followed by ".log"), read once at
// load into a StreamCopy (core/stream_copy.h).
// Layout for log directory L, correlation id C and file name F:
//   flatten true:       L/C_F
//   otherwise:          L/C/F
//
// Thread-safe: no shared state.

#ifndef KORVANE_PRESERVE_STREAMS_H_
#define KORVANE_PRESERVE_STREAMS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_copy.h"
#include "core/value.h"

namespace korvane {

// The entries to preserve for the alias's `preserveStreams` value: none,
// false or an empty list give none; true gives {stream: "stderr"} then
// {stream: "stdout"}; a list gives its items unchanged, in order. Throws
// std::invalid_argument for any other value (never a validated one).
ValueList expand_preserve_streams(const Value& raw);

// The copies the entries ask for, in order (any shape: an entry that is no
// mapping has no stream and writes nothing).
std::vector<StreamCopy> read_stream_copies(const ValueList& entries);

// Internal. The entry's `filename` when filled (a value other than text
// in its plain text form), else its `stream` followed by ".log".
std::string stream_filename(const Value& entry);

// Internal. L/C_F when `flatten`, else L/C/F; parts joined with a single
// "/". No checks.
std::string stream_dest_path(std::string_view filename, bool flatten,
                             std::string_view log_dir,
                             std::string_view correlation_id);

// Writes one file per copy, in order, whose stream has content: the
// content decoded as UTF-8 (each ill-formed sequence becomes U+FFFD) and
// written unchanged, replacing an existing file; missing folders are made.
// A copy whose stream is none or empty writes nothing. An empty
// `log_dir` means "/var/log/korvane", an empty `correlation_id` "unknown".
// Each failure is logged at error level as
//   "Stream preserve failed: failed to preserve <stream> to <quoted path>:
//    <why>"
// and the next copy goes on; a name that is not a single file name (".",
// "..", or holding "/", "\" or NUL) is such a failure: the file name and
// the correlation id in the directory layout, the name made of both in the
// flat layout. The log directory is checked at the first file of each
// call, as the shared directory is (see core/trusted_dir.h:
// log_dir_hold()), and the files are written below the folder so checked
// and held open; where it cannot be trusted (or made), nothing is written
// and each copy's failure is "log directory <quoted log_dir> cannot be
// used: <reason>". Files are never written through a symbolic link. Copies
// are private like the logs: files 0640 at most (an existing file's wider
// mode is narrowed), folders made 0750. Answers the paths written, for
// preserve_volumes to leave alone.
std::vector<std::string> preserve_streams(
    const std::vector<StreamCopy>& copies,
    const std::optional<std::string>& stdout_content,
    const std::optional<std::string>& stderr_content, std::string_view log_dir,
    std::string_view correlation_id) noexcept;

}  // namespace korvane

#endif  // KORVANE_PRESERVE_STREAMS_H_
