// Outcome of a Docker Engine call: a value or a DockerError.
//
// The client never throws; every failure (engine unreachable, HTTP error
// status, an error inside a progress stream, time-out, cancellation) comes
// back as a DockerError whose `message` is the text to show operators (the
// engine's own "message" where it sent one).

#ifndef KORVANE_DOCKER_RESULT_H_
#define KORVANE_DOCKER_RESULT_H_

#include <string>

#include "core/result.h"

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

// Holds either a T or a DockerError: the service's one result type
// (core/result.h) with the engine's error. Check ok() before value().
template <typename T>
using Result = korvane::Result<T, DockerError>;

using Status = Result<void>;

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_RESULT_H_
