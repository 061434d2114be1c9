/*
 * Tests Auth against auth directories written into temporary directories. The cases cover API-key
 * matching, JWT verification, how a token's sub and aliases become an AuthInfo, and that readers
 * never see a mix of two loads while another thread reloads. Each case table runs through
 * expect_outcome, which ignores alias order only where a case asks it to. Keys and tokens come
 * from auth_testutil, whose keys are generated once per program.
 */
#include "auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_testutil.h"
#include "config/config.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using testing::header_map;
using ::testing::IsEmpty;
using testing::signed_token;
using Headers = std::map<std::string, std::string>;

// Alice's API key. The cases try a prefix of it, one extra character and another letter case, and
// all of them are refused.
constexpr char kAliceKey[] = "alice-key-0123456789";

// One file with two users: alice, with aliases b and c, and bob, with alias x, each holding one
// API key.
std::string users_yaml() {
  return "- username: alice\n  aliases: [b, c]\n  api_keys: [" +
         std::string(kAliceKey) +
         "]\n"
         "- username: bob\n  aliases: [x]\n  api_keys: [Bob-Key]\n";
}

// The current epoch second plus `seconds`, as text for an "exp" claim; a negative count gives an
// expired token.
std::string exp_in(int seconds) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now).count() + seconds);
}

// The outcome a case expects: none when `user_id` is empty.
struct Expected {
  std::string user_id;
  std::string type;
  std::vector<std::string> aliases;
  // When set, the received aliases are sorted before comparing, so `aliases` must be listed in
  // sorted order.
  bool any_order = false;
};

struct AuthCase {
  const char* name;
  Headers headers;
  Expected expected;
};

void expect_outcome(const std::optional<AuthInfo>& got, const Expected& want) {
  if (want.user_id.empty()) {
    // The message is built only on failure, that is, only when got holds a value, so dereferencing
    // it here is valid.
    EXPECT_FALSE(got.has_value()) << got->user_id;
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->user_id, want.user_id);
  EXPECT_EQ(got->type, want.type);
  std::vector<std::string> aliases = got->allowed_aliases;
  if (want.any_order) std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, want.aliases);
}

class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::TestKeys& k = testing::test_keys();
    dir_.write("a.yaml", users_yaml());
    // The RSA key comes first, so ES256 tokens pass an RSA key on the way.
    dir_.write("b.yaml",
               testing::key_item(testing::public_pem(k.rsa.get())) +
                   testing::key_item(testing::public_pem(k.ec.get())));
    // If either file fails to load, every test of the fixture stops here.
    ASSERT_THAT(auth_.load_auth_config(dir_.path()), IsEmpty());
  }

  std::optional<AuthInfo> authenticate(Headers headers) const {
    return auth_.authenticate_request(header_map(std::move(headers)));
  }

  Config config_;
  // Declared after config_, so config_ is already constructed when auth_ binds to it.
  Auth auth_{config_};
  testing::TempDir dir_;
};

TEST_F(AuthenticateTest, ApiKeys) {
  const Expected alice{"alice", "api_key", {"b", "c"}};
  const Expected none;
  // A well-formed token signed with rsa2, whose public key is never loaded.
  const std::string bad = signed_token(testing::test_keys().rsa2.get(), "{}");
  const std::vector<AuthCase> cases = {
      {"the right key", {{"X-API-Key", kAliceKey}}, alice},
      {"header name in another case",
       {{"x-api-key", "Bob-Key"}},
       {"bob", "api_key", {"x"}}},
      {"a prefix", {{"X-API-Key", "alice-key"}}, none},
      {"a superset", {{"X-API-Key", std::string(kAliceKey) + "0"}}, none},
      {"another case", {{"X-API-Key", "ALICE-KEY-0123456789"}}, none},
      {"the empty header", {{"X-API-Key", ""}}, none},
      {"no header at all", {}, none},
      {"bearer in lower case falls through",
       {{"Authorization", "bearer x"}, {"X-API-Key", kAliceKey}},
       alice},
      {"Bearer without its space falls through",
       {{"Authorization", "Bearerx"}, {"X-API-Key", kAliceKey}},
       alice},
      {"another scheme falls through",
       {{"Authorization", "Basic YTpi"}, {"X-API-Key", kAliceKey}},
       alice},
      {"a bad token is not rescued by a good key",
       {{"Authorization", "Bearer " + bad}, {"X-API-Key", kAliceKey}},
       none},
      {"an empty token is not rescued by a good key",
       {{"Authorization", "Bearer "}, {"X-API-Key", kAliceKey}},
       none},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(authenticate(c.headers), c.expected);
  }
}

