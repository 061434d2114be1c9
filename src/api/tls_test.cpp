/*
 * Tests two TLS helpers. The first is ssl_summary's one-line description of a certificate file,
 * checked against a table of subject names and an expiry date computed here. The second is
 * make_server_tls_context's refusal of missing, swapped, mismatched or pass-phrase-protected
 * material. Each test generates its certificates into its own TempDir with make_certificate, and
 * each refusal is recognised by a fragment of the runtime_error message. The encrypted-key test
 * loads the key in a forked child with its own pseudo-terminal, so any prompt is captured and a
 * hang is caught.
 */
#include "api/tls.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "api/http_testutil.h"
#include "testing/eventually.h"

namespace korvane::http {
namespace {

using testing::CertOptions;
using testing::make_certificate;
using testing::TempDir;

// Returns the current time shifted by `seconds` as a UTC YYYY-MM-DD date, the form the summary's
// expiry takes. gmtime_r keeps the date independent of the local zone, and the 16-byte buffer
// holds the ten characters and the terminator.
std::string utc_date_in(long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

struct SummaryCase {
  std::string common_name;
  std::string alt_names;
  std::string expected;  // before ", expires <date>"
};

class SslSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SslSummaryTest, DescribesTheCertificate) {
  const SummaryCase& c = GetParam();
  TempDir dir;
  CertOptions options;
  options.common_name = c.common_name;
  options.alt_names = c.alt_names;
  // This is 400 days, or 34,560,000 seconds, and the expected date adds the same count to the
  // current time.
  options.valid_seconds = 400L * 24 * 3600;
  auto files = make_certificate(dir, "c", options);
  EXPECT_EQ(ssl_summary(files.cert_file),
            c.expected + ", expires " + utc_date_in(options.valid_seconds));
}

// In the third row, email and URI alternative names produce no SAN part at all. In the fourth row,
// an empty common name drops the CN part, and the IPv6 address comes back in compressed form.
INSTANTIATE_TEST_SUITE_P(
    Table, SslSummaryTest,
    ::testing::Values(
        SummaryCase{"gw1", "DNS:gw1, IP:10.0.0.5",
                    "SSL enabled, CN=gw1, SAN=DNS:gw1, IP:10.0.0.5"},
        SummaryCase{"gw1", "", "SSL enabled, CN=gw1"},
        SummaryCase{"gw1", "email:ops@example.com, URI:https://example.com",
                    "SSL enabled, CN=gw1"},
        SummaryCase{"", "IP:2001:db8:0:0:0:0:0:1, DNS:b",
                    "SSL enabled, SAN=IP:2001:db8::1, DNS:b"}));

// Neither a missing file nor a file holding a key instead of a certificate is an error; both give
// the summary with no details.
TEST(SslSummary, UnreadableOrNonPemGivesTheBareText) {
  TempDir dir;
  EXPECT_EQ(ssl_summary(dir.file("missing.crt")), "SSL enabled");
  auto files = make_certificate(dir, "c");
  EXPECT_EQ(ssl_summary(files.key_file), "SSL enabled");
}

TEST(ServerTlsContext, RefusesUnusableMaterial) {
  TempDir dir;
  auto good = make_certificate(dir, "good");
  auto other = make_certificate(dir, "other");
  EXPECT_NO_THROW(make_server_tls_context(good.cert_file, good.key_file));
  // Each case names the text its error must contain: the missing file's name, or a phrase for a
  // key given as certificate, a certificate given as key, or a key from another pair.
  struct Case {
    std::string cert, key, fragment;
  } cases[] = {
      {dir.file("none.crt"), good.key_file, "none.crt"},
      {good.cert_file, dir.file("none.key"), "none.key"},
      {good.key_file, good.key_file, "certificate file"},
      {good.cert_file, good.cert_file, "key file"},
      {good.cert_file, other.key_file, "mismatch"},
  };
  for (const Case& c : cases) {
    try {
      make_server_tls_context(c.cert, c.key);
      // This line is reached only when no exception was thrown, which fails the case.
      ADD_FAILURE() << c.cert << " " << c.key;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos)
          << e.what();
    }
  }
}

// The encrypted key is loaded in a child that has a terminal of its own:
// had OpenSSL asked for a pass phrase, the prompt would show there and the
// child would wait for an answer.
TEST(ServerTlsContext, EncryptedKeyIsRefusedWithoutPrompt) {
  TempDir dir;
  CertOptions options;
  options.key_pass_phrase = "secret";
  auto files = make_certificate(dir, "enc", options);
  int master = -1;
  // forkpty makes a new pseudo-terminal the child's controlling terminal and standard streams, and
  // the parent reads the child's output through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDIN_FILENO);
    // Exit codes: 0 means refused with the key's name in the message, 2 means refused with another
    // message, and 1 means not refused.
    int code = 1;
    try {
      make_server_tls_context(files.cert_file, files.key_file);
    } catch (const std::runtime_error& e) {
      code = std::string(e.what()).find("enc.key") != std::string::npos ? 0 : 2;
    }
    // _exit skips the exit handlers and test teardown that the child inherited from the parent.
    _exit(code);
  }
  int status = 0;
  // Polls without blocking until the child can be reaped. If eventually gives up, the child is
  // taken to be waiting at a prompt and is killed.
  if (!korvane::testing::eventually(
          [&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child waits for a pass phrase";
  }
  std::string terminal;
  char buf[256];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) terminal.append(buf, n);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(terminal.find("pass phrase"), std::string::npos) << terminal;
}

}  // namespace
}  // namespace korvane::http
