// Helpers for the authentication tests: temporary auth directories, keys
// generated in the test, PEM forms of them and signed tokens.

#ifndef KORVANE_AUTH_AUTH_TESTUTIL_H_
#define KORVANE_AUTH_AUTH_TESTUTIL_H_

#include <map>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/pem_key.h"
#include "testing/temp_dir.h"

namespace korvane::testing {

// Keys made once per test program.
struct TestKeys {
  PkeyPtr rsa;    // RSA 2048
  PkeyPtr rsa2;   // another RSA 2048
  PkeyPtr ec;     // P-256
  PkeyPtr ec2;    // another P-256
  PkeyPtr ec384;  // P-384
  PkeyPtr ed25519;
};
const TestKeys& test_keys();

std::string public_pem(EVP_PKEY* key);       // "PUBLIC KEY" (SPKI)
std::string rsa_pkcs1_pem(EVP_PKEY* key);    // "RSA PUBLIC KEY"
std::string private_pem(EVP_PKEY* key);      // "PRIVATE KEY" (PKCS#8)
std::string certificate_pem(EVP_PKEY* key);  // self-signed "CERTIFICATE"

// One auth-file item holding `pem` as its public_key.
std::string key_item(const std::string& pem);

std::string base64url(std::string_view bytes);

// A token with the given header and payload JSON texts, signed with `key`
// by SHA-256 (RSA PKCS#1 v1.5, or ECDSA as raw r||s).
std::string signed_token(EVP_PKEY* key, const std::string& header_json,
                         const std::string& payload_json);
// The same with the header {"alg": RS256 or ES256 by key type}.
std::string signed_token(EVP_PKEY* key, const std::string& payload_json);
// A token signed by HMAC-SHA256 keyed with `secret`, with the given header
// JSON text or {"alg":"HS256","typ":"JWT"}.
std::string hs256_token(std::string_view secret, const std::string& header_json,
                        const std::string& payload_json);
std::string hs256_token(std::string_view secret,
                        const std::string& payload_json);

// A header lookup over `headers`, names compared without letter case.
HeaderLookup header_map(std::map<std::string, std::string> headers);

}  // namespace korvane::testing

#endif  // KORVANE_AUTH_AUTH_TESTUTIL_H_
