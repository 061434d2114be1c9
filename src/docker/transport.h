// HTTP/1.1 to the Docker Engine over its Unix socket or over TCP (with
// TLS when the endpoint says so), through libcurl (loaded on the first
// call: docker/curl_library.h). Connections go straight to the engine:
// proxy settings of the environment are not used for it.
// Internal to the docker module; the public surface is docker/client.h.
//
// Thread-safe: each call uses an easy handle of its own, so any number of
// threads may call perform() at once. close() may race with calls in
// flight; they end with kCancelled.

#ifndef KORVANE_DOCKER_TRANSPORT_H_
#define KORVANE_DOCKER_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/cancellation.h"
#include "docker/endpoint.h"
#include "docker/result.h"

namespace korvane::docker {

struct HttpRequest {
  const char* method = "GET";  // GET, POST or DELETE
  std::string target;          // absolute path with query, already escaped
  std::string body;            // sent with POST (may be empty)
  std::vector<std::string> headers;                  // "Name: value"
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit
  const Cancellation* cancel = nullptr;
  // When set, the body of a 2xx answer is handed over chunk by chunk
  // instead of being collected in HttpResponse::body.
  std::function<void(std::string_view)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class Transport {
 public:
  // `endpoint.host` is the form error texts name.
  Transport(Endpoint endpoint, std::chrono::milliseconds connect_timeout);

  // Makes one request. Only failures to talk HTTP are errors here
  // (kUnreachable, kTimeout, kCancelled, kOther); any HTTP status, error
  // statuses included, comes back as a response.
  Result<HttpResponse> perform(const HttpRequest& request) const;

  // Aborts calls in flight and refuses later ones.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const std::string& host() const { return endpoint_.host; }

 private:
  Result<HttpResponse> perform_unguarded(const HttpRequest& request) const;

  Endpoint endpoint_;
  std::chrono::milliseconds connect_timeout_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_TRANSPORT_H_
