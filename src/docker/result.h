// Outcome of a Docker Engine call: a value or a DockerError.
//
// The client never throws; every failure (engine unreachable, HTTP error
// status, an error inside a progress stream, time-out, cancellation) comes
// back as a DockerError whose `message` is the text to show operators (the
// engine's own "message" where it sent one).

#ifndef KORVANE_DOCKER_RESULT_H_
#define KORVANE_DOCKER_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvane::docker {

enum class ErrorKind {
  kNotFound,     // HTTP 404: no such image or container
  kConflict,     // HTTP 409: e.g. killing a container that is not running
  kUnreachable,  // no engine answers on the socket, or it hung up
  kTimeout,      // the call's own time limit ran out
  kCancelled,    // cancelled by the caller or by Client::close
  kOther,        // any other HTTP error or a failure inside a stream
};

struct DockerError {
  ErrorKind kind = ErrorKind::kOther;
  int status = 0;  // HTTP status; 0 when no answer came
  std::string message;
};

// Holds either a T or a DockerError. Check ok() before value().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}
  Result(DockerError error) : data_(std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  // Precondition: !ok().
  const DockerError& error() const {
    assert(!ok());
    return std::get<1>(data_);
  }

 private:
  std::variant<T, DockerError> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(DockerError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok().
  const DockerError& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<DockerError> error_;
};

using Status = Result<void>;

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_RESULT_H_
