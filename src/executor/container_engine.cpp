#include "executor/container_engine.h"

#include <algorithm>
#include <cmath>

#include "core/unicode.h"
#include "executor/execution_result.h"
#include "executor/text_codec.h"

namespace korvane {
namespace {

// Limits beyond this (decades) count as this, so that clock arithmetic
// cannot overflow.
constexpr double kLongestLimit = 1e9;

}  // namespace

std::optional<std::string> _short_id(std::string_view full_id) {
  if (full_id.empty()) return std::nullopt;
  const size_t colon = full_id.rfind(':');
  if (colon != std::string_view::npos) full_id.remove_prefix(colon + 1);
  return std::string(full_id.substr(0, 12));
}

std::string decode_container_log(std::string_view bytes) {
  return codec::normalize_newlines(unicode::sanitize_utf8(bytes));
}

std::pair<std::optional<std::string>, std::optional<std::string>>
_safe_container_logs(const docker::Client& client, const std::string& id) {
  // Both streams in one call: each comes back apart, as with two calls.
  docker::Result<docker::Logs> logs =
      client.container_logs(id, true, true, {}, kRunMemoryLimit);
  if (!logs.ok()) return {std::nullopt, std::nullopt};
  return {decode_container_log(logs.value().out),
          decode_container_log(logs.value().err)};
}

ContainerWait::ContainerWait(std::shared_ptr<docker::Client> client,
                             std::string id,
                             std::chrono::duration<double> limit)
    : limit_(std::min(limit.count(), kLongestLimit)) {
  const auto call_limit =
      std::chrono::milliseconds(static_cast<int64_t>(std::ceil(
          (limit_.count() + std::chrono::duration<double>(kWaitGrace).count()) *
          1000.0)));
  call_ = std::async(std::launch::async, [client = std::move(client),
                                          id = std::move(id), call_limit] {
    docker::CallOptions options;
    options.timeout = call_limit;
    return client->container_wait(id, options);
  });
}

bool ContainerWait::returned_within_limit() {
  return call_.wait_for(limit_) == std::future_status::ready;
}

docker::Result<docker::WaitResult> ContainerWait::join() { return call_.get(); }

}  // namespace korvane
