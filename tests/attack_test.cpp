// Hostile requests against the running service: forged and bent
// credentials, shell metacharacters in every quoting place of a command,
// forged log lines, and the service's secrets kept from children and logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The key granted to ann, and the secrets for the logs and health endpoints. The logs secret is
// given through the settings and the health secret through the environment; neither may reach a
// child process or a log.
constexpr char kKey[] = "AnnKey-7f3a9c";
constexpr char kLogsSecret[] = "logs-secret-5b1e0d";
constexpr char kHealthSecret[] = "health-secret-9c2d44";

// The commands of the shell table, each with a quoting place of its own.
struct ShellCase {
  const char* name;
  const char* command;
  // kExact: the body equals the value. kSubst: the body equals the value without trailing
  // newlines, which $(...) strips. kHeredoc: the body is the value plus the newline the heredoc
  // adds. kFixed: {x} sits in a comment, so the body is "ok". kAny: only the marker file is
  // checked, because arithmetic on arbitrary text may fail.
  enum { kExact, kHeredoc, kSubst, kFixed, kAny } expect;
};
const ShellCase kShellCases[] = {
    {"bare", "printf '%s' {x}", ShellCase::kExact},
    {"single", "printf '%s' '{x}'", ShellCase::kExact},
    {"double", "printf '%s' \"{x}\"", ShellCase::kExact},
    {"fn_quote", "printf '%s' {shell_quote(x)}", ShellCase::kExact},
    {"fn_wrap", "printf '%s' {wrap(x)}", ShellCase::kExact},
    {"fn_escape", "printf '%s' \"{escape(x)}\"", ShellCase::kExact},
    {"backslash", "printf '%s' \\{x}", ShellCase::kExact},
    {"dq_backslash", "printf '%s' \"\\{x}\"", ShellCase::kExact},
    {"subst", "printf '%s' \"$(printf '%s' {x})\"", ShellCase::kSubst},
    {"nested", "printf '%s' \"$(printf '%s' \"$(printf '%s' {x})\")\"",
     ShellCase::kSubst},
    {"case", "printf '%s' \"$(case a in a) printf '%s' {x};; esac)\"",
     ShellCase::kSubst},
    {"heredoc", "cat <<EOF\n{x}\nEOF", ShellCase::kHeredoc},
    {"heredoc_q", "cat <<'EOF'\n{x}\nEOF", ShellCase::kHeredoc},
    {"comment", "printf '%s' ok # {x}", ShellCase::kFixed},
    {"arith", "echo $(( {x} + 1 ))", ShellCase::kAny},
};

class AttackE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    // Its public PEM goes into keys.yaml, and it signs the ES256 tokens that token() makes.
    jwt_key_ = new EcKey(make_ec_key());
    // Debug logging widens what could leak into the logs. SecretsNeverReachALog checks that the
    // debug lines are really present.
    s_->settings["LogLevel"] = "debug";
    s_->settings["AppLog"] = s_->dir.file("logs/app.log") + " debug";
    s_->settings["LogsApiKey"] = kLogsSecret;
    // The file that any injected touch command would create; ShellMetacharactersStayData checks
    // that it never appears.
    marker_ = new std::string(s_->dir.file("PWNED"));
    std::string aliases = literal_alias("echo", {"x"}, "printf '%s' {x}");
    std::string names = "echo, env, envset";
    for (const ShellCase& c : kShellCases) {
      aliases += literal_alias(c.name, {"x"}, c.command);
      names += std::string(", ") + c.name;
    }
    // env prints the whole environment. preserveStreams keeps that output, so the log search in
    // SecretsNeverReachALog covers it too.
    aliases += literal_alias("env", {"x"}, "env", "  preserveStreams: true\n");
    // Passes x through an environment variable instead of the command line.
    aliases += literal_alias("envset", {"x"}, "env",
                             "  environment:\n    EXTRA: '{x}'\n");
    s_->dir.write("aliases/a.yaml", aliases);
    s_->dir.write("auth/users.yaml", user_file("ann", "[" + names + "]", kKey));
    s_->dir.write("auth/keys.yaml", key_item(jwt_key_->public_pem));
    service_ =
        s_->start({}, {{"KORVANE_HEALTH_API_KEY", kHealthSecret}}).release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete marker_;
    delete jwt_key_;
    delete s_;
  }

  // Without auth the call uses ann's API key. Any given headers replace it entirely, so each
  // forged credential is the only one sent.
  static HttpResult call(const std::string& alias, const nlohmann::json& body,
                         const std::vector<std::string>& auth = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (auth.empty()) {
      headers.push_back(std::string("X-API-Key: ") + kKey);
    } else {
      headers.insert(headers.end(), auth.begin(), auth.end());
    }
    return http("POST", s_->url("/v1/" + alias), headers, body.dump());
  }

  static std::string token(const std::string& payload) {
    return es256_token(*jwt_key_, R"({"alg":"ES256","typ":"JWT"})", payload);
  }
  // ann's claims, expiring ten minutes from now.
  static std::string valid_payload() {
    return R"({"sub":"ann","exp":)" + std::to_string(now_seconds() + 600) + "}";
  }

  static ServiceDir* s_;
  static Process* service_;
  static EcKey* jwt_key_;
  static std::string* marker_;
};

