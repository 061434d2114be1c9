// The HTTP front of the service: the application with its three routes
// (POST /v1/<alias_name>, POST /internal/logs/reopen, GET
// /internal/health/check) and three request hooks, the per-request state,
// the count of requests in flight, the audit record of every request, and
// the server's start and graceful shutdown.
//
// Each request runs on its server thread: the before-request hook gives it
// a fresh correlation id (handed to the logger for that thread), refuses it
// with 503 while shutting down or counts it as active; the handler runs;
// the after-request hook writes one audit record (none for a successful
// internal call); the teardown hook clears the correlation id and counts
// the request out.
//
// The running service owns one and installs it for api(). Tests may build
// their own API over the installed or their own Config, Auth and Executor.

#ifndef KORVANE_API_API_H_
#define KORVANE_API_API_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http_application.h"
#include "api/http_server.h"
#include "api/run_slots.h"
#include "auth/auth.h"
#include "core/instance_slot.h"
#include "core/mutex.h"
#include "logger/line_rate.h"

namespace korvane {

class Auth;
class Config;
class Executor;

// The application code of a request: a fixed text carried only in its
// audit record, never in an answer.
using AppCode = std::string_view;
inline constexpr AppCode CODE_SUCCESS = "success";
inline constexpr AppCode CODE_AUTH_FAILED = "auth_failed";
inline constexpr AppCode CODE_ALIAS_NOT_PERMITTED = "alias_not_permitted";
inline constexpr AppCode CODE_INVALID_REQUEST = "invalid_request";
inline constexpr AppCode CODE_ALIAS_NOT_FOUND = "alias_not_found";
inline constexpr AppCode CODE_ENDPOINT_NOT_ENABLED = "endpoint_not_enabled";
inline constexpr AppCode CODE_INVALID_PARAMETERS = "invalid_parameters";
inline constexpr AppCode CODE_EXECUTION_TIMEOUT = "execution_timeout";
inline constexpr AppCode CODE_PROCESSING_FAILED = "processing_failed";
inline constexpr AppCode CODE_EXECUTION_FAILED = "execution_failed";
inline constexpr AppCode CODE_SERVICE_UNAVAILABLE = "service_unavailable";

// A run field of the audit record: absent (nullopt, audited as none), the
// placeholder "-" (present, holding nullopt) or a value.
template <typename T>
using RunField = std::optional<std::optional<T>>;

// The per-request fields of the HTTP layer, kept in the request's context:
// set by the before-request hook and the handlers, read by the
// after-request and teardown hooks. Private to its request.
struct RequestState {
  std::string correlation_id;  // empty until the before-request hook
  std::chrono::steady_clock::time_point start_time;
  std::string user_id = "-";
  std::string alias_name = "-";
  AppCode app_code = CODE_SERVICE_UNAVAILABLE;
  bool tracked = false;  // counted as active
  RunField<int64_t> pid;
  RunField<int64_t> exit_code;
  RunField<std::string> container_id;
  RunField<std::string> image_id;
  // The caller of an alias route as judged from the header before the
  // body was read (set, possibly to nullopt, by then); the handler uses
  // it rather than authenticating again.
  std::optional<std::optional<AuthInfo>> caller;
};

// How many alias runs go on at once (see RunSlots: shared fairly by user),
// how many requests may wait for one, and for how long before they are
// answered 503 with Retry-After. Below the server's connection cap, so that
// runs and their waiters leave connections for the health check, the
// internal endpoints and other users.
struct RunLimits {
  std::size_t slots = 256;
  std::size_t waiting = 256;
  std::chrono::milliseconds patience{std::chrono::seconds(10)};
};

class API {
 public:
  // Binds config(), auth() and executor().
  API();
  // Binds the given objects, which must outlive this one. `limits` bound
  // what a client may make the server hold before its request is handled.
  API(Config& config, const Auth& auth, Executor& executor,
      http::ServerLimits limits = {}, RunLimits runs = {});
  // Destroys the server (waiting for requests still running on it).
  // Precondition: start() is not running.
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Reads ListenAddress, ListenPort and SslEnabled (and, with TLS, SslCert
  // and SslKey), logs "Listening on <host>:<port>, <TLS summary>", creates
  // the server and serves on the calling thread until graceful_shutdown()
  // stops it; then returns. Returns at once, without listening, when a
  // graceful shutdown was requested before the server was created.
  // `on_listening`, when given, runs on the calling thread once the server
  // is bound and listening, before the first connection is accepted; it
  // must not throw. Throws std::runtime_error when the server cannot be
  // created (address not bindable, unusable TLS files) or fails while
  // serving. Call once.
  void start(const std::function<void()>& on_listening = {});

  // Refuses every new request with 503 "Service is shutting down", logs
  // "Graceful shutdown: waiting for active requests...", waits up to
  // `timeout_seconds` for the counted requests to end (on time-out logs
  // "Shutdown timeout (<t>s) with <n> requests still active" and ends the
  // runs those requests have under way through the executor, then waits
  // up to five more seconds for those requests to answer), then stops the
  // server, so that start() returns. Before start() has created the
  // server nothing is stopped, and start() will
  // return at once. Thread-safe; any number of calls, also at once, each
  // doing the whole sequence.
  void graceful_shutdown(double timeout_seconds = 30);

  // Runs `task` on the thread in start(), between accepts (no connection
  // is accepted while it runs); a failure of the task is logged. Answers
  // false, dropping the task, when the server has not been created yet.
  // Tasks still queued when the server stops are dropped. Thread-safe.
  bool post(std::function<void()> task);

  // The port listened on once start() has created the server; nullopt
  // before. Thread-safe.
  std::optional<uint16_t> port() const;

  // Requests counted as in flight. Thread-safe.
  std::size_t active_count() const;
  // Waits until the server's connections have ended (see
  // http::Server::wait_connections_ended); true at once when start() has
  // not created the server. Thread-safe.
  bool wait_connections_ended(std::chrono::milliseconds timeout) const;
  // Whether graceful_shutdown() has been called. Thread-safe.
  bool is_shutting_down() const;

  // The application with the routes and hooks, to serve it on a server of
  // one's own (tests).
  const http::Application& app() const { return app_; }

  // The handlers; public for tests, registered on app() for their routes.
  http::Response execute(http::Request& request);
  http::Response internal_logs_reopen(http::Request& request);
  http::Response internal_health_check(http::Request& request);
  // Whether an alias request will be served beyond its authentication and
  // authorisation, judged from its header before its body is read;
  // remembers the caller in the request's state.
  bool alias_wants_body(http::Request& request);

  // For tests: `hook` runs on the request's thread between the alias
  // lookup of each alias request and its run. Set before serving.
  void set_before_run_hook(std::function<void()> hook) {
    before_run_hook_ = std::move(hook);
  }

 private:
  void _setup_routes();
  // The 503 of an alias request that found no run slot in time; logged
  // within busy_lines_.
  http::Response no_run_slot(const std::string& user,
                             const std::string& alias_name);
  std::optional<http::Response> _track_start(http::Request& request);
  void _emit_audit(http::Request& request, const http::Response& response);
  void _track_end(http::Request& request);
  // Waits for the count to drop to 0 until `deadline`; false when it
  // passed first.
  bool wait_all_done(std::chrono::steady_clock::time_point deadline)
      REQUIRES(count_lock_);
  // The server once start() has made it; null before.
  std::shared_ptr<http::Server> current_server() const EXCLUDES(count_lock_);

  Config& config_;  // settings, aliases; the reopen endpoint records health
  const Auth& auth_;
  Executor& executor_;
  const http::ServerLimits limits_;
  const RunLimits run_limits_;
  RunSlots run_slots_;
  // Bounds the log lines of requests refused a run slot.
  logger::LineRate busy_lines_{20, std::chrono::seconds(1)};
  http::Application app_;
  std::function<void()> before_run_hook_;  // empty in the service

  // Guards the four fields below. The shutdown flag is set and tested
  // under it together with the count, so no request is counted after a
  // shutdown has begun to wait.
  mutable Mutex count_lock_;
  CondVar all_done_;  // notified when the count drops to 0
  bool shutdown_flag_ GUARDED_BY(count_lock_) = false;
  std::size_t active_count_ GUARDED_BY(count_lock_) = 0;
  // Kept after it has stopped.
  std::shared_ptr<http::Server> server_ GUARDED_BY(count_lock_);
};

// The HTTP front of the running service, which installs the API it owns
// in api_slot(); with none installed, a standalone one over config(),
// auth() and executor(), made on first call and destroyed at exit.
API& api();
InstanceSlot<API>& api_slot();

}  // namespace korvane

#endif  // KORVANE_API_API_H_
