/*
 * Serves the API object. The constructor registers three hooks and three routes on the
 * application. Each request then passes through _track_start, its handler, _emit_audit and
 * _track_end on its server thread. The hooks share active_count_, shutdown_flag_ and server_ with
 * start and graceful_shutdown, all under count_lock_, so a request is either counted before a
 * shutdown begins waiting or refused with 503. graceful_shutdown sets the flag and waits on
 * all_done_ for the count to reach zero. On time-out it ends the runs still in flight through the
 * executor, then stops the server that start is running.
 */
#include "api/api.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/tls.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/util.h"
#include "core/value.h"
#include "executor/executor.h"
#include "logger/logger.h"

namespace korvane {

namespace {

using http::Request;
using http::Response;

// How long requests whose runs were ended at shutdown get to answer.
constexpr std::chrono::seconds kEndedRunsGrace{5};

// A number of seconds as an operator wrote it: 30, 0.5.
std::string seconds_text(double seconds) {
  // Whole finite values print without a decimal point, so 30.0 gives "30". The 1e15 bound keeps
  // the cast to int64_t in range. Anything else, such as 0.25, NaN or infinity, goes to
  // format_float.
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) &&
      std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<int64_t>(seconds));
  }
  return format_float(seconds);
}

// Duration runs from the start_time set in _track_start up to this call. An absent container or
// image field stays unset in the record, while one that is present but holds nullopt is written as
// "-".
logger::AuditRecord audit_record(const Request& request,
                                 const Response& response,
                                 const RequestState& state) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  logger::AuditRecord record;
  // A request with no known peer address is audited with source "-".
  record.source = request.peer_address().empty() ? "-" : request.peer_address();
  record.user = state.user_id;
  record.alias = state.alias_name;
  record.duration_ms = duration_cast<milliseconds>(
                           std::chrono::steady_clock::now() - state.start_time)
                           .count();
  record.status = response.status();
  // AppCode is a string_view over a constant, copied here into the record's own string.
  record.app_code = std::string(state.app_code);
  record.correlation_id = state.correlation_id;
  record.exit_code = state.exit_code;
  record.pid = state.pid;
  if (state.container_id)
    record.container_id = state.container_id->value_or("-");
  if (state.image_id) record.image_id = state.image_id->value_or("-");
  return record;
}

}  // namespace

// Delegates with default server and run limits.
API::API() : API(config(), auth(), executor()) {}

API::API(Config& config, const Auth& auth, Executor& executor,
         http::ServerLimits limits, RunLimits runs)
    : config_(config),
      auth_(auth),
      executor_(executor),
      limits_(limits),
      run_limits_(runs),
      run_slots_(runs.slots, runs.waiting) {
  // Routes and hooks are all registered here, so app_ is complete before start can serve it.
  _setup_routes();
}

API::~API() = default;

void API::_setup_routes() {
  // A response returned from this hook answers the request in place of its handler, which is how
  // the shutdown 503 is sent.
  app_.before_request([this](Request& r) { return _track_start(r); });
  app_.after_request([this](Request& r, Response& a) { _emit_audit(r, a); });
  app_.teardown_request([this](Request& r) { _track_end(r); });
  // A body is read only for a caller who may run the alias; the internal
  // routes never read one.
  app_.route(
      "/v1/<alias_name>", {"POST"}, [this](Request& r) { return execute(r); },
      [this](Request& r) { return alias_wants_body(r); });
  // The last argument decides whether the body is read; the internal routes never read one.
  app_.route(
      "/internal/logs/reopen", {"POST"},
      [this](Request& r) { return internal_logs_reopen(r); },
      [](Request&) { return false; });
  app_.route(
      "/internal/health/check", {"GET"},
      [this](Request& r) { return internal_health_check(r); },
      [](Request&) { return false; });
}

std::optional<Response> API::_track_start(Request& request) {
  RequestState& state = request.context<RequestState>();
  state.correlation_id = new_uuid();
  state.start_time = std::chrono::steady_clock::now();
  state.user_id = "-";
  state.alias_name = "-";
  // The default stays unless a handler overwrites it, so unrouted and refused requests are audited
  // as service_unavailable.
  state.app_code = CODE_SERVICE_UNAVAILABLE;
  // The logger keeps this id for the current thread until _track_end clears it.
  logger::set_correlation_id(state.correlation_id);
  {
    MutexLock lock(count_lock_);
    // The flag and the count are tested and changed under one lock, so graceful_shutdown cannot
    // miss a request counted after it set the flag.
    if (!shutdown_flag_) {
      ++active_count_;
      state.tracked = true;
      return std::nullopt;
    }
  }
  // Untracked, so _track_end does not decrement a count this request never raised.
  state.tracked = false;
  return Response::text(503, "Service is shutting down");
}

void API::_emit_audit(Request& request, const Response& response) {
  const RequestState& state = request.context<RequestState>();
  // An empty id means the before-request hook never ran for this request, so there is nothing to
  // audit.
  if (state.correlation_id.empty()) return;
  const std::vector<std::string>& path = request.segments();
  // Internal calls are audited only when they fail, with status 400 or above.
  if (!path.empty() && path[0] == "internal" && response.status() < 400) {
    return;
  }
  logger::write_audit(audit_record(request, response, state));
}

