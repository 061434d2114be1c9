// Secrets an operator left readable by every account: the files holding
// API keys, the internal-endpoint keys or the TLS private key still work,
// but any local account (and any run of another account) can read them.
// The service says so, naming the file and the command that mends it.
//
// Thread-safe: keeps no state.

#ifndef KORVANE_CORE_SECRET_FILE_H_
#define KORVANE_CORE_SECRET_FILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The warning for file `path` holding `what` (such as "API keys") when
// others may read it (its read bit for others is set, links followed):
// "'<path>' holds <what> and is readable by every account; make it
// private: chmod <mode> '<path>'", the mode being the file's own less
// every right of others and the group's write and execute (a secret needs
// neither). nullopt when others may not read it, or when the
// file cannot be examined (the loaders report that). Never throws but
// std::bad_alloc.
std::optional<std::string> readable_secret_warning(const std::string& path,
                                                   std::string_view what);

}  // namespace korvane

#endif  // KORVANE_CORE_SECRET_FILE_H_
