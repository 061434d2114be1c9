// The TLS material check of the real binary, with material made here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::MatchesRegex;

// Seconds in a day, used to place certificate validity relative to now.
constexpr long kDay = 86400;

// One row: label names the test, and prepare sets up the files.
struct TlsCase {
  const char* label;
  // Writes the material into `s`; answers the expected standard error as a
  // regular expression, with CERT and KEY standing for the two paths.
  std::string (*prepare)(ServiceDir& s);
};

// Turns each CERT and KEY placeholder into the path of tls.crt or tls.key in s, giving the pattern
// that stderr must match in full.
std::string expected(std::string pattern, const ServiceDir& s) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = pattern.find(from)) != std::string::npos;) {
      pattern.replace(at, from.size(), to);
    }
  };
  replace("CERT", s.dir.file("tls.crt"));
  replace("KEY", s.dir.file("tls.key"));
  return pattern;
}

class TlsE2eTest : public ::testing::TestWithParam<TlsCase> {};

// Every case runs with TLS on and the same two paths; only what prepare wrote differs. The exit
// must be 1 and the whole of stderr must match.
TEST_P(TlsE2eTest, StartUpStopsWithItsErrors) {
  ServiceDir s;
  s.write_standard_files();
  std::string want = expected(GetParam().prepare(s), s);
  // Standard input closed: a pass-phrase prompt could not even be read.
  Finished f = run_to_end(
      s.start({"--ssl-enabled", "true", "--ssl-cert", s.dir.file("tls.crt"),
               "--ssl-key", s.dir.file("tls.key")},
              {}, /*close_stdin=*/true));
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, MatchesRegex(want));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsE2eTest,
    ::testing::Values(
        TlsCase{"both_missing",
                [](ServiceDir&) -> std::string {
                  // Nothing is written, so each file gets its own "No such file" error, the
                  // certificate first.
                  return "ERROR: Cannot load SSL certificate CERT: No such "
                         "file or directory\n"
                         "ERROR: Cannot load SSL private key KEY: No such "
                         "file or directory\n";
                }},
        TlsCase{"expired_with_foreign_key",
                [](ServiceDir& s) -> std::string {
                  // The certificate is made for another key, and both of its offsets are in the
                  // past. Both errors are expected: expiry first, then the mismatch.
                  std::string other = testutil::make_key_pem();
                  s.dir.write("tls.key", testutil::make_key_pem());
                  s.dir.write("tls.crt", testutil::make_cert_pem(
                                             other, "gw1", -kDay * 10, -kDay));
                  // Expiry date and time are matched by shape only, since they depend on when the
                  // test runs.
                  return "ERROR: SSL certificate CERT has expired \\(expiry: "
                         "[0-9-]{10} [0-9:]{8} UTC\\)\n"
                         "ERROR: SSL certificate CERT and private key KEY do "
                         "not match\n";
                }},
        TlsCase{"encrypted_key",
                [](ServiceDir& s) -> std::string {
                  // The certificate is current and made for key, but tls.key holds a different key
                  // protected by a pass phrase. Only the encryption error is expected, with no
                  // mismatch line, since the key cannot be loaded.
                  std::string key = testutil::make_key_pem();
                  s.dir.write("tls.crt",
                              testutil::make_cert_pem(key, "gw1", -kDay, kDay));
                  s.dir.write("tls.key", testutil::make_key_pem("pass"));
                  return "ERROR: Cannot load SSL private key KEY: the private "
                         "key is encrypted and no pass phrase is given\n";
                }}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace korvane::e2e
