// The operator routes: log reopening and the health answer, each guarded
// by a key of its own from the settings.

#include <string>
#include <string_view>

#include "api/api.h"
#include "auth/sha256.h"
#include "config/config.h"
#include "config/log_reopen.h"
#include "core/util.h"
#include "core/value.h"
#include "logger/logger.h"

namespace korvane {

namespace {

using http::Request;
using http::Response;

std::string digest(std::string_view text) {
  const Sha256Digest out = sha256(text);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Whether the request's X-API-Key is `key`. Digests are compared, so the
// time taken tells nothing about the key, not even its length.
bool key_matches(const Request& request, std::string_view key) {
  const std::string_view given = request.header("X-API-Key").value_or("");
  return constant_time_equal(digest(given), digest(key));
}

std::string client_address(const Request& request) {
  return request.peer_address().empty() ? "-" : request.peer_address();
}

}  // namespace

Response API::internal_logs_reopen(Request& request) {
  RequestState& state = request.context<RequestState>();
  const std::string key = setting_text(config_.get("LogsApiKey"));
  if (key.empty()) {
    state.app_code = CODE_ENDPOINT_NOT_ENABLED;
    logger::warning(
        "/internal/logs/reopen is not enabled: LogsApiKey is not configured");
    return Response::text(404, "");
  }
  if (!key_matches(request, key)) {
    state.app_code = CODE_AUTH_FAILED;
    logger::warning("Unauthorized /internal/logs/reopen from " +
                    client_address(request));
    return Response::text(401, "");
  }
  // As at a SIGHUP: the outcome goes to the health record. A failure
  // escapes to the server's 500.
  reopen_logs_recorded(config_);
  state.app_code = CODE_SUCCESS;
  return Response::json(200, Value::map({{"status", "ok"}}));
}

Response API::internal_health_check(Request& request) {
  RequestState& state = request.context<RequestState>();
  const std::string key = setting_text(config_.get("HealthApiKey"));
  if (!key.empty() && !key_matches(request, key)) {
    state.app_code = CODE_AUTH_FAILED;
    logger::warning("Unauthorized /internal/health/check from " +
                    client_address(request));
    return Response::text(401, "");
  }
  state.app_code = CODE_SUCCESS;
  const HealthStatus status = config_.get_health_status();
  Value last_reload;
  if (status.last_successful_reload) {
    last_reload = utc_text(*status.last_successful_reload);
  }
  return Response::json(
      200, Value::map({{"last_reload", last_reload},
                       {"configuration",
                        status.is_current ? "Current" : "Degraded"}}));
}

}  // namespace korvane
