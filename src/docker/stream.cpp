#include "docker/stream.h"

#include <nlohmann/json.hpp>

namespace korvane::docker {

void ProgressReader::feed(std::string_view chunk) {
  partial_.append(chunk);
  size_t start = 0;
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
  Logs logs;
  if (!framed(body)) {
    logs.out.assign(body);
    return logs;
  }
  size_t pos = 0;
  while (pos + kHeader <= body.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(body.data() + pos);
    size_t length = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) |
                    (size_t{h[6]} << 8) | size_t{h[7]};
    pos += kHeader;
    std::string_view payload = body.substr(pos, length);
    (h[0] == 2 ? logs.err : logs.out).append(payload);
    pos += payload.size();
  }
  return logs;
}

}  // namespace korvane::docker
