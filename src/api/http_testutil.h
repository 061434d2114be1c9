// Test helpers for the HTTP server: a raw HTTP client over TCP or TLS that
// reads status lines byte for byte, a server running on a thread of its
// own, and self-signed TLS material made with OpenSSL.

#ifndef KORVANE_API_HTTP_TESTUTIL_H_
#define KORVANE_API_HTTP_TESTUTIL_H_

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_server.h"
#include "testing/patience.h"
#include "testing/temp_dir.h"

namespace korvane::http::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One answer as it came over the wire.
struct RawResponse {
  std::string status_line;  // without CR LF
  int status = 0;
  std::string reason;
  Fields headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// A request text: method, target, Host, the given fields, Content-Length
// (when `body` is not empty or the method is POST) and the body.
std::string request_text(std::string_view method, std::string_view target,
                         const Fields& fields = {}, std::string_view body = "");

// A blocking client on one connection; every wait ends after `timeout`.
class RawClient {
 public:
  // Connects to 127.0.0.1:port; with `ca_file` speaks TLS and verifies
  // the server against that certificate (for 127.0.0.1). Throws
  // std::runtime_error on failure.
  explicit RawClient(
      uint16_t port, const std::string& ca_file = "",
      std::chrono::milliseconds timeout = korvane::testing::kPatience);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the connection is gone.
  bool send(std::string_view bytes);
  // The next answer; nullopt when the connection ended or timed out
  // first. `head`: the answer to a HEAD request (no body).
  std::optional<RawResponse> read_response(bool head = false);
  // Sends `text` and reads its answer.
  std::optional<RawResponse> exchange(std::string_view text, bool head = false);
  // True when the server closes the connection within `wait` (bytes that
  // arrive meanwhile are dropped).
  bool closed_within(std::chrono::milliseconds wait);
  // True when some byte arrives (or the connection ends) within `wait`.
  bool readable_within(std::chrono::milliseconds wait);

 private:
  // Reads more bytes into pending_; false at the end or on time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool read_line(std::string& line, std::chrono::steady_clock::time_point d);
  bool read_bytes(size_t n, std::string& out,
                  std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// A server on 127.0.0.1 with a free port, served by run() on a thread of
// its own; the destructor shuts it down and joins.
class ServerRunner {
 public:
  explicit ServerRunner(const Application& app, ServerLimits limits = {},
                        std::optional<TlsFiles> tls = std::nullopt);
  ~ServerRunner();
  Server& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  // Stops the server and waits for run() to return.
  void stop();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// An application with the route "/echo" (GET, POST) that answers the
// method, a blank and the body.
Application echo_app();

using korvane::testing::TempDir;

struct CertOptions {
  std::string common_name = "localhost";  // empty: no common name
  // Alternative names in OpenSSL's config form: "DNS:x, IP:1.2.3.4".
  std::string alt_names = "DNS:localhost, IP:127.0.0.1";
  // Seconds from now to notAfter.
  long valid_seconds = 30L * 24 * 3600;
  // Non-empty: the key file is encrypted with this pass phrase.
  std::string key_pass_phrase;
};

// Writes a self-signed P-256 certificate and its key as PEM files named
// `<name>.crt` and `<name>.key` in `dir`; answers the two paths.
TlsFiles make_certificate(const TempDir& dir, const std::string& name,
                          const CertOptions& options = {});

}  // namespace korvane::http::testing

#endif  // KORVANE_API_HTTP_TESTUTIL_H_