ServiceDir* AttackE2eTest::s_ = nullptr;
Process* AttackE2eTest::service_ = nullptr;
EcKey* AttackE2eTest::jwt_key_ = nullptr;
std::string* AttackE2eTest::marker_ = nullptr;

TEST_F(AttackE2eTest, BentApiKeysAreRefused) {
  // Confirms the real key works, so each 401 below comes from the bending alone.
  ASSERT_EQ(call("echo", {{"x", "hi"}}).status, 200);
  const std::string key = kKey;
  const std::string bent[] = {
      key.substr(0, key.size() - 1),  // prefix
      key.substr(0, 6),
      key + "0",
      key + key,
      "annkey-7f3a9c",  // letter case
      "ANNKEY-7F3A9C",
      key + "=",  // padding
      key + "==",
      "0" + key,
      "AnnKey 7f3a9c",
      "QW5uS2V5LTdmM2E5Yw==",  // the key in Base64
      "*",
      "",
  };
  for (const std::string& candidate : bent) {
    SCOPED_TRACE(candidate);
    // The bent key replaces the real one, and each must be refused with 401 and an empty body.
    HttpResult r = call("echo", {{"x", "hi"}}, {"X-API-Key: " + candidate});
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, IsEmpty());
  }
  // A control character is no header text at all.
  EXPECT_EQ(call("echo", {{"x", "hi"}}, {"X-API-Key: " + key + "\x0b"}).status,
            400);
}

TEST_F(AttackE2eTest, ForgedTokensAreRefused) {
  const std::string good = token(valid_payload());
  ASSERT_EQ(
      call("echo", {{"x", "hi"}}, {"Authorization: Bearer " + good}).status,
      200);
  const std::string payload = valid_payload();
  const std::string pem = jwt_key_->public_pem;
  const EcKey foreign = make_ec_key();
  // The last dot and the signature of good. For "h.p.s" this gives ".s", so it can be glued onto a
  // different header and payload.
  const std::string parts_of_good = good.substr(good.rfind('.'));
  // Adds an aliases claim that would grant more aliases if a tampered payload were accepted.
  const std::string granting = R"({"sub":"ann","aliases":["anything"],"exp":)" +
                               std::to_string(now_seconds() + 600) + "}";
  struct Forged {
    const char* what;
    std::string token;
  };
  const Forged forged[] = {
      {"alg none", base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                       base64url(payload) + "."},
      {"alg none, signature kept", base64url(R"({"alg":"none"})") + "." +
                                       base64url(payload) + parts_of_good},
      {"alg None",
       base64url(R"({"alg":"None"})") + "." + base64url(payload) + "."},
      {"HS256 keyed with the PEM",
       hs256_token(pem, R"({"alg":"HS256","typ":"JWT"})", payload)},
      {"HS256 keyed with the PEM, no line end",
       hs256_token(pem.substr(0, pem.size() - 1), R"({"alg":"HS256"})",
                   payload)},
      {"expired", token(R"({"sub":"ann","exp":)" +
                        std::to_string(now_seconds() - 30) + "}")},
      {"not yet valid", token(R"({"sub":"ann","nbf":)" +
                              std::to_string(now_seconds() + 600) + "}")},
      {"foreign key",
       es256_token(foreign, R"({"alg":"ES256","typ":"JWT"})", payload)},
      {"tampered payload", good.substr(0, good.find('.') + 1) +
                               base64url(granting) + parts_of_good},
      {"ES384 header", es256_token(*jwt_key_, R"({"alg":"ES384"})", payload)},
      {"RS256 header on an EC key",
       es256_token(*jwt_key_, R"({"alg":"RS256"})", payload)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"padded", good + "=="},
      {"unknown user", token(R"({"sub":"mallory","exp":)" +
                             std::to_string(now_seconds() + 600) + "}")},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.what);
    // A valid API key beside the token is never read.
    HttpResult r = call("echo", {{"x", "hi"}},
                        {"Authorization: Bearer " + f.token,
                         std::string("X-API-Key: ") + kKey});
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, IsEmpty());
  }
}

