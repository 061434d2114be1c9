// Request credentials through authentication, against an auth directory
// made at start-up: a user "u" with one API key, and RSA and P-256 JWT
// keys generated then, so no token from outside can carry a signature they
// verify.
//
// Input: one mode byte, then by mode % 4:
//   0  a token, sent as "Authorization: Bearer <token>";
//   1  the header and payload JSON texts, split at a 0xFF byte, signed with
//      the P-256 key first so that the claim checks are reached (without a
//      0xFF the header names ES256), sent as a bearer token;
//   2  the whole Authorization header value;
//   3  the X-API-Key header value.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/auth_testutil.h"
#include "auth/jwt.h"
#include "config/config.h"

namespace {

using korvane::PkeyPtr;
namespace kt = korvane::testing;

constexpr char kApiKey[] = "fuzz-api-key-0123456789";

korvane::Auth& loaded_auth() {
  static korvane::Config config;
  static korvane::Auth* auth = [] {
    const kt::TestKeys& keys = kt::test_keys();
    kt::TempDir dir;
    dir.write("keys.yaml", kt::key_item(kt::public_pem(keys.rsa.get())) +
                               kt::key_item(kt::public_pem(keys.ec.get())));
    dir.write("users.yaml", std::string("- username: u\n  aliases: [a, b]\n") +
                                "  api_keys: [" + kApiKey + "]\n");
    auto* made = new korvane::Auth(config);  // lives until exit
    if (!made->load_auth_config(dir.path()).empty()) std::abort();
    return made;
  }();
  return *auth;
}

std::string signed_token(std::string_view input) {
  EVP_PKEY* key = kt::test_keys().ec.get();
  size_t cut = input.find('\xff');
  if (cut == std::string_view::npos) {
    return kt::signed_token(key, std::string(input));
  }
  return kt::signed_token(key, std::string(input.substr(0, cut)),
                          std::string(input.substr(cut + 1)));
}

// The verification alone, with every key kind, for the signed tokens.
void verify_directly(const std::string& token) {
  static const std::vector<PkeyPtr> keys = [] {
    const kt::TestKeys& made = kt::test_keys();
    std::vector<PkeyPtr> out;
    for (EVP_PKEY* key : {made.rsa.get(), made.ec384.get(), made.ec.get(),
                          made.ed25519.get()}) {
      if (EVP_PKEY_up_ref(key) != 1) std::abort();
      out.emplace_back(key);
    }
    return out;
  }();
  korvane::JwtResult result = korvane::verify_jwt(token, keys, 1700000000);
  if (result.status == korvane::JwtStatus::kValid && !result.claims.is_map()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loaded_auth();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string authorization;
  std::optional<std::string> api_key;
  if (mode == 0) {
    authorization = "Bearer " + std::string(input);
  } else if (mode == 1) {
    std::string token = signed_token(input);
    verify_directly(token);
    authorization = "Bearer " + token;
  } else if (mode == 2) {
    authorization = std::string(input);
  } else {
    api_key = std::string(input);
  }
  auto headers = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == "Authorization" && mode != 3) return authorization;
    if (name == "X-API-Key" && api_key) return *api_key;
    return std::nullopt;
  };
  std::optional<korvane::AuthInfo> info =
      loaded_auth().authenticate_request(headers);
  // Only the key itself, or a token the harness signed, may pass.
  const bool may_pass = mode == 1 || (mode == 3 && input == kApiKey);
  if (info.has_value() && !may_pass) std::abort();
  if (mode == 3 && info.has_value() != (input == kApiKey)) std::abort();
  return 0;
}
