/*
 * Checks which values load as PEM public keys, running each case through both entry points so they
 * are seen to agree, and that a parsed key equals the key it was written from.
 */
#include "auth/pem_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth_testutil.h"

namespace korvane {
namespace {

struct PemCase {
  const char* name;
  Value pem;
  bool loads;
};

TEST(PemKeyTest, AcceptsPublicKeysOnly) {
  const testing::TestKeys& keys = testing::test_keys();
  const std::string rsa = testing::public_pem(keys.rsa.get());
  // Valid markers around a body that is not a key: the block reads, but decoding fails.
  const std::string body_only =
      "-----BEGIN PUBLIC KEY-----\nAAAA\n"
      "-----END PUBLIC KEY-----\n";
  // Cutting 26 characters from the end removes the END line, so no whole block can be read.
  const std::vector<PemCase> cases = {
      {"RSA SubjectPublicKeyInfo", rsa, true},
      {"EC SubjectPublicKeyInfo", testing::public_pem(keys.ec.get()), true},
      {"RSA PKCS#1", testing::rsa_pkcs1_pem(keys.rsa.get()), true},
      {"another kind of key", testing::public_pem(keys.ed25519.get()), true},
      {"white space around", "\n \t" + rsa + "\n\n  ", true},
      {"certificate", testing::certificate_pem(keys.rsa.get()), false},
      {"RSA private key", testing::private_pem(keys.rsa.get()), false},
      {"EC private key", testing::private_pem(keys.ec.get()), false},
      {"garbage", "not a key at all", false},
      {"garbage between the markers", body_only, false},
      {"without its end line", rsa.substr(0, rsa.size() - 26), false},
      {"a character outside ASCII", rsa + "\xc3\xa9\n", false},
      {"empty text", "", false},
      {"none", Value(), false},
      {"a number", 12, false},
      {"a list", Value::list({rsa}), false},
  };
  for (const PemCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_load_pem_public_key(c.pem), c.loads);
    EXPECT_EQ(parse_pem_public_key(c.pem) != nullptr, c.loads);
  }
}

TEST(PemKeyTest, ParsedKeyIsTheSameKey) {
  EVP_PKEY* original = testing::test_keys().rsa.get();
  // The same RSA key in both accepted forms, SubjectPublicKeyInfo and PKCS#1.
  for (const std::string& pem :
       {testing::public_pem(original), testing::rsa_pkcs1_pem(original)}) {
    PkeyPtr parsed = parse_pem_public_key(pem);
    ASSERT_NE(parsed, nullptr);
    // EVP_PKEY_eq returns 1 only when the two keys match.
    EXPECT_EQ(EVP_PKEY_eq(parsed.get(), original), 1);
  }
}

}  // namespace
}  // namespace korvane
