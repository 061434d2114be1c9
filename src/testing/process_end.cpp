/*
 * Polls the process's /proc stat file until it cannot be read, meaning the process is gone, or
 * until its state letter is Z.
 */
#include "testing/process_end.h"

#include <fstream>
#include <string>

#include "testing/eventually.h"

namespace korvane::testing {

bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  return eventually(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state letter sits one space after the last ')', so a command name holding ')' or
        // spaces cannot shift it.
        const size_t paren = line.rfind(')');
        return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
      },
      limit);
}

}  // namespace korvane::testing
