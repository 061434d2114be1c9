/*
 * Verifies compact JSON Web Tokens against a list of public keys. parse_token splits the text into
 * three base64url segments, reads the algorithm from the header and, for ES256, turns the raw r||s
 * signature into DER. verify then tries each key that key_fits accepts for that algorithm. Only
 * after the first signature that verifies is the payload parsed, converted to a Value tree and
 * passed to check_claims. The Token keeps a view into the caller's text, so it must not outlive
 * the call that made it.
 */
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/util.h"

namespace korvane {
namespace {

using json = nlohmann::json;

// Claims nested deeper than this are refused rather than converted.
constexpr int kMaxDepth = 64;

enum class Alg { kRs256, kEs256 };

// signing_input points into the text given to parse_token, so a Token is valid only while that
// text lives.
struct Token {
  Alg alg;
  std::string_view signing_input;  // header "." payload, as sent
  std::string signature;           // as the key type expects it
  std::string payload;             // decoded JSON text
};

// Accepts only the URL-safe alphabet with no '=' padding, so padded or '+' '/' segments are
// refused before any decoding. An empty segment passes.
bool is_base64url(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> decode_segment(std::string_view s) {
  if (!is_base64url(s)) return std::nullopt;
  return base64_decode(s);
}

// ES256 signatures arrive as r||s; EVP_DigestVerify wants DER.
std::optional<std::string> ecdsa_der(std::string_view raw) {
  // For P-256 the raw form is two 32-byte big-endian integers, r then s.
  if (raw.size() != 64) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure all three
  // are freed here. The OpenSSL free calls accept null.
  if (sig == nullptr || r == nullptr || s == nullptr ||
      ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the output buffer itself. The bytes are copied into a
  // std::string and the buffer is released with OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::optional<Alg> header_alg(const std::string& header_json) {
  // With exceptions off, malformed JSON yields a discarded value, which the is_object test
  // rejects.
  json header = json::parse(header_json, nullptr, false);
  // Any "crit" member rejects the token, whatever its value, even an empty list.
  if (!header.is_object() || header.contains("crit")) return std::nullopt;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return std::nullopt;
  const auto& name = alg->get_ref<const std::string&>();
  // The names are matched exactly and case-sensitively, so "none", "HS256" or "rs256" give
  // nullopt.
  if (name == "RS256") return Alg::kRs256;
  if (name == "ES256") return Alg::kEs256;
  return std::nullopt;
}

std::optional<Token> parse_token(std::string_view token) {
  // Exactly two dots are required. For "aa.bb.cc", first=2 and second=5, giving header "aa",
  // payload substr(3, 2)="bb", signature "cc" and signing input "aa.bb".
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = decode_segment(token.substr(0, first));
  auto payload = decode_segment(token.substr(first + 1, second - first - 1));
  auto signature = decode_segment(token.substr(second + 1));
  if (!header || !payload || !signature) return std::nullopt;
  auto alg = header_alg(*header);
  if (!alg) return std::nullopt;
  if (*alg == Alg::kEs256) {
    // From here on, Token::signature holds the DER form that EVP_DigestVerify expects, not the
    // bytes that were sent.
    signature = ecdsa_der(*signature);
    if (!signature) return std::nullopt;
  }
  // The signing input is the first two segments exactly as sent, not re-encoded, so the verified
  // bytes are the received bytes.
  return Token{*alg, token.substr(0, second), std::move(*signature),
               std::move(*payload)};
}

// RS256 needs an RSA key. ES256 needs an EC key whose group is named "prime256v1", so a P-384 key
// never gets as far as a signature check.
bool key_fits(EVP_PKEY* key, Alg alg) {
  if (alg == Alg::kRs256) return EVP_PKEY_is_a(key, "RSA") == 1;
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[80];
  size_t len = 0;
  // A group name that does not fit the 80-byte buffer makes this call fail, and the key is
  // refused.
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

bool signature_verifies(EVP_PKEY* key, const Token& token) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const auto* sig =
      reinterpret_cast<const unsigned char*>(token.signature.data());
  const auto* data =
      reinterpret_cast<const unsigned char*>(token.signing_input.data());
  // The && short-circuits, so EVP_DigestVerify runs only on a context that initialised with
  // SHA-256 and this key.
  bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr,
                                    key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, sig, token.signature.size(), data,
                             token.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // Clears the thread's OpenSSL error queue, so that a failed check against one key leaves nothing
  // behind for later OpenSSL callers.
  ERR_clear_error();
  return ok;
}

// depth is 0 for the payload object and grows by one for each nested list or object. Any level
// past kMaxDepth makes the whole conversion fail.
std::optional<Value> to_value(const json& j, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned values that fit stay int64. For example, 18446744073709551615 is larger than
      // INT64_MAX and becomes a BigInt holding its decimal digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        return Value(static_cast<int64_t>(u));
      }
      return Value(BigInt{std::to_string(u)});
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const json& item : j) {
        auto v = to_value(item, depth + 1);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case json::value_t::object: {
      ValueMap map;
      for (const auto& [key, item] : j.items()) {
        auto v = to_value(item, depth + 1);
        if (!v) return std::nullopt;
        map.set(Value(key), std::move(*v));
      }
      return Value(std::move(map));
    }
    // The remaining JSON kinds, binary and discarded, are refused.
    default:
      return std::nullopt;
  }
}

// A NumericDate claim truncated to whole seconds; nullopt when the claim
// is not a number.
std::optional<double> seconds(const Value& v) {
  // Float claims are truncated toward zero: 1000.9 becomes 1000 and -1.5 becomes -1.
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_float()) return std::trunc(v.as_float());
  if (v.is_big_int()) {
    // A BigInt counts as infinitely far in the past or future, with the sign taken from its first
    // character.
    return v.as_big_int().digits[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return std::nullopt;
}

// The checks run in a fixed order. iat is only type-checked and never compared with now. A token
// that is both not yet valid and expired gets kInvalid, because nbf is tested before exp. At
// now=1000.7, exp 1000.9 truncates to 1000 and is expired, while exp 1001 is not. nbf equal to the
// truncated now still passes.
JwtStatus check_claims(const Value& claims, double now) {
  if (const Value* iat = claims.find("iat"); iat && !seconds(*iat)) {
    return JwtStatus::kInvalid;
  }
  if (const Value* nbf = claims.find("nbf")) {
    auto at = seconds(*nbf);
    if (!at || *at > now) return JwtStatus::kInvalid;
  }
  if (const Value* exp = claims.find("exp")) {
    auto at = seconds(*exp);
    if (!at) return JwtStatus::kInvalid;
    if (*at <= now) return JwtStatus::kExpired;
  }
  if (is_filled(claims.find("aud"))) return JwtStatus::kInvalid;
  return JwtStatus::kValid;
}

// An empty result means kInvalid with empty claims. No payload is parsed until some key has
// verified the signature.
JwtResult verify(std::string_view text, const std::vector<PkeyPtr>& keys,
                 double now) {
  auto token = parse_token(text);
  if (!token) return {};
  for (const PkeyPtr& key : keys) {
    if (!key_fits(key.get(), token->alg) ||
        !signature_verifies(key.get(), *token)) {
      continue;
    }
    // The claims are the same whichever key verified them, so the first
    // verifying key decides.
    json payload = json::parse(token->payload, nullptr, false);
    // Only a JSON object is accepted as the claim set.
    if (!payload.is_object()) return {};
    auto claims = to_value(payload, 0);
    if (!claims) return {};
    JwtStatus status = check_claims(*claims, now);
    // Claims are returned only with kValid. Expired and invalid results carry an empty Value.
    if (status != JwtStatus::kValid) return {status, Value()};
    return {status, std::move(*claims)};
  }
  // Reached when no key both fits the algorithm and verifies the signature, including when keys is
  // empty.
  return {};
}

}  // namespace

JwtResult verify_jwt(std::string_view token, const std::vector<PkeyPtr>& keys,
                     double now) {
  // Any nlohmann::json exception raised during verification becomes a kInvalid result.
  try {
    return verify(token, keys, now);
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace korvane
