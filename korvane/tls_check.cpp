/*
 * Checks a certificate file and a private-key file before they are used. Each file is read whole
 * into memory, then parsed from PEM through an OpenSSL memory BIO, and each problem becomes one
 * message. Both files are loaded first, so a failure of each is reported together. The expiry test
 * then runs on any certificate that loaded, and the key comparison runs only when both loaded. The
 * OpenSSL error queue is cleared before each parse and after its reason is taken, so a message
 * describes this parse and not an earlier call.
 */
#include "korvane/tls_check.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/util.h"

namespace korvane {

namespace {

// Deleters let unique_ptr release the OpenSSL objects on every return path, including the throws
// in validate_ssl.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The whole file as bytes, or the operating system's reason.
std::optional<std::string> read_bytes(const std::string& path,
                                      std::string* reason) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec. A
  // directory opens here and fails at read with "Is a directory".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errno_text(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = errno_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    // End of file. An empty file yields an empty string, which the PEM parser then rejects as a
    // load problem.
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::close(fd);
  return bytes;
}

// The reason of the oldest OpenSSL error queued, then clears the queue.
std::string openssl_reason(const char* fallback) {
  // Peeks at the oldest queued error without removing it, so the first cause is named rather than
  // a later follow-on error.
  unsigned long code = ERR_peek_error();
  std::string text = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text;
}

CertPtr load_cert(const std::string& path, std::string* reason) {
  std::optional<std::string> bytes = read_bytes(path, reason);
  if (!bytes) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  // Clearing here means openssl_reason sees only this parse's errors.
  ERR_clear_error();
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert)
    *reason = "not a PEM certificate (" +
              openssl_reason("no certificate found") + ")";
  return cert;
}

// Refuses every pass-phrase request and notes that one was made.
int refuse_pass_phrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Failing the request stops OpenSSL from falling back to its default callback, which may prompt
  // on the terminal.
  return -1;
}

KeyPtr load_key(const std::string& path, std::string* reason) {
  std::optional<std::string> bytes = read_bytes(path, reason);
  if (!bytes) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  bool asked = false;
  ERR_clear_error();
  KeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked));
  if (key) return key;
  // A request for a pass phrase means the key is encrypted. Its queued decryption errors are
  // dropped, because this message replaces them.
  if (asked) {
    ERR_clear_error();
    *reason = "the private key is encrypted and no pass phrase is given";
  } else {
    *reason = "not a PEM private key (" +
              openssl_reason("no private key found") + ")";
  }
  return nullptr;
}

std::optional<std::chrono::sys_seconds> not_after(X509* cert) {
  std::tm parts{};
  // An unreadable notAfter gives nullopt, and validate_ssl then reports no expiry.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) {
    return std::nullopt;
  }
  // timegm reads the parts as UTC, matching the UTC time that ASN1_TIME_to_tm fills in.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&parts)));
}

std::string utc_text(std::chrono::sys_seconds time) {
  std::time_t t = time.time_since_epoch().count();
  std::tm parts{};
  gmtime_r(&t, &parts);
  // The formatted text always has 23 characters, well inside the buffer.
  char buffer[64];
  size_t n =
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(buffer, n);
}

// The DER SubjectPublicKeyInfo of `key`. Throws std::runtime_error when
// OpenSSL cannot encode it.
std::string public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) {
    throw std::runtime_error("cannot encode public key: " +
                             openssl_reason("unknown error"));
  }
  std::string bytes(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

std::vector<std::string> validate_ssl(const std::string& cert_path,
                                      const std::string& key_path) {
  std::vector<std::string> errors;
  std::string reason;
  CertPtr cert = load_cert(cert_path, &reason);
  if (!cert) {
    errors.push_back("Cannot load SSL certificate " + cert_path + ": " +
                     reason);
  }
  // `reason` is shared with the certificate load, but load_key writes it on every failure before
  // it is read.
  KeyPtr key = load_key(key_path, &reason);
  if (!key) {
    errors.push_back("Cannot load SSL private key " + key_path + ": " + reason);
  }
  if (cert) {
    std::optional<std::chrono::sys_seconds> expiry = not_after(cert.get());
    // Strictly earlier than now, so a certificate expiring this very second still passes.
    // notBefore is never read.
    if (expiry && *expiry < std::chrono::system_clock::now()) {
      errors.push_back("SSL certificate " + cert_path +
                       " has expired (expiry: " + utc_text(*expiry) + ")");
    }
  }
  if (cert && key) {
    // A borrowed pointer, owned by the certificate and not freed here.
    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    if (cert_key == nullptr) {
      throw std::runtime_error("cannot read the public key of " + cert_path);
    }
    // Comparing encodings works for any key type. For example, a certificate made for another
    // P-256 key differs in its public point, so the DER bytes differ.
    if (public_key_der(cert_key) != public_key_der(key.get())) {
      errors.push_back("SSL certificate " + cert_path + " and private key " +
                       key_path + " do not match");
    }
  }
  return errors;
}

}  // namespace korvane
