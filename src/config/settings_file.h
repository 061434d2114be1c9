// The settings file reader: lines of "Key Value", "Key=Value" or
// "Key = Value", "#" comment lines, nothing else.
//
// Thread-safe: keeps no state.

#ifndef KORVANE_CONFIG_SETTINGS_FILE_H_
#define KORVANE_CONFIG_SETTINGS_FILE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"

namespace korvane {

struct IniResult {
  // One text per bad line, in line order, each "<path>:<n>: ...". A file
  // that cannot be read or is not UTF-8 gives the one entry
  // "<path>: cannot read: <reason>".
  std::vector<std::string> errors;
  // Settings key to typed value, for the keys that valid lines set (the
  // last valid line of a key wins), in order of first appearance.
  std::vector<std::pair<std::string, Value>> values;
  // The line number (from 1) each entry of `values` came from, in the same
  // order.
  std::vector<size_t> value_lines;
};

// Reads the settings file at `path`. Never throws for the file's content
// or for a file that cannot be read.
IniResult parse_ini(const std::string& path);

// The grammar applied to text already read; `path` only prefixes errors.
IniResult parse_ini_text(const std::string& path, std::string_view text);

}  // namespace korvane

#endif  // KORVANE_CONFIG_SETTINGS_FILE_H_
