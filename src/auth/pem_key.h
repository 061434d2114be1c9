// PEM public keys for JWT verification.
//
// Accepts a SubjectPublicKeyInfo block ("PUBLIC KEY", any key type
// OpenSSL knows) or a PKCS#1 RSA block ("RSA PUBLIC KEY"). Certificates,
// private keys and anything else are refused.
//
// Thread-safe: no shared state. A parsed key may be used for verification
// by many threads at once.

#ifndef KORVANE_AUTH_PEM_KEY_H_
#define KORVANE_AUTH_PEM_KEY_H_

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "core/value.h"

namespace korvane {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Parses the first PEM block of `pem` after trimming white space at both
// ends. Null when the value is not a text, holds a character outside
// ASCII, or is not a loadable PEM public key. Never throws.
PkeyPtr parse_pem_public_key(const Value& pem);

// Whether `pem` is a loadable PEM public key (see parse_pem_public_key).
bool _load_pem_public_key(const Value& pem);

}  // namespace korvane

#endif  // KORVANE_AUTH_PEM_KEY_H_
