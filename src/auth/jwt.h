// Verification of JSON Web Tokens signed with RS256 or ES256.
//
// The algorithm named in the token must be RS256 or ES256 and must match
// the key: an RSA key for RS256, a P-256 EC key for ES256. A key of another
// kind never verifies the token, so a token can never pick a weaker scheme
// (such as an HMAC keyed with the public key's text). ES256 signatures are
// the raw 64-byte r||s form.
//
// Claim checks after the signature: "iat" and "nbf" must be numbers when
// present, "nbf" must not lie in the future, "exp" must be a number when
// present and lie in the future, and a non-empty "aud" is refused since no
// audience is configured. A "crit" header is refused (no extension is
// understood).
//
// Thread-safe: no shared state; keys are only read.

#ifndef KORVANE_AUTH_JWT_H_
#define KORVANE_AUTH_JWT_H_

#include <string_view>
#include <vector>

#include "auth/pem_key.h"
#include "core/value.h"

namespace korvane {

enum class JwtStatus { kValid, kExpired, kInvalid };

struct JwtResult {
  JwtStatus status = JwtStatus::kInvalid;
  Value claims;  // the payload's members as a mapping, when valid
};

// Verifies `token` against `keys` in order; the first key whose kind
// matches the token's algorithm and whose signature verifies decides, and
// its claim checks give the status. Every malformed token, unknown
// algorithm or unverified signature is kInvalid. `now` is the current time
// in seconds since the epoch. Never throws (except std::bad_alloc).
JwtResult verify_jwt(std::string_view token, const std::vector<PkeyPtr>& keys,
                     double now);

}  // namespace korvane

#endif  // KORVANE_AUTH_JWT_H_
