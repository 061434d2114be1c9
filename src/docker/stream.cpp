/*
 * Decodes engine bodies that arrive in pieces. ProgressReader buffers bytes up to each line feed
 * and checks every whole line for an error. LogDemultiplexer first holds eight bytes to decide
 * whether the body is framed. It then either copies everything to standard output or walks header
 * and payload across chunk boundaries, keeping its place in header_, payload_left_ and target_.
 */
#include "docker/stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvane::docker {

void ProgressReader::feed(std::string_view chunk) {
  partial_.append(chunk);
  size_t start = 0;
  // Each complete line is handed on, and the bytes after the last line feed stay in partial_ for
  // the next chunk; a "\r" before the feed stays in the line, where JSON parsing reads it as
  // whitespace.
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    line(std::string_view(partial_).substr(start, nl - start));
  }
  partial_.erase(0, start);
}

void ProgressReader::finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
}

void ProgressReader::line(std::string_view text) {
  // Once an error is kept, later lines are skipped, so the first error wins; within one line
  // "error" is checked before "errorDetail".
  if (error_) return;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return;
  auto error = json.find("error");
  if (error != json.end() && error->is_string()) {
    error_ = error->get<std::string>();
    return;
  }
  auto detail = json.find("errorDetail");
  if (detail != json.end() && detail->is_object()) {
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string()) {
      error_ = message->get<std::string>();
    }
  }
}

namespace {

constexpr size_t kHeader = 8;

bool framed(std::string_view body) {
  if (body.size() < kHeader) return false;
  unsigned char stream = static_cast<unsigned char>(body[0]);
  return stream <= 2 && body[1] == 0 && body[2] == 0 && body[3] == 0;
}

}  // namespace

Logs demultiplex_logs(std::string_view body) {
  LogDemultiplexer demultiplexer;
  demultiplexer.feed(body);
  return demultiplexer.finish();
}

void LogDemultiplexer::feed(std::string_view chunk) {
  if (!decided_) {
    const size_t wanted = kHeader - start_.size();
    start_.append(chunk.substr(0, wanted));
    chunk.remove_prefix(std::min(wanted, chunk.size()));
    if (start_.size() < kHeader) return;
    decided_ = true;
    framed_ = framed(start_);
    // The first eight bytes go back through feed now that decided_ is true, so they take the
    // chosen branch ahead of the rest of this chunk.
    std::string start = std::move(start_);
    start_.clear();
    feed(start);
  }
  if (framed_) {
    feed_frames(chunk);
  } else {
    out_.append(chunk.data(), chunk.size());
  }
}

void LogDemultiplexer::feed_frames(std::string_view chunk) {
  while (!chunk.empty()) {
    if (payload_left_ > 0) {
      const size_t take = std::min(payload_left_, chunk.size());
      target_->append(chunk.data(), take);
      payload_left_ -= take;
      chunk.remove_prefix(take);
      continue;
    }
    const size_t wanted = kHeader - header_.size();
    header_.append(chunk.substr(0, wanted));
    chunk.remove_prefix(std::min(wanted, chunk.size()));
    if (header_.size() < kHeader) return;
    const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
    // Bytes 4 to 7 give the length, most significant first: 00 00 01 02 gives 258; a zero length
    // leaves payload_left_ at 0, so the loop reads the next header.
    payload_left_ = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) |
                    (size_t{h[6]} << 8) | size_t{h[7]};
    target_ = h[0] == 2 ? &err_ : &out_;
    header_.clear();
  }
}

Logs LogDemultiplexer::finish() {
  // A body shorter than one header: not framed.
  if (!decided_) out_.append(start_.data(), start_.size());
  start_.clear();
  decided_ = true;
  Logs logs;
  logs.out = out_.join();
  logs.err = err_.join();
  return logs;
}

}  // namespace korvane::docker
