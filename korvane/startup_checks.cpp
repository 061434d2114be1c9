/*
 * Implements the start-up checks as functions that take setting values or the alias list and
 * return notices or error texts for the caller to report. Two local helpers fix the shared
 * meanings: an unset setting is none or empty text, and an alias needs Docker only when its type
 * is exactly "container". Docker is contacted only by docker_probe_failure, which
 * validate_docker_socket calls only in a container with a container alias. Start-up pulls run only
 * when a container alias exists.
 */
#include "korvane/startup_checks.h"

#include <sys/stat.h>

#include <exception>

#include "config/container.h"
#include "core/trusted_dir.h"
#include "docker/client.h"
#include "warmcache/startup.h"

namespace korvane {

namespace {

// Null entries are skipped, so a list holding only nulls has no container alias; the socket check
// and the pulls share this test and so agree on when Docker is needed.
bool has_container_alias(const std::vector<AliasPtr>& aliases) {
  for (const AliasPtr& alias : aliases) {
    if (alias && is_container_alias(*alias)) return true;
  }
  return false;
}

// A none value and empty text both count as unset; any other value, text or not, counts as set.
bool is_empty_setting(const Value& v) {
  return v.is_none() || (v.is_text() && v.as_text().empty());
}

}  // namespace

std::optional<std::string> missing_config_warning(
    const std::string& config_path, bool is_default) {
  // Only the default path gets the notice; a path that was named explicitly answers nullopt here
  // whether or not it exists.
  if (!is_default) return std::nullopt;
  struct stat st {};
  // Any successful stat counts as present, a directory included, so the test's temporary directory
  // path gives nullopt.
  if (::stat(config_path.c_str(), &st) == 0) return std::nullopt;
  return "Config file not found: " + config_path +
         ". Starting with default settings.";
}

std::string container_mode_description(const Value& container_setting) {
  bool in_container = is_running_in_container(container_setting);
  // The source depends only on whether the setting is none, not on the answer: Value("0") gives
  // "Running on host (configured)".
  std::string source = container_setting.is_none() ? "DETECTED" : "configured";
  std::string env_label = in_container ? "container" : "host";
  return "Running on " + env_label + " (" + source + ")";
}

std::optional<std::string> external_dir_startup_warning(
    const Value& container_setting, const Value& external_dir) {
  if (!is_running_in_container(container_setting)) return std::nullopt;
  if (!is_empty_setting(external_dir)) return std::nullopt;
  return "Korvane is running in a container but ExternalDir is not set; this "
         "is fine as long as no alias mounts a SharedDir-relative volume in a "
         "sibling container";
}

std::vector<std::string> check_shared_dir(const Value& shared_dir) {
  const std::string path = is_empty_setting(shared_dir)
                               ? "/tmp/korvane"
                               : plain_text_form(shared_dir);
  // A path with an embedded NUL is refused with its own reason before any directory is opened or
  // made.
  if (path.find('\0') != std::string::npos) {
    return {"Shared directory " + quoted_text(path) +
            " cannot be trusted: it holds a NUL byte"};
  }
  const TrustedDir dir = open_trusted_dir(path);
  // A valid descriptor is the only sign of success; otherwise the reason from open_trusted_dir
  // completes the single error.
  if (dir.fd.valid()) return {};
  return {"Shared directory " + quoted_text(path) +
          " cannot be trusted: " + dir.reason};
}

std::vector<std::string> check_log_dir(const Value& log_dir) {
  const std::string path =
      is_empty_setting(log_dir) ? "/var/log/korvane" : plain_text_form(log_dir);
  struct stat st;
  // A path that lstat cannot examine gives no error and nothing is made here; lstat does not
  // follow a link at the path itself, so such a link counts as present and goes on to the trust
  // check.
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) {
    return {};  // made when first needed, or refused by the log files
  }
  const TrustedDir dir = open_trusted_dir(path);
  if (dir.fd.valid()) return {};
  return {"Log directory " + quoted_text(path) +
          " cannot be trusted: " + dir.reason};
}

bool is_container_alias(const AliasDefinition& alias) {
  // Exact, case-sensitive text: "Container", a non-text type or no type at all is not a container
  // alias.
  const Value* type = alias.config.find("type");
  return type != nullptr && type->is_text() && type->as_text() == "container";
}

std::vector<std::string> validate_docker_socket(
    const Value& container_setting, const std::vector<AliasPtr>& aliases) {
  // The two cheap checks come first so the engine is pinged only when both hold; with a dead
  // engine, host mode or no container alias still gives an empty list.
  if (!is_running_in_container(container_setting)) return {};
  if (!has_container_alias(aliases)) return {};
  std::optional<std::string> failure = docker_probe_failure();
  if (!failure) return {};
  return {
      "Korvane is running in a container and at least one alias has type "
      "'container', but the Docker socket is not reachable. Mount the Docker "
      "socket (e.g. -v /var/run/docker.sock:/var/run/docker.sock).",
      *failure};
}

std::optional<std::string> docker_probe_failure() {
  docker::ClientOptions options;
  options.check_engine = false;  // the ping below is the probe
  // A failure to create the client returns its message before any ping is tried.
  auto client = docker::Client::create(options);
  if (!client) return client.error().message;
  docker::Status pinged = client.value()->ping();
  // Closed whether or not the ping succeeded, before its result is looked at.
  client.value()->close();
  if (!pinged) return pinged.error().message;
  return std::nullopt;
}

bool docker_socket_available() { return !docker_probe_failure(); }

std::vector<std::string> run_startup_warmcache(
    const std::vector<AliasPtr>& aliases, const Value& refresh_default,
    const Value& prefetch_default) {
  // Without a container alias nothing is pulled and Docker is never contacted.
  if (!has_container_alias(aliases)) return {};
  try {
    std::vector<Value> mappings;
    mappings.reserve(aliases.size());
    for (const AliasPtr& alias : aliases) {
      // Null aliases are dropped, so the mappings can be fewer than the aliases.
      if (alias) mappings.push_back(alias->config);
    }
    return startup_pull(mappings, refresh_default, prefetch_default);
  } catch (const std::exception& e) {
    return {std::string("Start-up image pull failed: ") + e.what()};
  }
}

}  // namespace korvane
