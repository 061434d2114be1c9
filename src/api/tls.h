// TLS for the HTTP server: the server context built from a PEM certificate
// file and a PEM key file, and the one-line certificate summary for the
// listening line.
//
// Thread-safe: the functions keep no state.

#ifndef KORVANE_API_TLS_H_
#define KORVANE_API_TLS_H_

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace korvane::http {

// A server context offering TLS 1.2 and 1.3 with OpenSSL's default cipher
// list, without compression or renegotiation. The certificate file may
// hold a chain (server certificate first). An encrypted key is refused:
// OpenSSL is never allowed to ask for a pass phrase.
// Throws std::runtime_error when a file cannot be read or used, or when
// certificate and key do not belong together; the text names the file.
boost::asio::ssl::context make_server_tls_context(const std::string& cert_file,
                                                  const std::string& key_file);

// "SSL enabled", then ", CN=<common name>" (the subject's first common
// name, when not empty), ", SAN=DNS:<name>, IP:<address>, ..." (the DNS
// names and IP addresses of the subject-alternative-name extension, in
// order, when there is at least one) and ", expires <YYYY-MM-DD>" (the
// notAfter date in UTC). A failure in any step ends the text where it
// stands; an unreadable or non-PEM file gives exactly "SSL enabled".
// Never throws (except std::bad_alloc).
std::string ssl_summary(const std::string& cert_path);

}  // namespace korvane::http

#endif  // KORVANE_API_TLS_H_
