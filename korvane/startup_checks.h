// The start-up notices and checks that depend on the settings and the
// alias table: the missing default settings file, the container mode, the
// ExternalDir notice, the shared directory, the Docker socket and the
// start-up image pulls.
//
// None of these prints, logs (apart from the pulls' own lines) or exits;
// the caller decides. Main thread.

#ifndef KORVANE_KORVANE_STARTUP_CHECKS_H_
#define KORVANE_KORVANE_STARTUP_CHECKS_H_

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "validator/alias.h"

namespace korvane {

// "Config file not found: <path>. Starting with default settings." when
// `is_default` and nothing exists at `config_path`; otherwise nullopt.
std::optional<std::string> missing_config_warning(
    const std::string& config_path, bool is_default);

// "Running on container|host (DETECTED|configured)": DETECTED when
// `container_setting` is none.
std::string container_mode_description(const Value& container_setting);

// The ExternalDir notice when running in a container with `external_dir`
// empty or none; otherwise nullopt.
std::optional<std::string> external_dir_startup_warning(
    const Value& container_setting, const Value& external_dir);

// Empty when the shared directory (`shared_dir`; "/tmp/korvane" when empty
// or none) can be trusted, after making it when missing (see
// core/trusted_dir.h); otherwise the one error "Shared directory <quoted
// path> cannot be trusted: <reason>".
std::vector<std::string> check_shared_dir(const Value& shared_dir);

// Empty when the log directory (`log_dir`; "/var/log/korvane" when empty
// or none) is missing or can be trusted (see core/trusted_dir.h; no link
// on the way); otherwise the one error "Log directory <quoted path> cannot
// be trusted: <reason>". Makes nothing.
std::vector<std::string> check_log_dir(const Value& log_dir);

// Whether an alias's "type" is exactly "container".
bool is_container_alias(const AliasDefinition& alias);

// Empty on a host, or without a container alias, or when the Docker Engine
// answers a ping; otherwise two errors: the one that asks to mount the
// socket, then the cause (docker_probe_failure). The engine is contacted
// only in the last case.
std::vector<std::string> validate_docker_socket(
    const Value& container_setting, const std::vector<AliasPtr>& aliases);

// Creates a Docker client from the environment (DOCKER_HOST,
// DOCKER_TLS_VERIFY, DOCKER_CERT_PATH), pings the engine and closes the
// client. nullopt when all three succeed; otherwise the client's error
// text, which names the endpoint and the failure (a refused connection, a
// TLS failure, a missing certificate file, the engine's HTTP answer).
std::optional<std::string> docker_probe_failure();

// Whether docker_probe_failure() finds nothing.
bool docker_socket_available();

// Without a container alias: empty, no Docker call. Otherwise the error
// list of the image policy's start-up pulls; a failure that the pulls
// raise instead of listing becomes one entry "Start-up image pull failed:
// <reason>".
std::vector<std::string> run_startup_warmcache(
    const std::vector<AliasPtr>& aliases, const Value& refresh_default,
    const Value& prefetch_default);

}  // namespace korvane

#endif  // KORVANE_KORVANE_STARTUP_CHECKS_H_