void API::_track_end(Request& request) {
  // Cleared before the tracked test, so refused requests also drop their id from the thread.
  logger::set_correlation_id(std::nullopt);
  if (!request.context<RequestState>().tracked) return;
  MutexLock lock(count_lock_);
  // Notifies only on reaching zero, the one value wait_all_done waits for.
  if (--active_count_ == 0) all_done_.notify_all();
}

bool API::wait_all_done(std::chrono::steady_clock::time_point deadline) {
  // The loop re-checks after each wake-up, so spurious wake-ups do not end the wait. On time-out
  // it still reports success if the count reached zero meanwhile.
  while (active_count_ != 0) {
    if (!all_done_.wait_until(count_lock_, deadline)) {
      return active_count_ == 0;
    }
  }
  return true;
}

std::shared_ptr<http::Server> API::current_server() const {
  MutexLock lock(count_lock_);
  // Returns a copy of the pointer, so the caller can use the server after the lock is released.
  return server_;
}

void API::start(const std::function<void()>& on_listening) {
  if (is_shutting_down()) return;
  std::string host = setting_text(config_.get("ListenAddress"));
  // An empty ListenAddress binds every address.
  if (host.empty()) host = "0.0.0.0";
  const Value port_value = config_.get("ListenPort");
  int port = port_value.is_int() ? static_cast<int>(port_value.as_int()) : 0;
  // A missing, non-integer or zero ListenPort falls back to 80.
  if (port == 0) port = 80;
  std::string ssl_info = "SSL disabled";
  std::optional<http::TlsFiles> tls;
  if (is_filled(config_.get("SslEnabled"))) {
    const std::string cert = setting_text(config_.get("SslCert"));
    ssl_info = http::ssl_summary(cert);
    tls = http::TlsFiles{cert, setting_text(config_.get("SslKey"))};
  }
  // Logged before the server is made, so the line appears even when creation throws.
  logger::info("Listening on " + host + ":" + std::to_string(port) + ", " +
               ssl_info);
  auto server =
      std::make_shared<http::Server>(host, port, app_, std::move(tls), limits_);
  {
    MutexLock lock(count_lock_);
    // The server is stored before the flag is read. A shutdown that set the flag earlier makes
    // start return here without serving; one that sets it later finds server_ and stops it.
    server_ = server;
    if (shutdown_flag_) return;
  }
  // The server is already bound at this point; run() has not yet accepted anything.
  if (on_listening) on_listening();
  server->run();
}

void API::graceful_shutdown(double timeout_seconds) {
  {
    MutexLock lock(count_lock_);
    // Set first, so every request arriving from now on is refused by _track_start.
    shutdown_flag_ = true;
  }
  logger::info("Graceful shutdown: waiting for active requests...");
  // Negative limits become 0, and NaN or infinity become 1e7 seconds, which keeps the duration
  // conversion from overflowing; 0.25 gives a deadline 250 ms ahead.
  const double limit = std::isfinite(timeout_seconds)
                           ? std::clamp(timeout_seconds, 0.0, 1e7)
                           : 1e7;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(limit));
  std::optional<std::size_t> still_active;
  {
    MutexLock lock(count_lock_);
    // The count is read under the same lock as the wait, so it matches the moment of the time-out.
    if (!wait_all_done(deadline)) still_active = active_count_;
  }
  if (still_active) {
    // The warning shows the limit as passed in, for example "0.25s".
    logger::warning("Shutdown timeout (" + seconds_text(timeout_seconds) +
                    "s) with " + std::to_string(*still_active) +
                    " requests still active");
    // The process exits soon after: nothing those requests started may
    // outlive it.
    executor_.end_runs_in_flight();
    // Their requests answer within moments once their runs are gone; a
    // short wait lets their clients hear back and their threads let go of
    // what they hold before the process exits.
    MutexLock lock(count_lock_);
    // The result is ignored: the server is stopped whether or not those requests answered in time.
    wait_all_done(std::chrono::steady_clock::now() + kEndedRunsGrace);
  }
  // Null when start has not created the server, in which case nothing is stopped.
  if (std::shared_ptr<http::Server> server = current_server()) {
    server->shutdown();
  }
}

bool API::post(std::function<void()> task) {
  std::shared_ptr<http::Server> server = current_server();
  if (!server) return false;
  server->post(std::move(task));
  return true;
}

std::optional<uint16_t> API::port() const {
  MutexLock lock(count_lock_);
  if (!server_) return std::nullopt;
  return server_->port();
}

bool API::wait_connections_ended(std::chrono::milliseconds timeout) const {
  std::shared_ptr<http::Server> server = current_server();
  return !server || server->wait_connections_ended(timeout);
}

std::size_t API::active_count() const {
  MutexLock lock(count_lock_);
  return active_count_;
}

bool API::is_shutting_down() const {
  MutexLock lock(count_lock_);
  return shutdown_flag_;
}

InstanceSlot<API>& api_slot() {
  // constinit makes the slot initialised at compile time, so api() may be called during any other
  // static initialisation.
  static constinit InstanceSlot<API> slot;
  return slot;
}

API& api() {
  if (API* owned = api_slot().get()) return *owned;
  // Built on first call, and only when no instance is installed.
  static API standalone;
  return standalone;
}

}  // namespace korvane
