/*
 * Lays out and drives one run of the real binary for end-to-end tests. Helpers return YAML text
 * for aliases and users. ServiceDir holds the folder, port and settings, and each argv() call
 * rewrites korvane.conf from those settings. start and start_wrapped launch the binary with the
 * settings variables of the test's environment cleared, and http, call_alias and
 * wait_until_serving reach it over libcurl. A test writes files and settings, starts the service,
 * and waits until it serves before calling aliases.
 */
#include "tests/service_testutil.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/settings.h"

namespace korvane::e2e {

// A compile-time KORVANE_BINARY wins; otherwise KORVANE_BINARY_DIR "/b" gives
// "/b/korvane/korvane", and an unset variable gives "./korvane/korvane".
std::string binary() {
#ifdef KORVANE_BINARY
  return KORVANE_BINARY;
#else
  const char* dir = std::getenv("KORVANE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/korvane/korvane";
#endif
}

std::string process_alias(const std::string& name, const std::string& command) {
  return name + ":\n  type: process\n  mode: inline\n  command: " + command +
         "\n  timeout: 20\n" + kStdoutOutput;
}

std::string gated_alias(const std::string& name, const std::string& started,
                        const std::string& release) {
  // The loop polls every 0.1 s for at most 600 rounds, so the run prints "done" after about 60 s
  // even if `release` never appears.
  return process_alias(name, "touch " + started + "; i=0; while [ ! -e " +
                                 release +
                                 " ] && [ $i -lt 600 ]; do sleep 0.1; "
                                 "i=$((i+1)); done; echo done");
}

std::string container_alias(const std::string& name) {
  return name +
         ":\n  type: container\n  mode: inline\n"
         "  image: korvane-test/busybox:latest\n  command: echo boxed\n" +
         kStdoutOutput;
}

std::string user_file(const std::string& name, const std::string& aliases,
                      const std::string& key) {
  return "- username: " + name + "\n  aliases: " + aliases +
         "\n  api_keys: [\"" + key + "\"]\n";
}

// The port is picked once, at construction, so url() and the ListenPort setting always agree for
// this object.
ServiceDir::ServiceDir() : port(free_port()), command{binary()} {
  dir.mkdir("auth");
  dir.mkdir("aliases");
  dir.mkdir("shared");
  dir.mkdir("logs");
  settings = {
      {"ListenAddress", "127.0.0.1"},
      {"ListenPort", std::to_string(port)},
      {"Container", "false"},
      {"LogLevel", "info"},
      {"LogDir", dir.file("logs")},
      {"AppLog", dir.file("logs/app.log") + " info"},
      {"AuditLog", dir.file("logs/audit.log")},
      {"PidFile", pid_file()},
      {"AuthDir", auth_dir()},
      {"AliasDir", alias_dir()},
      {"SharedDir", dir.file("shared") + "/"},
      {"AuthReload", "0"},
      {"AliasReload", "0"},
  };
}

std::string ServiceDir::app_log() const {
  return testutil::read_file(dir.file("logs/app.log")).value_or("");
}

void ServiceDir::write_standard_files() {
  const std::string users =
      dir.write("auth/users.yaml", user_file("ann", "[echo, slow]", "key-ann"));
  // Private, as an operator keeps a file of API keys.
  ::chmod(users.c_str(), 0640);
  dir.write("aliases/a.yaml", process_alias("echo", "echo hello") +
                                  process_alias("slow", "sleep 3; echo done"));
}

// Every call writes the file anew from the current map, so settings changed before argv() or
// start() take effect; std::map writes the keys in sorted order.
std::string ServiceDir::write_config() const {
  std::string text;
  for (const auto& [key, value] : settings) text += key + " " + value + "\n";
  return dir.write("korvane.conf", text);
}

std::vector<std::string> ServiceDir::argv(
    const std::vector<std::string>& extra) const {
  std::vector<std::string> args = command;
  args.push_back("--config");
  args.push_back(write_config());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::unique_ptr<Process> ServiceDir::start(
    const std::vector<std::string>& extra,
    std::vector<std::pair<std::string, std::optional<std::string>>> env,
    bool close_stdin) const {
  Process::Options options;
  // Each known setting's variable is listed with no value, which clears it; the caller's `env` is
  // appended after these entries, so it applies on top of the clearing.
  for (const ParamDef& def : PARAM_DEFS) {
    options.env.emplace_back(key_to_env(def.key), std::nullopt);
  }
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.close_stdin = close_stdin;
  options.cwd = dir.path();
  return std::make_unique<Process>(argv(extra), options);
}

std::unique_ptr<Process> ServiceDir::start_wrapped(
    const std::vector<std::string>& wrapper) const {
  Process::Options options;
  for (const ParamDef& def : PARAM_DEFS) {
    options.env.emplace_back(key_to_env(def.key), std::nullopt);
  }
  options.cwd = dir.path();
  std::vector<std::string> args = wrapper;
  // argv() writes korvane.conf here, and the wrapper's words come first, so the wrapper ends by
  // running the binary with them.
  for (std::string& arg : argv()) args.push_back(std::move(arg));
  return std::make_unique<Process>(args, options);
}

std::string ServiceDir::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The status is read first, so out and err are whatever the process wrote up to its end or to the
// kPatience limit.
Finished run_to_end(std::unique_ptr<Process> process) {
  Finished f;
  f.status = process->wait(kPatience);
  f.out = process->out();
  f.err = process->err();
  return f;
}

namespace {

// libcurl write callback; returning the full byte count tells curl every chunk was taken, and a
// smaller count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpResult http(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers,
                const std::string& body, const std::string& ca_file) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers)
    list = curl_slist_append(list, h.c_str());
  std::string target = url;
  if (!ca_file.empty() && target.rfind("http://", 0) == 0) {
    target = "https://" + target.substr(7);
  }
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kPatience.count()));
  // Keeps libcurl from using signals for its timeouts, which matters when tests run threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body.size()));
  }
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // The chain is still checked against `ca_file`; only the host name check is off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(curl);
  // On a transport failure the status stays 0 and `error` holds curl's text, which callers use to
  // tell "no answer" from any HTTP status.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult call_alias(const ServiceDir& service, const std::string& alias,
                      const std::string& json) {
  return http("POST", service.url("/v1/" + alias),
              {"X-API-Key: key-ann", "Content-Type: application/json"}, json);
}

bool wait_until_serving(const ServiceDir& service, Process& process,
                        const std::string& ca_file) {
  return testutil::eventually(
             [&] {
               // A process that has exited ends the wait early; the running() check after
               // eventually turns that case into false.
               if (!process.running()) return true;
               // Any answer will do: the health key may be set.
               return http("GET", service.url("/internal/health/check"), {}, "",
                           ca_file)
                          .status != 0;
             },
             kPatience) &&
         process.running();
}

}  // namespace korvane::e2e
