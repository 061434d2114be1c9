#include "korvane/service.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "executor/run_groups.h"
#include "korvane/command_line.h"
#include "korvane/daemon.h"
#include "korvane/lifecycle.h"
#include "korvane/logging_setup.h"
#include "korvane/pre_log.h"
#include "korvane/secret_warnings.h"
#include "korvane/serve.h"
#include "korvane/startup_checks.h"
#include "korvane/startup_warnings.h"
#include "korvane/tls_check.h"
#include "logger/logger.h"
#include "warmcache/refresh.h"
#include "watcher/config_watcher.h"

namespace korvane {

namespace {

using Errors = std::vector<std::string>;

std::atomic<bool> logging_ready{false};
// From logging's set-up until start-up ends.
std::optional<StartupWarnings> startup_warnings;

// Prints start-up's warnings logged so far on standard error as well.
void echo_startup_warnings(Config& config) {
  if (!startup_warnings) return;
  startup_warnings->echo(logging_settings(*config.settings()).app_log);
}

// Logs and prints every error, after the warnings that may explain them;
// answers the exit status 1.
int fatal(Config& config, const Errors& errors) {
  echo_startup_warnings(config);
  for (const std::string& error : errors) {
    logger::error(error);
    std::cerr << "ERROR: " << error << std::endl;
  }
  return 1;
}

// Entries of `dir` that the auth loader does not read, for the operator
// who named a file users.conf; at most a few, sorted.
std::vector<std::string> unread_auth_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".yaml") && !name.ends_with(".yml")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 5) names.resize(5);
  return names;
}

std::string no_authentication_error(Config& config) {
  const std::string dir = setting_text(config.get("AuthDir"));
  std::string text =
      "No authentication configured: no users and no JWT public keys found "
      "in " +
      dir +
      ". At least one form of authentication is required. Only the files "
      "named *.yaml or *.yml there are read";
  std::vector<std::string> unread = unread_auth_files(dir);
  for (size_t i = 0; i < unread.size(); ++i) {
    text += (i == 0 ? " (not read: " : ", ") + quoted_text(unread[i]);
  }
  return text + (unread.empty() ? "." : ").");
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Steps before logging: settings path, overrides, settings. Answers the
// exit status when start-up ends here.
std::optional<int> load_settings(Config& config, const CommandLine& cl,
                                 std::optional<std::string>* warning) {
  bool is_default = !cl.config.has_value();
  std::string path = cl.config.value_or(std::string(DEFAULT_CONFIG));
  if (!is_default && !exists(path)) {
    std::string msg = "Configuration file not found: " + path;
    std::cerr << "ERROR: " << msg << std::endl;
    log_pre_init_error(msg);
    return 1;
  }
  *warning = missing_config_warning(path, is_default);
  if (*warning && !(*warning)->empty()) {
    std::cerr << "WARNING: " << **warning << std::endl;
  }
  try {
    config.load(path, cli_overrides(cl));
    scrub_secret_environment();
  } catch (const ConfigError& e) {
    for (const std::string& error : e.errors) {
      std::cerr << "CONFIG ERROR: " << error << std::endl;
    }
    return 1;
  }
  return std::nullopt;
}

void start_logging(Config& config, const std::optional<std::string>& warning) {
  startup_warnings.emplace(std::cerr);
  if (warning) startup_warnings->mark_printed(*warning);
  reconfigure_logging(config);
  logging_ready = true;
  logger::info("Korvane version " + VERSION + " starting");
  logger::info(container_mode_description(config.get("Container")));
  if (warning && !warning->empty()) logger::warning(*warning);
}

std::optional<int> load_directories(Config& config, Auth& auth) {
  Errors auth_errors = auth.load_auth_config();
  if (!auth_errors.empty()) return fatal(config, auth_errors);
  if (auth.users().empty() && auth.public_keys().empty()) {
    return fatal(config, {no_authentication_error(config)});
  }
  AliasLoad load = config.load_aliases();
  if (!load.errors.empty()) return fatal(config, load.errors);
  config.apply_aliases(load.table);
  if (config.get_all_aliases().empty()) {
    return fatal(config, {"No aliases configured in " +
                          setting_text(config.get("AliasDir")) +
                          ". At least one alias is required."});
  }
  return std::nullopt;
}

std::optional<int> run_checks(Config& cfg) {
  if (auto notice = external_dir_startup_warning(cfg.get("Container"),
                                                 cfg.get("ExternalDir"))) {
    if (!notice->empty()) logger::warning(*notice);
  }
  Errors errors = check_shared_dir(cfg.get("SharedDir"));
  if (!errors.empty()) return fatal(cfg, errors);
  errors = check_log_dir(cfg.get("LogDir"));
  if (!errors.empty()) return fatal(cfg, errors);
  errors = validate_docker_socket(cfg.get("Container"), cfg.get_all_aliases());
  if (!errors.empty()) return fatal(cfg, errors);
  errors = run_startup_warmcache(cfg.get_all_aliases(), cfg.get("RefreshImage"),
                                 cfg.get("PrefetchImage"));
  if (!errors.empty()) return fatal(cfg, errors);
  Value ssl = cfg.get("SslEnabled");
  if (ssl.is_bool() && ssl.as_bool()) {
    errors = validate_ssl(setting_text(cfg.get("SslCert")),
                          setting_text(cfg.get("SslKey")));
    if (!errors.empty()) return fatal(cfg, errors);
  }
  return std::nullopt;
}

// Secrets the service holds that every account may read: it still
// starts, but says which files to make private.
void warn_readable_secrets(Config& config, Auth& auth, const CommandLine& cl) {
  const std::string path = cl.config.value_or(std::string(DEFAULT_CONFIG));
  for (const std::string& warning :
       readable_secret_warnings(path, config, auth)) {
    logger::warning(warning);
  }
}

std::optional<int> write_pid_file(Config& config, bool detached) {
  std::string path = setting_text(config.get("PidFile"));
  if (std::optional<std::string> failure = write_pid(path)) {
    std::cerr << "ERROR: " << *failure << std::endl;
    // Detached, standard error is the null device: keep a trace.
    if (detached) logger::error(*failure);
    return 1;
  }
  remove_pid_at_exit(path);
  return std::nullopt;
}

// How the processes runs leave behind are ended; before the start-up
// warnings are printed, as that one is printed too.
void log_run_groups() {
  const RunGroupsNotice groups = run_groups_notice();
  if (groups.available) {
    logger::info(groups.text);
  } else {
    logger::warning(groups.text);
  }
}

// Groups that services killed before they removed them left behind; once
// detached, as groups are named after the process that makes them.
void remove_ended_services_run_groups() {
  if (const size_t removed = remove_ended_services_groups()) {
    logger::info("Removed " + std::to_string(removed) +
                 " empty run control groups left by services no longer "
                 "running");
  }
}

// Who reaps orphans.
void log_orphan_reaping() {
  if (reaps_orphans()) {
    logger::info("Running as PID 1: orphaned processes are reaped");
  }
}

}  // namespace