TEST_F(AttackE2eTest, ShellMetacharactersStayData) {
  const std::string m = *marker_;
  // Each value tries to break out of one quoting context: command separators, substitution,
  // closing quotes, a newline, a pipe, a background command, a heredoc delimiter line, closing
  // arithmetic, closing a case, a lone backslash, and expansions and globs.
  const std::string values[] = {
      "a; touch " + m + " #",
      "$(touch " + m + ")",
      "`touch " + m + "`",
      "\"; touch " + m + " #",
      "'; touch " + m + " #",
      "a\ntouch " + m + " #",
      "a | touch " + m,
      "a & touch " + m,
      "a\nEOF\ntouch " + m + "\n",
      "1)) ; touch " + m + " ; echo $((1",
      "a) touch " + m + ";; esac; (",
      "\\",
      "${HOME} * ?",
  };
  for (const ShellCase& c : kShellCases) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(c.name) + " with " + value);
      HttpResult r = call(c.name, {{"x", value}});
      EXPECT_FALSE(std::filesystem::exists(m));
      // Removing the marker keeps one successful injection from flagging every case that follows.
      std::filesystem::remove(m);
      // For example, "a\nEOF\ntouch m\n" loses its final newline, matching what $(...) strips in
      // the kSubst cases.
      std::string trimmed = value;
      while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
      switch (c.expect) {
        case ShellCase::kExact:
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, value);
          break;
        case ShellCase::kSubst:
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, trimmed);
          break;
        case ShellCase::kHeredoc:  // a line equal to the delimiter too
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, value + "\n");
          break;
        // The status is not checked, since the value inside the comment can break the command's
        // line.
        case ShellCase::kFixed:
          EXPECT_EQ(r.body, "ok");
          break;
        case ShellCase::kAny:
          break;
      }
    }
  }
}

TEST_F(AttackE2eTest, SecretsNeverReachAChild) {
  for (const char* alias : {"env", "envset"}) {
    SCOPED_TRACE(alias);
    HttpResult r = call(alias, {{"x", "v"}});
    ASSERT_EQ(r.status, 200);
    // PATH= shows that env really ran and printed its environment, so a missing secret is a real
    // absence.
    EXPECT_THAT(r.body, HasSubstr("PATH="));
    EXPECT_THAT(r.body, Not(HasSubstr(kHealthSecret)));
    EXPECT_THAT(r.body, Not(HasSubstr(kLogsSecret)));
    EXPECT_THAT(r.body, Not(HasSubstr("KORVANE_HEALTH_API_KEY")));
  }
}

// Everything that may write a log line runs first: successful and refused
// calls, both internal endpoints with their keys, a failed run.
TEST_F(AttackE2eTest, SecretsNeverReachALog) {
  const std::string good = token(valid_payload());
  EXPECT_EQ(call("env", {{"x", "v"}}).status, 200);
  EXPECT_EQ(
      call("echo", {{"x", "v"}}, {"Authorization: Bearer " + good}).status,
      200);
  EXPECT_EQ(call("echo", {{"x", "v"}}, {"X-API-Key: nope"}).status, 401);
  EXPECT_EQ(http("GET", s_->url("/internal/health/check"),
                 {std::string("X-API-Key: ") + kHealthSecret})
                .status,
            200);
  EXPECT_EQ(http("POST", s_->url("/internal/logs/reopen"),
                 {std::string("X-API-Key: ") + kLogsSecret})
                .status,
            200);
  EXPECT_EQ(http("GET", s_->url("/internal/health/check"), {"X-API-Key: wrong"})
                .status,
            401);
  // The text after the last dot is the signature, which must appear in no log.
  const std::string signature = good.substr(good.rfind('.') + 1);
  for (const std::string& secret :
       {std::string(kLogsSecret), std::string(kHealthSecret), std::string(kKey),
        signature}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(files_holding(s_->dir.file("logs"), secret), IsEmpty());
    EXPECT_THAT(service_->err(), Not(HasSubstr(secret)));
    EXPECT_THAT(service_->out(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(s_->app_log(), HasSubstr("Executing process"));  // debug on
  // The preserved output of env is among the files searched.
  EXPECT_THAT(files_holding(s_->dir.file("logs"), "PATH="), Not(IsEmpty()));
}

TEST_F(AttackE2eTest, ParametersCannotForgeLogLines) {
  const std::string fake = "2030-01-01 00:00:00,000 ERROR [-] FORGED";
  // A value with line breaks and fake log lines is accepted. The loop below then shows it was
  // logged without a line of its own.
  EXPECT_EQ(call("echo", {{"x", "a\n" + fake + "\r\n" + fake}}).status, 200);
  // A parameter name containing a line break is refused with 400.
  EXPECT_EQ(call("echo", {{"x\n" + fake, "v"}}).status, 400);
  // An alias path with an encoded LF and CR names no alias granted to ann, so the answer is 403,
  // yet the attempt is still logged.
  EXPECT_EQ(http("POST", s_->url("/v1/echo%0A2030-01-01%20FORGED%0D"),
                 {std::string("X-API-Key: ") + kKey})
                .status,
            403);
  // A terminal escape sequence in a value must reach no log line as a raw ESC character.
  EXPECT_EQ(call("bare", {{"x", std::string("a\x1b[2J\n") + fake}}).status,
            200);
  for (const char* log : {"logs/app.log", "logs/audit.log"}) {
    SCOPED_TRACE(log);
    std::string text = testutil::read_file(s_->dir.file(log)).value_or("");
    ASSERT_THAT(text, HasSubstr("FORGED"));  // the attempts were logged
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // No line may begin with the forged timestamp, which would mean a fake log entry had started
      // its own line.
      EXPECT_FALSE(line.rfind("2030-01-01", 0) == 0) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
