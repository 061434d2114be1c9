// The engine calls of one container run that need more than one line: the
// wait on a worker under a time limit, the log fetch, and the short form of
// Docker ids.
//
// Thread-safe: no shared state; a ContainerWait belongs to one run.

#ifndef KORVANE_EXECUTOR_CONTAINER_ENGINE_H_
#define KORVANE_EXECUTOR_CONTAINER_ENGINE_H_

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "docker/client.h"
#include "executor/answer_bound.h"

namespace korvane {

// How much longer than the run's remaining time the engine's wait call
// may last: after a time-out and a kill that did not take, the run goes on
// this long at most before the container is removed by force.
inline constexpr std::chrono::seconds kWaitGrace{5};

// The part of a Docker id after its last ":", cut to 12 characters; none
// for an empty id.
std::optional<std::string> _short_id(std::string_view full_id);

// One log stream as text: UTF-8 with undecodable bytes as U+FFFD. Line
// ends stay as the container wrote them. Valid UTF-8 is taken over as it
// is, without a copy.
std::string decode_container_log(std::string bytes);

// decode_container_log() for a run's answer: the text is the value of
// `source` ("%stdOut", "%stdErr"). A text made beside bytes that are not
// valid UTF-8 (up to three times their size) counts before it is made:
// against the answer, so that binary bytes fail the run before they are
// tripled, and in the run's share (`bound`'s, when it has one), to which
// the bytes go back once freed. Throws std::length_error past the bound
// and AnswerMemory::NoRoom when the share gets no room.
std::string _container_log_text(std::string&& bytes, const std::string& source,
                                AnswerBound& bound);

// Standard output and standard error of the container as text, or
// (none, none) when the fetch fails. Never throws but std::bad_alloc.
std::pair<std::optional<std::string>, std::optional<std::string>>
_safe_container_logs(const docker::Client& client, const std::string& id);

// The engine's wait for one container, on a worker thread of its own. The
// call itself gives up after `limit` plus kWaitGrace, so that a worker
// never outlives a container the engine fails to stop by much. A limit of
// any length is kept: past what the clock or the HTTP client can count it
// means none.
class ContainerWait {
 public:
  // Starts the worker. Throws std::system_error when no thread can start.
  ContainerWait(std::shared_ptr<docker::Client> client, std::string id,
                std::chrono::duration<double> limit);
  // Joins the worker (the destructor of the future does).
  ~ContainerWait() = default;
  ContainerWait(const ContainerWait&) = delete;
  ContainerWait& operator=(const ContainerWait&) = delete;

  // Whether the wait call returned within the limit, counted from now; a
  // zero limit only asks whether it has already returned.
  bool returned_within_limit();
  // Waits for the worker and answers what the call returned.
  docker::Result<docker::WaitResult> join();

 private:
  std::chrono::duration<double> limit_;
  std::future<docker::Result<docker::WaitResult>> call_;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_CONTAINER_ENGINE_H_