Service::Service() = default;

Service::~Service() = default;

int Service::run(int argc, char** argv) {
  ParseOutcome parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (parsed.exit_status) return *parsed.exit_status;
  const CommandLine& cl = parsed.command_line;
  std::optional<std::string> warning;
  if (auto status = load_settings(config_, cl, &warning)) return *status;
  start_logging(config_, warning);
  // Before the loads read them: a change during start-up is then seen.
  watcher_.take_baseline(config_);
  if (auto status = load_directories(config_, auth_)) return *status;
  if (auto status = run_checks(config_)) return *status;
  log_run_groups();
  warn_readable_secrets(config_, auth_, cl);
  echo_startup_warnings(config_);
  startup_warnings.reset();
  if (cl.daemon) {
    if (auto status = daemonize()) return *status;
  }
  return serve(cl.daemon);
}

int Service::serve(bool detached) {
  // Every way out after the watcher began stops it.
  struct WatcherStop {
    ConfigWatcher& watcher;
    ~WatcherStop() { watcher.stop(); }
  } watcher_stop{watcher_};
  watcher_.start(config_, auth_);
  if (auto status = write_pid_file(config_, detached)) return *status;
  log_orphan_reaping();
  remove_ended_services_run_groups();
  config_.record_startup_success();
  signals_.emplace();
  executor_.emplace(config_, answers_);
  executor_installed_.emplace(executor_slot(), *executor_);
  api_.emplace(config_, auth_, *executor_);
  api_installed_.emplace(api_slot(), *api_);
  // Under --daemon the invoking process waits until the server listens.
  front_ = api_front(*api_, report_ready);
  serve_until_shutdown(*signals_, *front_, watcher_, config_, auth_);
  // Pulls that runs' refreshes left running would go on against the
  // engine after the service has stopped: cancel them.
  const bool pulls_ended = cancel_background_pulls(std::chrono::seconds(2));
  // A server thread still running at exit would free its TLS library
  // state after the library's own exit handler, or meet destroyed parts.
  // The stop closed every connection that runs no request; those that do
  // end within a lingering close after their answer. Left to the quick
  // exit: a request still running past its grace (a handler inside a
  // library call that cannot be interrupted) or an answer its client does
  // not take, which the write's own deadline ends later.
  quick_exit_needed_ =
      !signals_->wait_for_shutdown_threads(std::chrono::seconds(2)) ||
      front_->active_requests() > 0 ||
      !front_->wait_connections_ended(std::chrono::seconds(3)) || !pulls_ended;
  // Runs still under way at the quick exit remove their own groups.
  remove_kept_run_groups();
  return 0;
}

void report_uncaught(const std::string& text) noexcept {
  try {
    if (logging_ready) logger::error(text);
    std::cerr << "ERROR: " << text << std::endl;
  } catch (...) {
  }
}

bool Service::needs_quick_exit() const {
  // A watcher reload left running at shutdown (an image pull without a time
  // limit) must not meet destroyed parts either.
  return quick_exit_needed_ || !watcher_.finished();
}

}  // namespace korvane
