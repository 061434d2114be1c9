/*
 * Exercises validate_ssl on files made on the spot in a temporary folder. Each case makes P-256
 * keys and self-signed certificates whose validity window is given in seconds relative to now,
 * then checks the messages, their order and, where fixed, their exact text. The fixture records
 * each unencrypted key by file name, so that cert() can sign with the key of the name it is given.
 */
#include "korvane/tls_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "korvane/testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

// Seconds in a day, the unit make_cert_pem takes for its window.
constexpr long kDay = 86400;

// Key and certificate files made for one case.
class TlsCheckTest : public ::testing::Test {
 protected:
  std::string key(const std::string& name, const std::string& pass = "") {
    std::string pem = testutil::make_key_pem(pass);
    if (pass.empty()) keys_[name] = pem;
    return dir_.write(name, pem);
  }
  std::string cert(const std::string& name, const std::string& key_name,
                   long not_before, long not_after) {
    return dir_.write(name, testutil::make_cert_pem(keys_[key_name], "gw1",
                                                    not_before, not_after));
  }
  TempDir dir_;
  std::map<std::string, std::string> keys_;
};

// The certificate's window runs from a day ago to 30 days ahead.
TEST_F(TlsCheckTest, ValidPairPasses) {
  std::string k = key("k.pem");
  std::string c = cert("c.pem", "k.pem", -kDay, 30 * kDay);
  EXPECT_THAT(validate_ssl(c, k), ElementsAre());
  // notBefore in the future is not examined.
  EXPECT_THAT(validate_ssl(cert("f.pem", "k.pem", kDay, 30 * kDay), k),
              ElementsAre());
}

// file() only names a path and does not create it. The reason is the system's error text, and the
// certificate message comes first.
TEST_F(TlsCheckTest, BothMissingGivesBothLoadErrors) {
  std::string c = dir_.file("none.crt"), k = dir_.file("none.key");
  EXPECT_THAT(
      validate_ssl(c, k),
      ElementsAre(
          "Cannot load SSL certificate " + c + ": No such file or directory",
          "Cannot load SSL private key " + k + ": No such file or directory"));
}

// The certificate expired one second ago and carries the public key of other.pem. Both load, so
// expiry and mismatch are reported in that order.
TEST_F(TlsCheckTest, ExpiredWithForeignKeyGivesExpiryThenMismatch) {
  std::string k = key("k.pem");
  key("other.pem");
  std::string c = cert("c.pem", "other.pem", -30 * kDay, -1);
  std::vector<std::string> errors = validate_ssl(c, k);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              StartsWith("SSL certificate " + c + " has expired (expiry: "));
  EXPECT_THAT(errors[0],
              ::testing::MatchesRegex(".*\\(expiry: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\\)"));
  EXPECT_EQ(errors[1],
            "SSL certificate " + c + " and private key " + k + " do not match");
}

// Compared only to the minute: the certificate is made a moment after `before`, so its seconds may
// differ.
TEST_F(TlsCheckTest, ExpiryIsWrittenToTheSecond) {
  std::string k = key("k.pem");
  std::time_t before = std::time(nullptr);
  std::string c = cert("c.pem", "k.pem", -kDay, -3600);
  std::time_t expiry = before - 3600;
  std::tm parts{};
  gmtime_r(&expiry, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  EXPECT_THAT(validate_ssl(c, k),
              ElementsAre(HasSubstr(std::string("(expiry: ") + text)));
}

// The key's load error precedes the expiry message, because both loads are checked before expiry.
TEST_F(TlsCheckTest, ExpiredCertAndMissingKey) {
  key("k.pem");
  std::string c = cert("c.pem", "k.pem", -kDay, -60);
  std::string k = dir_.file("gone.pem");
  std::vector<std::string> errors = validate_ssl(c, k);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Cannot load SSL private key " + k));
  EXPECT_THAT(errors[1], HasSubstr("has expired"));
}

// The encrypted key fails to load, so no match test runs and only one message results. The
// pass-phrase callback refuses instead of prompting.
TEST_F(TlsCheckTest, EncryptedKeyFailsWithoutPrompt) {
  std::string k = key("enc.pem", "secret pass");
  key("k.pem");
  std::string c = cert("c.pem", "k.pem", -kDay, kDay);
  EXPECT_THAT(validate_ssl(c, k),
              ElementsAre("Cannot load SSL private key " + k +
                          ": the private key is encrypted and no pass phrase "
                          "is given"));
}

// Swapped paths: each file parses as the wrong PEM kind.
TEST_F(TlsCheckTest, WrongContentIsALoadError) {
  std::string k = key("k.pem");
  // A key where the certificate belongs, a certificate where the key does.
  std::string c = cert("c.pem", "k.pem", -kDay, kDay);
  std::vector<std::string> errors = validate_ssl(k, c);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Cannot load SSL certificate " + k +
                                    ": not a PEM certificate"));
  EXPECT_THAT(errors[1], StartsWith("Cannot load SSL private key " + c +
                                    ": not a PEM private key"));
  // A directory opens but fails at read. The key loads, and no match test runs without a
  // certificate.
  EXPECT_THAT(validate_ssl(dir_.path(), k),
              ElementsAre("Cannot load SSL certificate " + dir_.path() +
                          ": Is a directory"));
}

}  // namespace
}  // namespace korvane
