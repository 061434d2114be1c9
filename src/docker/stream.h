// Decoding of the Engine's streamed bodies: the JSON progress lines of a
// pull or push, and the multiplexed log stream of a container without TTY.
//
// Pure; an object of these classes belongs to one call (not thread-safe).

#ifndef KORVANE_DOCKER_STREAM_H_
#define KORVANE_DOCKER_STREAM_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/piece_buffer.h"

namespace korvane::docker {

// Reads a progress stream chunk by chunk and keeps the first error that a
// line reports ({"error": "..."} or {"errorDetail": {"message": "..."}}).
// Lines that are not JSON are ignored.
class ProgressReader {
 public:
  void feed(std::string_view chunk);
  // Call once the body has ended: reads a last line without line feed.
  void finish();
  const std::optional<std::string>& error() const { return error_; }

 private:
  void line(std::string_view text);

  std::string partial_;
  std::optional<std::string> error_;
};

// The two streams of a container log.
struct Logs {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

// Splits a multiplexed log body (frames of an 8-byte header: stream byte
// 0-2, three zero bytes, big-endian 32-bit length; then the payload). A
// body that is not framed that way (a TTY container) is all standard
// output; a truncated last frame keeps what arrived.
Logs demultiplex_logs(std::string_view body);

// demultiplex_logs chunk by chunk, as the body arrives: each payload goes
// straight to its stream, so the body is never held whole besides them.
// The result is the same however the body is cut.
class LogDemultiplexer {
 public:
  void feed(std::string_view chunk);
  // Call once the body has ended; the streams are taken out.
  Logs finish();

 private:
  void feed_frames(std::string_view chunk);

  PieceBuffer out_;
  PieceBuffer err_;
  std::string start_;              // the first bytes, until framing is known
  bool decided_ = false;           // whether the body's framing is known
  bool framed_ = false;            // the body is framed (known once decided_)
  std::string header_;             // the part of a frame header read so far
  size_t payload_left_ = 0;        // bytes of the current payload still to come
  PieceBuffer* target_ = nullptr;  // where the current payload goes
};

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_STREAM_H_
