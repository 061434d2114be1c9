// Start-up check of the TLS certificate and private-key files.

#ifndef KORVANE_KORVANE_TLS_CHECK_H_
#define KORVANE_KORVANE_TLS_CHECK_H_

#include <string>
#include <vector>

namespace korvane {

// Reads both files whole and answers every problem, in this order (empty:
// the pair is usable):
//   "Cannot load SSL certificate <cert_path>: <reason>"
//   "Cannot load SSL private key <key_path>: <reason>"
//   "SSL certificate <cert_path> has expired (expiry: %Y-%m-%d %H:%M:%S UTC)"
//   "SSL certificate <cert_path> and private key <key_path> do not match"
// The expiry needs a loaded certificate, the match test both; it compares
// the DER SubjectPublicKeyInfo of both keys byte for byte. A key protected
// by a pass phrase is a load problem: no pass phrase is ever asked for.
// notBefore is not examined. Logs nothing. Thread-safe.
std::vector<std::string> validate_ssl(const std::string& cert_path,
                                      const std::string& key_path);

}  // namespace korvane

#endif  // KORVANE_KORVANE_TLS_CHECK_H_
