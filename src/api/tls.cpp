/*
 * Builds the server's OpenSSL context from PEM files and writes a one-line summary of a
 * certificate. Both paths read each whole file into memory with read_file and hand the bytes to
 * OpenSSL through read-only memory BIOs, with a pass-phrase callback that refuses, so OpenSSL
 * never prompts. make_server_tls_context throws with the file's name on any failure. ssl_summary
 * instead swallows failures and clears OpenSSL's per-thread error queue, so no stale entry reaches
 * a later call on the same thread.
 */
#include "api/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/util.h"

namespace korvane::http {
namespace {

namespace ssl = boost::asio::ssl;

// Adapts an OpenSSL free function to unique_ptr, so each object read below is freed on every
// return and throw path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamesPtr =
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Pass-phrase callback that refuses, so OpenSSL never prompts.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// The reason of the newest OpenSSL error (the queue is emptied).
std::string openssl_reason(const char* fallback) {
  // Drains the whole queue and keeps only the last code taken; an empty queue gives the fallback.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fallback;
}

std::string read_or_throw(const std::string& path, const char* what) {
  Result<std::string> bytes = read_file(path);
  if (!bytes.ok()) {
    throw std::runtime_error(std::string("Cannot read TLS ") + what + " " +
                             path + ": " + bytes.error().message);
  }
  return std::move(bytes).value();
}

// BIO_new_mem_buf reads the bytes in place without copying them, so the string must outlive the
// BIO; both callers check for a null BIO.
BioPtr memory_bio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

void load_key(SSL_CTX* ctx, const std::string& key_file) {
  std::string bytes = read_or_throw(key_file, "key file");
  BioPtr bio = memory_bio(bytes);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                           refuse_pass_phrase, nullptr)
                 : nullptr);
  // Wipes the key's PEM text before the string is freed, whether or not parsing worked.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    throw std::runtime_error("Cannot use TLS key file " + key_file + ": " +
                             openssl_reason("not a PEM private key"));
  }
}

// Appends the DNS names and IP addresses of the alternative names; false
// when the extension is there but cannot be read.
bool append_alt_names(X509* cert, std::string& out) {
  int crit = 0;
  NamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
  // A null result with any other crit means the extension is repeated or cannot be decoded, and
  // that ends the summary.
  if (!names) return crit == -1;  // -1: no such extension
  std::string entries;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string entry;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      entry =
          "DNS:" +
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      ASN1_STRING_length(s));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      int len = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      // Only 4-byte (IPv4) and 16-byte (IPv6) addresses convert; any other length counts as
      // unreadable.
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family == 0 || inet_ntop(family, ASN1_STRING_get0_data(ip), text,
                                   sizeof text) == nullptr) {
        return false;
      }
      entry = std::string("IP:") + text;
    } else {
      // Other name kinds, such as e-mail or URI, are left out of the summary.
      continue;
    }
    entries += (entries.empty() ? "" : ", ") + entry;
  }
  // Entries go into the text only after the loop, so an unreadable address leaves no partial SAN
  // list.
  if (!entries.empty()) out += ", SAN=" + entries;
  return true;
}

// Appends the common name; false when it cannot be read.
bool append_common_name(X509* cert, std::string& out) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // A start of -1 begins the search at the first entry, so only the first common name is used.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return true;
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(
      &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (len < 0) return false;
  std::string cn(reinterpret_cast<char*>(utf8), len);
  OPENSSL_free(utf8);
  if (!cn.empty()) out += ", CN=" + cn;
  return true;
}

void append_expiry(X509* cert, std::string& out) {
  std::tm tm{};
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // ASN1_TIME_to_tm gives the date in UTC; a missing or unparsable date leaves the text as it is.
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) return;
  char date[32];
  if (std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) return;
  out += std::string(", expires ") + date;
}

}  // namespace

ssl::context make_server_tls_context(const std::string& cert_file,
                                     const std::string& key_file) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  // Set before any PEM input is parsed, so an encrypted key fails instead of prompting on the
  // terminal.
  SSL_CTX_set_default_passwd_cb(native, refuse_pass_phrase);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection keeps no record buffers: thousands may wait.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  std::string cert = read_or_throw(cert_file, "certificate file");
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) {
    throw std::runtime_error("Cannot use TLS certificate file " + cert_file +
                             ": " + ec.message());
  }
  load_key(native, key_file);
  // The pairing check runs after both loads; its OpenSSL reason is dropped, and the message names
  // both files instead.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TLS certificate file " + cert_file +
                             " and key file " + key_file + " do not match");
  }
  return ctx;
}

std::string ssl_summary(const std::string& cert_path) {
  std::string out = "SSL enabled";
  const Result<std::string> bytes = read_file(cert_path);
  if (!bytes.ok()) return out;
  BioPtr bio = memory_bio(bytes.value());
  X509Ptr cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, refuse_pass_phrase, nullptr)
          : nullptr);
  // Clears any error left by a failed or partial PEM read before returning.
  ERR_clear_error();
  if (!cert) return out;
  // && short-circuits: a failed common name skips the alternative names, and the expiry is added
  // only when both steps worked.
  if (append_common_name(cert.get(), out) &&
      append_alt_names(cert.get(), out)) {
    append_expiry(cert.get(), out);
  }
  ERR_clear_error();
  return out;
}

}  // namespace korvane::http
