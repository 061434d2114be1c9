/*
 * Normalises a rendered relative path by splitting it on '/' and keeping a stack of parts, and
 * joins paths by string work alone without touching the filesystem.
 */
#include "core/run_paths.h"

#include <vector>

namespace korvane {

std::optional<std::string> confine_to_run_dir(std::string_view rendered) {
  if (!rendered.empty() && rendered.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // <= visits the empty part after a trailing '/' and the one part of "".
  while (start <= rendered.size()) {
    size_t end = rendered.find('/', start);
    if (end == std::string_view::npos) end = rendered.size();
    std::string_view part = rendered.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to pop would climb out: "a/../../x" fails here.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string join_run_path(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (rel.empty()) return out;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace korvane
