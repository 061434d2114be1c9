// Small helpers shared by every module: random UUIDs, Base64, file I/O.
//
// All functions are thread-safe.

#ifndef KORVANE_CORE_UTIL_H_
#define KORVANE_CORE_UTIL_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane {

// The canonical lower-case text of a fresh random (version 4) UUID.
std::string new_uuid();

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard or URL-safe Base64, padding optional. nullopt when the
// text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// Reads a whole file. On failure answers the reason (strerror text).
// Never throws.
Result<std::string> read_file(const std::string& path);

// Reads a whole file that is a regular file once links are followed: a
// FIFO, socket or device (a link to /dev/zero) is refused before it is
// read, with the reason "not a regular file"; a directory gives the
// system's "Is a directory". The type is checked on the open descriptor
// too, so a file swapped in between is refused as well. Other failures
// answer the strerror text. Never throws.
Result<std::string> read_regular_file(const std::string& path);

// Reads a whole file that the service may obey (see open_trusted_file in
// core/trusted_dir.h): links are followed, then the file and every folder
// of its resolved path must be owned by root or the service's account and
// not writable by group or others. A refusal answers the reason naming
// the path ("'/etc/x' is writable by group or others"); other failures
// answer as read_regular_file does. Never throws but std::bad_alloc.
Result<std::string> read_trusted_file(const std::string& path);

// The system's text for the error number `err` ("No such file or
// directory"), from a buffer of the caller's: safe from any thread.
std::string errno_text(int err);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace korvane

#endif  // KORVANE_CORE_UTIL_H_
