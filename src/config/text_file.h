// Reading an operator's text file (settings file, alias file) whole, with
// every failure turned into a short reason instead of an exception.
//
// Thread-safe: keeps no state.

#ifndef KORVANE_CONFIG_TEXT_FILE_H_
#define KORVANE_CONFIG_TEXT_FILE_H_

#include <string>

#include "core/result.h"

namespace korvane {

// The file's text. The path may be a link, but what it leads to must be a
// regular file that the service may trust (see read_trusted_file in
// core/util.h). Fails with the reason: the system's error text
// ("Permission denied", "Is a directory"), "not a regular file" for a
// FIFO, socket or device (which would block the reader or never end; never
// read), the refusal of an untrusted file or folder naming it, or "not
// valid UTF-8 text".
Result<std::string> read_text_file(const std::string& path);

}  // namespace korvane

#endif  // KORVANE_CONFIG_TEXT_FILE_H_
