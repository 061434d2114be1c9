#include "testing/unread_bytes.h"

#include <fstream>
#include <sstream>
#include <string>

namespace korvane::testing {
namespace {

constexpr char kListening[] = "0A";

// Adds the receive queues of `port`'s connections listed in `table` (the
// format of /proc/net/tcp) to `total`; false when it cannot be read.
bool add_unread(const std::string& table, std::uint16_t port,
                std::size_t* total) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const std::size_t colon = local.rfind(':');
    const std::size_t split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == kListening) continue;
    *total += std::stoul(queues.substr(split + 1), nullptr, 16);
  }
  return true;
}

}  // namespace

std::optional<std::size_t> unread_bytes(std::uint16_t port) {
  std::size_t total = 0;
  const bool v4 = add_unread("/proc/net/tcp", port, &total);
  const bool v6 = add_unread("/proc/net/tcp6", port, &total);
  if (!v4 && !v6) return std::nullopt;
  return total;
}

}  // namespace korvane::testing
