/*
 * Provides the helpers the server tests use to speak raw HTTP over loopback. request_text builds
 * request bytes. RawClient connects over plain TCP, or over TLS checked against a CA file, and
 * parses answers out of its own pending_ buffer. ServerRunner keeps a Server running on its own
 * thread for as long as it lives. make_certificate writes a self-signed certificate and key. Every
 * RawClient read goes through fill, which appends to pending_ until a line, a byte count or the
 * deadline is reached, so bytes past one answer stay buffered for the next read.
 */
#include "api/http_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace korvane::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero because poll treats a negative timeout as waiting forever; a deadline already
// passed makes poll return at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Compares lengths first, since strncasecmp over a.size() bytes alone would accept a prefix;
// header names match regardless of case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the first matching field's value; later duplicates are never seen.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::string request_text(std::string_view method, std::string_view target,
                         const Fields& fields, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  // A POST always carries Content-Length, even "Content-Length: 0" for an empty body, so the
  // server sees a complete request; a bodiless GET gets no length field.
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

RawClient::RawClient(uint16_t port, const std::string& ca_file,
                     std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An empty ca_file means plain TCP: ctx_ and ssl_ stay null, and every read and write then goes
  // straight to the socket.
  if (ca_file.empty()) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TLS handshake failed");
  }
}

RawClient::~RawClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because a plain send may write only part of the bytes; MSG_NOSIGNAL turns writing to a
    // closed peer into an error return, so the call reports false instead of raising SIGPIPE.
    ssize_t n =
        ssl_ != nullptr
            ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
            : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::fill(Clock::time_point deadline) {
  // OpenSSL may already hold decrypted bytes it read from the socket; polling then could wait for
  // data that has already arrived, so poll runs only when nothing is pending.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  }
  char buf[16384];
  ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                              : ::recv(fd_, buf, sizeof buf, 0);
  // Zero means the peer closed and negative means an error; both end reading, and the OpenSSL
  // error queue is emptied so it does not affect later calls on this thread.
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

bool RawClient::read_line(std::string& line, Clock::time_point deadline) {
  size_t end;
  while ((end = pending_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  line = pending_.substr(0, end);
  pending_.erase(0, end + 2);
  return true;
}

bool RawClient::read_bytes(size_t n, std::string& out,
                           Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (!fill(deadline)) return false;
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawClient::read_response(bool head) {
  Clock::time_point deadline = Clock::now() + timeout_;
  RawResponse r;
  if (!read_line(r.status_line, deadline)) return std::nullopt;
  // In "HTTP/1.1 401 Unauthorized" characters 9 to 11 give 401, and the reason starts at index 13,
  // here "Unauthorized"; a line shorter than 12 characters has no full code.
  if (r.status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  r.reason = r.status_line.size() > 13 ? r.status_line.substr(13) : "";
  // Header lines are read up to the blank line, or until a read fails; leading spaces are stripped
  // from each value.
  for (std::string line; read_line(line, deadline) && !line.empty();) {
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::optional<std::string> length = r.header("Content-Length");
  // The body is read only by Content-Length, and head skips it; an interim 100 Continue carries no
  // length, so it comes back with an empty body and the connection stays ready for the next
  // answer.
  if (!head && length && !read_bytes(std::stoul(*length), r.body, deadline)) {
    return std::nullopt;
  }
  return r;
}

std::optional<RawResponse> RawClient::exchange(std::string_view text,
                                               bool head) {
  if (!send(text)) return std::nullopt;
  return read_response(head);
}

// Reads and discards until fill fails. The result is true only if that failure came before the
// deadline, meaning a close or an error; a timeout leaves 0 ms remaining and gives false.
bool RawClient::closed_within(std::chrono::milliseconds wait) {
  Clock::time_point deadline = Clock::now() + wait;
  while (fill(deadline)) pending_.clear();
  return remaining_ms(deadline) > 0;
}

bool RawClient::readable_within(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // Bytes already buffered count as readable without polling.
  return !pending_.empty() || ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

Application echo_app() {
  Application app;
  // A bodiless GET echoes "GET " with its trailing space, which the tests compare against.
  app.route("/echo", {"GET", "POST"}, [](Request& r) {
    return Response::text(200, r.method() + " " + r.body());
  });
  return app;
}

ServerRunner::ServerRunner(const Application& app, ServerLimits limits,
                           std::optional<TlsFiles> tls)
    : server_(std::make_unique<Server>("127.0.0.1", 0, app, std::move(tls),
                                       limits)),
      thread_([this] { server_->run(); }) {}

ServerRunner::~ServerRunner() { stop(); }

void ServerRunner::stop() {
  server_->shutdown();
  // The joinable check lets stop run again from the destructor after an explicit call.
  if (thread_.joinable()) thread_.join();
}

TlsFiles make_certificate(const TempDir& dir, const std::string& name,
                          const CertOptions& options) {
  // Issuer equals subject and the certificate is signed with its own key, so the certificate file
  // itself serves as the CA file for RawClient; it is valid from an hour before now.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.valid_seconds);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Korvane"),
                             -1, -1, 0);
  if (!options.common_name.empty()) {
    X509_NAME_add_entry_by_txt(
        subject, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1,
        -1, 0);
  }
  X509_set_issuer_name(cert, subject);
  if (!options.alt_names.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(
        nullptr, &v3, NID_subject_alt_name, options.alt_names.c_str());
    if (ext == nullptr) throw std::runtime_error("bad alt names");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  TlsFiles files{dir.file(name + ".crt"), dir.file(name + ".key")};
  FILE* out = std::fopen(files.cert_file.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(files.key_file.c_str(), "w");
  const std::string& pass = options.key_pass_phrase;
  // With a pass phrase the key is written encrypted with AES-256-CBC, and the tests expect a
  // server given such a key to fail creation.
  PEM_write_PrivateKey(
      out, key, pass.empty() ? nullptr : EVP_aes_256_cbc(), nullptr, 0, nullptr,
      pass.empty() ? nullptr : const_cast<char*>(pass.c_str()));
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace korvane::http::testing
