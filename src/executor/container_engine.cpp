/*
 * Helpers for one container run's engine calls: ids cut to a short form, log bytes made into UTF-8
 * text, and a log fetch that swallows failures. ContainerWait runs the wait call on a std::async
 * thread with a call limit of the run's limit plus kWaitGrace; returned_within_limit waits on its
 * future until the limit counted from now, and join takes the result.
 */
#include "executor/container_engine.h"

#include <algorithm>
#include <climits>

#include "core/deadline.h"
#include "core/unicode.h"
#include "executor/execution_result.h"
#include "executor/text_codec.h"

namespace korvane {
namespace {

// The longest call limit handed to the engine client: libcurl may keep a
// transfer's limit in 32 bits of milliseconds. A longer one means none.
constexpr std::chrono::milliseconds kLongestCallLimit{INT32_MAX};

// A limit of 10 s gives a call limit of 15 s, sent as 15000 ms; a negative limit counts as zero,
// and one such as 1e300 s, at or past INT32_MAX ms, is sent as 0, meaning no limit. The comparison
// runs in double, so no huge limit overflows.
docker::CallOptions wait_call_options(std::chrono::duration<double> limit) {
  docker::CallOptions options;
  const std::chrono::duration<double> call_limit =
      std::max(limit, std::chrono::duration<double>(0)) + kWaitGrace;
  if (call_limit < kLongestCallLimit) {
    options.timeout = std::chrono::ceil<std::chrono::milliseconds>(call_limit);
  } else {
    options.timeout = std::chrono::milliseconds(0);  // no limit
  }
  return options;
}

}  // namespace

std::optional<std::string> _short_id(std::string_view full_id) {
  if (full_id.empty()) return std::nullopt;
  const size_t colon = full_id.rfind(':');
  if (colon != std::string_view::npos) full_id.remove_prefix(colon + 1);
  return std::string(full_id.substr(0, 12));
}

std::string decode_container_log(std::string bytes) {
  if (unicode::is_valid_utf8(bytes)) return bytes;
  return unicode::sanitize_utf8(bytes);
}

std::string _container_log_text(std::string&& bytes, const std::string& source,
                                AnswerBound& bound) {
  if (unicode::is_valid_utf8(bytes)) return std::move(bytes);
  // The text's size is checked against the answer and taken from the share before sanitize_utf8
  // runs, so a refusal throws before the copy of up to three times the size exists; the bytes are
  // given back only once the swap has freed them.
  const size_t made = unicode::sanitized_size(bytes);
  bound.check_text(source, made);
  AnswerMemory::Lease* memory = bound.memory();
  if (memory != nullptr) memory->take_or_refuse(made);
  std::string text = unicode::sanitize_utf8(bytes);
  const size_t freed = bytes.size();
  std::string().swap(bytes);
  if (memory != nullptr) memory->give_back(freed);
  return text;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
_safe_container_logs(const docker::Client& client, const std::string& id) {
  // Both streams in one call: each comes back apart, as with two calls.
  docker::Result<docker::Logs> logs =
      client.container_logs(id, true, true, {}, kRunMemoryLimit);
  if (!logs.ok()) return {std::nullopt, std::nullopt};
  return {decode_container_log(std::move(logs.value().out)),
          decode_container_log(std::move(logs.value().err))};
}

ContainerWait::ContainerWait(std::shared_ptr<docker::Client> client,
                             std::string id,
                             std::chrono::duration<double> limit)
    : limit_(limit) {
  call_ = std::async(std::launch::async,
                     [client = std::move(client), id = std::move(id),
                      options = wait_call_options(limit)] {
                       return client->container_wait(id, options);
                     });
}

bool ContainerWait::returned_within_limit() {
  return call_.wait_until(deadline_after(limit_)) == std::future_status::ready;
}

docker::Result<docker::WaitResult> ContainerWait::join() { return call_.get(); }

}  // namespace korvane
