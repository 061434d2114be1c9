/*
 * Decides whether the process runs in a container. An explicit setting decides alone; a none
 * setting falls back to marker paths under a root and a "container" variable in the environment.
 * Both public overloads go through decide and differ only in the root and where the environment
 * entries come from.
 */
#include "config/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "core/unicode.h"

extern char** environ;

namespace korvane {

namespace {

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool has_container_variable(std::string_view entry) {
  // Matches the exact name only: "containers=x" and "CONTAINER=1" do not count, while "container="
  // with an empty value does.
  return entry.starts_with("container=");
}

bool decide(const Value& setting, const std::string& root,
            const std::function<bool()>& environment_has_variable) {
  if (setting.is_none()) {
    return path_exists(root + "/.dockerenv") ||
           path_exists(root + "/run/.containerenv") ||
           environment_has_variable();
  }
  // Example: "TRUE" lowers to "true" and counts; " true", "yes" and "on" do not.
  std::string text = unicode::to_lower(text_form(setting));
  return text == "1" || text == "true";
}

}  // namespace

bool is_running_in_container(const Value& container_setting) {
  return decide(container_setting, "", [] {
    for (char** entry = environ; entry != nullptr && *entry != nullptr;
         ++entry) {
      if (has_container_variable(*entry)) return true;
    }
    return false;
  });
}

bool is_running_in_container(const Value& container_setting,
                             const std::string& root,
                             const std::vector<std::string>& environment) {
  return decide(container_setting, root, [&] {
    for (const std::string& entry : environment) {
      if (has_container_variable(entry)) return true;
    }
    return false;
  });
}

}  // namespace korvane