TEST_F(AuthenticateTest, Tokens) {
  const testing::TestKeys& k = testing::test_keys();
  const std::string exp = R"("exp":)" + exp_in(600);
  auto rs = [&](const std::string& claims) {
    return Headers{{"Authorization",
                    "Bearer " + signed_token(k.rsa.get(), "{" + claims + "}")}};
  };
  auto es = [&](const std::string& claims) {
    return Headers{{"Authorization",
                    "Bearer " + signed_token(k.ec.get(), "{" + claims + "}")}};
  };
  const Expected none;
  // Alice's own aliases only, for tokens whose aliases claim is absent or not a list.
  const Expected alice_only{"alice", "jwt", {"b", "c"}, true};
  const std::string pem = testing::public_pem(k.rsa.get());
  const std::vector<AuthCase> cases = {
      {"RS256 with sub and aliases: the union",
       rs(R"("sub":"alice",)"
          R"("aliases":["a","b"])"),
       {"alice", "jwt", {"a", "b", "c"}, true}},
      {"ES256 past the RSA key", es(R"("sub":"alice",)" + exp), alice_only},
      {"no sub: the token's aliases in order",
       es(R"("aliases":["z","y","z"],)" + exp),
       {"jwt-anonymous", "jwt", {"z", "y", "z"}}},
      {"no sub, no aliases", rs(""), {"jwt-anonymous", "jwt", {}}},
      {"empty sub",
       rs(R"("sub":"","aliases":["q"])"),
       {"jwt-anonymous", "jwt", {"q"}}},
      {"null sub", rs(R"("sub":null)"), {"jwt-anonymous", "jwt", {}}},
      {"unknown sub", rs(R"("sub":"mallory","aliases":["a"])"), none},
      {"sub of another case", rs(R"("sub":"Alice")"), none},
      {"sub not a text", rs(R"("sub":42,"aliases":["a"])"), none},
      {"aliases a text",
       rs(R"("aliases":"abc")"),
       {"jwt-anonymous", "jwt", {}}},
      {"aliases a mapping, with sub", rs(R"("sub":"alice","aliases":{"a":1})"),
       alice_only},
      {"aliases with non-text entries",
       rs(R"("aliases":[1,"a",null])"),
       {"jwt-anonymous", "jwt", {"a"}}},
      {"expired", rs(R"("sub":"alice","exp":)" + exp_in(-30)), none},
      {"alg none",
       {{"Authorization", "Bearer " + testing::base64url(R"({"alg":"none"})") +
                              "." + testing::base64url("{}") + "."}},
       none},
      {"HS256 keyed with the PEM",
       {{"Authorization", "Bearer " + testing::hs256_token(pem, "{}")}},
       none},
      {"token with trailing space",
       {{"Authorization", rs("")["Authorization"] + " "}},
       none},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(authenticate(c.headers), c.expected);
  }
}

// Loading a directory without key items leaves no public keys, so every token fails while API keys
// still work.
TEST_F(AuthenticateTest, TokensNeedAPublicKey) {
  testing::TempDir users_only;
  users_only.write("a.yaml", users_yaml());
  ASSERT_THAT(auth_.load_auth_config(users_only.path()), IsEmpty());
  std::string token = signed_token(testing::test_keys().rsa.get(), "{}");
  EXPECT_FALSE(authenticate({{"Authorization", "Bearer " + token}}));
  EXPECT_TRUE(authenticate({{"X-API-Key", kAliceKey}}));
}

// One generation of the auth directory: a user, its key and a JWT key.
struct Generation {
  testing::TempDir dir;
  std::string alias;
  std::string api_key;
  std::string token;
};

// The API key is derived from the alias, so each generation's credentials are accepted only while
// that generation is loaded. The token names alice, so its aliases come from the user loaded
// alongside its key.
void fill(Generation& g, const std::string& alias, EVP_PKEY* key) {
  g.alias = alias;
  g.api_key = "key-" + alias;
  g.token = "Bearer " + signed_token(key, R"({"sub":"alice"})");
  g.dir.write("a.yaml", "- username: alice\n  aliases: [" + alias +
                            "]\n  api_keys: [" + g.api_key + "]\n" +
                            testing::key_item(testing::public_pem(key)));
}

TEST(AuthConcurrencyTest, ReadersSeeOneGenerationWhileReloading) {
  Config config;
  Auth auth(config);
  Generation gens[2];
  fill(gens[0], "a", testing::test_keys().rsa.get());
  fill(gens[1], "b", testing::test_keys().ec.get());
  testing::TempDir broken;
  // A directory the reloader expects to fail to load, which leaves the last good generation in
  // force.
  broken.write("a.yaml", "- username: alice\n");
  ASSERT_THAT(auth.load_auth_config(gens[0].dir.path()), IsEmpty());

  constexpr int kReloads = 120;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread reloader([&] {
    for (int i = 0; i < kReloads; ++i) {
      // Odd i uses the broken directory. Even i alternates between generations: i=0 gives gens[0],
      // i=2 gives gens[1] and i=4 gives gens[0] again.
      const std::string& dir =
          i % 2 ? broken.path() : gens[i / 2 % 2].dir.path();
      // Good directories must load with no problems, and the broken one must report some.
      EXPECT_EQ(auth.load_auth_config(dir).empty(), i % 2 == 0);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (const Generation& g : gens) {
          // A token or key of one generation must come with its own users.
          for (const Headers& h : {Headers{{"Authorization", g.token}},
                                   Headers{{"X-API-Key", g.api_key}}}) {
            auto info = auth.authenticate_request(header_map(h));
            if (!info) continue;
            ++accepted;
            // An accepted credential must carry only its own generation's alias; an alias from the
            // other generation would mean keys and users were mixed.
            EXPECT_THAT(info->allowed_aliases, ElementsAre(g.alias));
          }
        }
      }
    });
  }
  reloader.join();
  for (std::thread& r : readers) r.join();
  // Ensures some attempt was accepted, so the alias check above actually ran.
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace korvane
