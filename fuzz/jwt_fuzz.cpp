// JSON Web Tokens against fixed keys made at start-up.
//
// Input: one mode byte, then either a token as sent (even mode byte), or
// (odd mode byte) the header and payload JSON texts, split at a 0xFF byte,
// which are signed with the P-256 key first, so that the claim checks after
// the signature are reached too. Without a 0xFF the header names ES256.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_testutil.h"
#include "auth/jwt.h"

namespace {

using korvane::PkeyPtr;

PkeyPtr shared(EVP_PKEY* key) {
  if (EVP_PKEY_up_ref(key) != 1) std::abort();
  return PkeyPtr(key);
}

const std::vector<PkeyPtr>& verify_keys() {
  static const std::vector<PkeyPtr> keys = [] {
    const auto& made = korvane::testing::test_keys();
    std::vector<PkeyPtr> out;
    for (EVP_PKEY* key : {made.rsa.get(), made.ec384.get(), made.ec.get(),
                          made.ed25519.get()}) {
      out.push_back(shared(key));
    }
    return out;
  }();
  return keys;
}

constexpr double kNow = 1700000000;

std::string token_of(std::string_view input, bool sign) {
  if (!sign) return std::string(input);
  EVP_PKEY* key = korvane::testing::test_keys().ec.get();
  size_t cut = input.find('\xff');
  if (cut == std::string_view::npos) {
    return korvane::testing::signed_token(key, std::string(input));
  }
  return korvane::testing::signed_token(key, std::string(input.substr(0, cut)),
                                        std::string(input.substr(cut + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  verify_keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sign = (data[0] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string token = token_of(input, sign);
  korvane::JwtResult result = korvane::verify_jwt(token, verify_keys(), kNow);
  if (result.status == korvane::JwtStatus::kValid && !result.claims.is_map()) {
    std::abort();
  }
  // The keys are new in each process, so no token as sent can carry a
  // signature they verify.
  if (!sign && result.status != korvane::JwtStatus::kInvalid) std::abort();
  return 0;
}
