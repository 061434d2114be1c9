/*
 * Tests verify_jwt with a table of tokens, key lists and expected statuses. Tokens are built by
 * the shared test helpers, with claim times set relative to the real clock. The keys pass through
 * their public PEM before each call, so verification sees them as they are after loading. Two
 * further tests cover conversion of the claim values and refusal of deeply nested claims.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/auth_testutil.h"

namespace korvane {
namespace {

using testing::base64url;
using testing::signed_token;

// Wall-clock seconds since the epoch, including the fraction.
double now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time offset seconds from now, truncated toward zero and written as decimal text. At
// now=1000.7, at(600) gives "1600".
std::string at(double offset) {
  return std::to_string(static_cast<long long>(now() + offset));
}

// Public halves only, parsed as the loader parses them.
std::vector<PkeyPtr> keys_of(std::vector<EVP_PKEY*> keys) {
  std::vector<PkeyPtr> out;
  for (EVP_PKEY* key : keys) {
    out.push_back(parse_pem_public_key(testing::public_pem(key)));
  }
  return out;
}

// The keys are raw pointers owned by test_keys(). keys_of converts them again for each run.
struct JwtCase {
  const char* name;
  std::string token;
  std::vector<EVP_PKEY*> keys;
  JwtStatus status;
};

std::vector<JwtCase> jwt_cases() {
  const testing::TestKeys& k = testing::test_keys();
  EVP_PKEY* rsa = k.rsa.get();
  EVP_PKEY* ec = k.ec.get();
  // exp lies 600 seconds ahead, so the good tokens stay valid for the whole run.
  const std::string claims = R"({"sub":"alice","exp":)" + at(600) + "}";
  const std::string good_rs = signed_token(rsa, claims);
  const std::string good_es = signed_token(ec, claims);
  const std::string rs_header = base64url(R"({"alg":"RS256"})");
  const std::string es_header = base64url(R"({"alg":"ES256"})");
  const std::string expired = R"({"exp":)" + at(-5) + "}";
  // rs_parts starts at the first dot, ".payload.signature", so another header can be put in front
  // of it.
  const std::string rs_parts = good_rs.substr(good_rs.find('.'));
  // A few rows need explaining. "expired, verified by no key" is kInvalid because claims are read
  // only after a signature verifies. "issued in the future" is valid because iat is only
  // type-checked. "padded Base64" fails on '='. Appending "AAAA" to the ES256 signature decodes to
  // 3 more bytes, so it is no longer 64 bytes long.
  return {
      {"RS256", good_rs, {rsa}, JwtStatus::kValid},
      {"ES256", good_es, {ec}, JwtStatus::kValid},
      {"ES256 after an RSA key", good_es, {rsa, ec}, JwtStatus::kValid},
      {"RS256 after EC keys",
       good_rs,
       {ec, k.ec2.get(), rsa},
       JwtStatus::kValid},
      {"without any claim", signed_token(rsa, "{}"), {rsa}, JwtStatus::kValid},
      {"issued in the future",
       signed_token(ec, R"({"iat":)" + at(60) + "}"),
       {ec},
       JwtStatus::kValid},
      {"not yet valid",
       signed_token(ec, R"({"nbf":)" + at(60) + "}"),
       {ec},
       JwtStatus::kInvalid},
      {"expired", signed_token(rsa, expired), {rsa, ec}, JwtStatus::kExpired},
      {"expired, verified by no key",
       signed_token(rsa, expired),
       {k.rsa2.get()},
       JwtStatus::kInvalid},
      {"exp as a text",
       signed_token(rsa, R"({"exp":"9999999999"})"),
       {rsa},
       JwtStatus::kInvalid},
      {"iat as a text",
       signed_token(rsa, R"({"iat":"1"})"),
       {rsa},
       JwtStatus::kInvalid},
      {"with an audience",
       signed_token(rsa, R"({"aud":"someone"})"),
       {rsa},
       JwtStatus::kInvalid},
      {"with a crit header",
       signed_token(rsa, R"({"alg":"RS256","crit":["x"],"x":1})", "{}"),
       {rsa},
       JwtStatus::kInvalid},
      {"signed by another key",
       good_rs,
       {k.rsa2.get(), ec},
       JwtStatus::kInvalid},
      {"no keys", good_rs, {}, JwtStatus::kInvalid},
      {"alg none",
       base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".",
       {rsa, ec},
       JwtStatus::kInvalid},
      {"HS256 keyed with the PEM",
       testing::hs256_token(testing::public_pem(rsa), claims),
       {rsa},
       JwtStatus::kInvalid},
      {"RS256 named, ES256 key only", good_rs, {ec}, JwtStatus::kInvalid},
      {"ES256 named, RSA signature",
       es_header + good_rs.substr(good_rs.find('.')),
       {rsa, ec},
       JwtStatus::kInvalid},
      {"ES256 on a P-384 key",
       signed_token(k.ec384.get(), claims),
       {k.ec384.get()},
       JwtStatus::kInvalid},
      {"payload changed after signing",
       rs_header + "." + base64url(R"({"sub":"root"})") +
           good_rs.substr(good_rs.rfind('.')),
       {rsa},
       JwtStatus::kInvalid},
      {"payload not an object",
       signed_token(rsa, "[1,2]"),
       {rsa},
       JwtStatus::kInvalid},
      {"payload not JSON",
       signed_token(rsa, "{sub:1"),
       {rsa},
       JwtStatus::kInvalid},
      {"header not JSON",
       base64url("{alg") + rs_parts,
       {rsa},
       JwtStatus::kInvalid},
      {"padded Base64", good_rs + "==", {rsa}, JwtStatus::kInvalid},
      {"ES256 signature of the wrong length",
       good_es + "AAAA",
       {ec},
       JwtStatus::kInvalid},
      {"empty", "", {rsa}, JwtStatus::kInvalid},
      {"two segments",
       good_rs.substr(0, good_rs.rfind('.')),
       {rsa},
       JwtStatus::kInvalid},
      {"four segments", good_rs + ".x", {rsa}, JwtStatus::kInvalid},
      {"dots only", "..", {rsa}, JwtStatus::kInvalid},
  };
}

// SCOPED_TRACE names the failing row. now() is read again for each row.
TEST(JwtTest, VerificationTable) {
  for (const JwtCase& c : jwt_cases()) {
    SCOPED_TRACE(c.name);
    JwtResult result = verify_jwt(c.token, keys_of(c.keys), now());
    EXPECT_EQ(result.status, c.status);
  }
}

// The value 18446744073709551615 is above INT64_MAX, so it must come back as a BigInt. The nested
// list checks that null, true and 1.5 keep their kinds.
TEST(JwtTest, AnswersTheClaims) {
  EVP_PKEY* ec = testing::test_keys().ec.get();
  std::string token = signed_token(
      ec, R"({"sub":"alice","aliases":["a","b"],"n":18446744073709551615,)"
          R"("x":{"y":[null,true,1.5]}})");
  JwtResult result = verify_jwt(token, keys_of({ec}), now());
  ASSERT_EQ(result.status, JwtStatus::kValid);
  EXPECT_EQ(
      result.claims,
      Value::map(
          {{"sub", "alice"},
           {"aliases", Value::list({"a", "b"})},
           {"n", BigInt{"18446744073709551615"}},
           {"x", Value::map({{"y", Value::list({Value(), true, 1.5})}})}}));
}

// The 200 nested arrays go far past the depth limit, so a correctly signed token is still
// kInvalid.
TEST(JwtTest, DeeplyNestedClaimsAreRefused) {
  EVP_PKEY* rsa = testing::test_keys().rsa.get();
  std::string deep =
      R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(verify_jwt(signed_token(rsa, deep), keys_of({rsa}), now()).status,
            JwtStatus::kInvalid);
}

}  // namespace
}  // namespace korvane
