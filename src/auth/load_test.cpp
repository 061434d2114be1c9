/*
 * Tests directory loading through Auth::load_auth_config, which returns the list of messages. The
 * table test writes each set of files into a fresh temporary folder and compares the exact
 * messages and their order. The other tests cover links to files that are not regular, missing
 * paths, the order and content of installed users and keys, the files named for API keys, and what
 * a failed load keeps. A last test calls _validate directly to check the two maps it fills.
 */
#include "auth/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth/auth_testutil.h"
#include "config/config.h"
#include "core/yaml.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Files = std::vector<std::pair<std::string, std::string>>;

// A YAML public_key item holding the RSA test key's public PEM.
std::string rsa_item() {
  return testing::key_item(testing::public_pem(testing::test_keys().rsa.get()));
}

// Takes the expected parser message from parse_yaml itself, so the table does not repeat the
// parser's wording. The EXPECT_FALSE catches text that unexpectedly parses.
std::string yaml_error_of(const std::string& text) {
  const Result<Value> parsed = parse_yaml(text);
  EXPECT_FALSE(parsed.has_value());
  return parsed.ok() ? std::string() : parsed.error().message;
}

// folders are directories created inside the temporary folder, giving entries with a YAML suffix
// that cannot be read as files.
struct LoadCase {
  const char* name;
  Files files;
  std::vector<std::string> errors;
  std::vector<std::string> folders = {};
};

std::vector<LoadCase> load_cases() {
  const std::string bad_yaml = "- [unclosed\n";
  const std::string not_utf8 = "- username: \xff\xfe\n";
  const std::string alice = "- username: alice\n  aliases: [a]\n";
  // Some rows need tracing. In "sorted names" the order is ".hidden.yml", "B.yaml", "a.yaml",
  // because '.' is 0x2E, 'B' is 0x42 and 'a' is 0x61. In "several faults" the second alice in
  // a.yaml repeats k1 and then k2, carol's k2 in b.yaml was first used by that alice, and bob gets
  // both the alias and the no-key messages. In "file messages" the b.yaml item message is listed
  // before the a.yaml user message.
  return {
      {"only empty lists", {{"a.yaml", "[]\n"}, {"b.yml", "[]"}}, {}},
      {"empty and comment-only files",
       {{"a.yaml", ""}, {"b.yaml", "# nothing here\n\n"}},
       {"a.yaml: expected a YAML list at top level",
        "b.yaml: expected a YAML list at top level"}},
      {"mapping and scalar top levels",
       {{"a.yaml", "username: alice\n"}, {"b.yaml", "hello\n"}},
       {"a.yaml: expected a YAML list at top level",
        "b.yaml: expected a YAML list at top level"}},
      {"items that are not mappings",
       {{"a.yaml", "- 1\n- two\n- [3]\n"}},
       {"a.yaml: each item must be a mapping",
        "a.yaml: each item must be a mapping",
        "a.yaml: each item must be a mapping"}},
      {"item of neither kind",
       {{"a.yaml", "- name: alice\n"}},
       {"a.yaml: item is neither a user (missing 'username') nor a JWT "
        "public key (missing 'public_key')"}},
      {"sorted names, suffixes tested case-sensitively",
       {{"a.yaml", "- 1\n"},
        {"B.yaml", "- 2\n"},
        {".hidden.yml", "- 3\n"},
        {"x.YAML", bad_yaml},
        {"x.yaml.bak", bad_yaml}},
       {".hidden.yml: each item must be a mapping",
        "B.yaml: each item must be a mapping",
        "a.yaml: each item must be a mapping"}},
      {"parse error and duplicate both reported",
       {{"a.yaml", bad_yaml},
        {"b.yaml", alice + "  api_keys: [k1]\n"},
        {"c.yaml", alice + "  api_keys: [k2]\n"}},
       {"a.yaml: invalid YAML: " + yaml_error_of(bad_yaml),
        "c.yaml: duplicate username 'alice' (first defined in b.yaml)"}},
      {"text that is not UTF-8",
       {{"a.yaml", not_utf8}},
       {"a.yaml: invalid YAML: " + yaml_error_of(not_utf8)}},
      {"several faults in one item",
       {{"a.yaml", alice + "  api_keys: [k1]\n"
                           "- username: alice\n  api_keys: [k1, k2, k2]\n"
                           "- username: bob\n"},
        {"b.yaml",
         "- username: alice\n  aliases: [b]\n  api_keys: [k3]\n"
         "- username: carol\n  aliases: [c]\n  api_keys: [k2]\n"}},
       {"a.yaml: duplicate username 'alice' (first defined in a.yaml)",
        "a.yaml: API key duplicated for user 'alice' (already used by "
        "'alice' in a.yaml)",
        "a.yaml: API key duplicated for user 'alice' (already used by "
        "'alice' in a.yaml)",
        "a.yaml: user 'alice' has no allowed aliases",
        "a.yaml: user 'bob' has no allowed aliases",
        "a.yaml: user 'bob' has no api_keys and no JWT public key is "
        "configured",
        "b.yaml: duplicate username 'alice' (first defined in a.yaml)",
        "b.yaml: API key duplicated for user 'carol' (already used by "
        "'alice' in a.yaml)"}},
      {"file messages, then keys, then users",
       {{"a.yaml", "- username: u\n  api_keys: [k]\n"},
        {"b.yaml", "- 1\n- public_key: not a key\n- public_key:\n"}},
       {"b.yaml: each item must be a mapping",
        "b.yaml: invalid JWT public key format",
        "b.yaml: invalid JWT public key format",
        "a.yaml: user 'u' has no allowed aliases"}},
      {"any key item, even a bad one, allows users without keys",
       {{"a.yaml", alice}, {"b.yaml", "- public_key: 12\n"}},
       {"b.yaml: invalid JWT public key format"}},
      {"a key item with a username registers no user",
       {{"a.yaml", rsa_item() + "  username: alice\n"}, {"b.yaml", alice}},
       {}},
      {"shapes that would grant by character or never match",
       {{"a.yaml",
         "- username: 42\n  aliases: [a]\n  api_keys: [k]\n"
         "- username: bob\n  aliases: abc\n  api_keys: kkk\n"
         "- username: eve\n  aliases: [a, 7]\n  api_keys: [k9, 123]\n"}},
       {"a.yaml: username 42 is not a text",
        "a.yaml: user 'bob' has api_keys that are not a list",
        "a.yaml: user 'bob' has aliases that are not a list",
        "a.yaml: user 'eve' has an API key that is not a text",
        "a.yaml: user 'eve' has an alias name that is not a text: 7"}},
      {"a byte order mark in front, block and flow style",
       {{"a.yaml", "\xEF\xBB\xBF" + alice + "  api_keys: [k1]\n"},
        {"b.yaml",
         "\xEF\xBB\xBF[{username: bob, aliases: [b], "
         "api_keys: [k2]}]\n"}},
       {}},
      {"an entry that is a directory",
       {{"a.yaml", "[]"}},
       {"d.yaml: cannot read file: Is a directory"},
       {"d.yaml"}},
  };
}

// Each test starts from a default Config and an Auth built on it.
class AuthLoadTest : public ::testing::Test {
 protected:
  Config config_;
  Auth auth_{config_};
};

// Each row gets a new folder and a new Auth, so no earlier row can leave users loaded.
TEST_F(AuthLoadTest, MessageTable) {
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    for (const std::string& folder : c.folders) {
      // Creates a real directory named like a YAML file, to produce a read failure.
      ASSERT_EQ(mkdir((dir.path() + "/" + folder).c_str(), 0700), 0);
    }
    Auth auth(config_);
    EXPECT_EQ(auth.load_auth_config(dir.path()), c.errors);
  }
}

// An entry is read when it leads to a regular file; a link to a device
// or a FIFO is refused without being read (/dev/zero would never end).
TEST_F(AuthLoadTest, OnlyRegularFilesAreRead) {
  // A link to a regular file elsewhere is followed and loads. Links to /dev/zero and to a FIFO are
  // refused as not regular files.
  testing::TempDir dir, elsewhere;
  std::string users = elsewhere.write(
      "users.yaml", "- username: alice\n  aliases: [a]\n  api_keys: [k1]\n");
  ASSERT_EQ(symlink(users.c_str(), (dir.path() + "/a.yaml").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir.path() + "/b.yaml").c_str()), 0);
  std::string fifo = elsewhere.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (dir.path() + "/c.yml").c_str()), 0);
  EXPECT_THAT(auth_.load_auth_config(dir.path()),
              ElementsAre("b.yaml: cannot read file: not a regular file",
                          "c.yml: cannot read file: not a regular file"));
  ASSERT_EQ(unlink((dir.path() + "/b.yaml").c_str()), 0);
  ASSERT_EQ(unlink((dir.path() + "/c.yml").c_str()), 0);
  // Once both bad links are removed, the linked user file loads without messages.
  EXPECT_THAT(auth_.load_auth_config(dir.path()), IsEmpty());
}

TEST_F(AuthLoadTest, MissingDirectoryIsTheOnlyMessage) {
  testing::TempDir dir;
  dir.write("file", "- 1\n");
  // An absent path, a regular file and the empty path each give exactly one message, because
  // nothing else is tried.
  for (const std::string& path :
       {dir.path() + "/absent", dir.path() + "/file", std::string()}) {
    EXPECT_THAT(auth_.load_auth_config(path),
                ElementsAre("AuthDir does not exist: " + path));
  }
}

// "B.yaml" sorts before "b.yaml", so alice is installed before bob. Her api_keys are dropped from
// the stored map, while bob's extra "team" field is kept.
TEST_F(AuthLoadTest, InstallsUsersAndKeysInCollectionOrder) {
  testing::TempDir dir;
  const std::string pem = testing::public_pem(testing::test_keys().ec.get());
  dir.write("b.yaml", "- username: bob\n  aliases: [x]\n  team: blue\n");
  dir.write("B.yaml",
            "- username: alice\n  aliases: [a, b]\n  api_keys: [secret]\n" +
                testing::key_item(pem));
  ASSERT_THAT(auth_.load_auth_config(dir.path()), IsEmpty());

  ValueList users = auth_.users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], Value::map({{"username", "alice"},
                                  {"aliases", Value::list({"a", "b"})}}));
  EXPECT_EQ(users[1], Value::map({{"username", "bob"},
                                  {"aliases", Value::list({"x"})},
                                  {"team", "blue"}}));
  // Stored as written: the block scalar keeps its final line end.
  EXPECT_THAT(auth_.public_keys(), ElementsAre(pem));
}

// k.yaml holds only a key item and n.yaml has an empty key list, so only a.yml and z.yaml are
// named. a.yml is named once even though two of its users have keys.
TEST_F(AuthLoadTest, NamesTheFilesHoldingApiKeys) {
  testing::TempDir dir;
  dir.write("z.yaml", "- username: z\n  aliases: [a]\n  api_keys: [kz]\n");
  dir.write("k.yaml", rsa_item());
  dir.write("n.yaml", "- username: n\n  aliases: [a]\n  api_keys: []\n");
  dir.write("a.yml",
            "- username: a\n  aliases: [a]\n  api_keys: [ka]\n"
            "- username: b\n  aliases: [a]\n  api_keys: [kb]\n");
  ASSERT_THAT(auth_.load_auth_config(dir.path()), IsEmpty());
  EXPECT_THAT(auth_.api_key_files(),
              ElementsAre(dir.file("a.yml"), dir.file("z.yaml")));
  // A failed load leaves the files in force as they were.
  dir.write("b.yaml", "- 1\n");
  // The item "- 1" is not a mapping, so this load fails and the earlier list stays in force.
  EXPECT_THAT(auth_.load_auth_config(dir.path()), Not(IsEmpty()));
  EXPECT_THAT(auth_.api_key_files(),
              ElementsAre(dir.file("a.yml"), dir.file("z.yaml")));
  // Named with one "/" after the folder, however AuthDir ends.
  dir.remove("b.yaml");
  // A trailing slash on the folder gives the same file names.
  ASSERT_THAT(auth_.load_auth_config(dir.path() + "/"), IsEmpty());
  EXPECT_THAT(auth_.api_key_files(),
              ElementsAre(dir.file("a.yml"), dir.file("z.yaml")));
}

// notes.txt lacks the suffix, so the second folder loads as empty and replaces the earlier user.
TEST_F(AuthLoadTest, EmptyDirectoryInstallsEmptyLists) {
  testing::TempDir good, empty;
  good.write("a.yaml", "- username: u\n  aliases: [a]\n  api_keys: [k]\n");
  ASSERT_THAT(auth_.load_auth_config(good.path()), IsEmpty());
  ASSERT_EQ(auth_.users().size(), 1u);
  empty.write("notes.txt", "- 1\n");
  EXPECT_THAT(auth_.load_auth_config(empty.path()), IsEmpty());
  EXPECT_THAT(auth_.users(), IsEmpty());
  EXPECT_THAT(auth_.public_keys(), IsEmpty());
}

TEST_F(AuthLoadTest, FailedLoadKeepsThePreviousUsersAndKeys) {
  testing::TempDir dir;
  // A failure before any successful load leaves the user list empty.
  EXPECT_THAT(auth_.load_auth_config(dir.path() + "/nope"), Not(IsEmpty()));
  EXPECT_THAT(auth_.users(), IsEmpty());

  dir.write("a.yaml", "- username: u\n  aliases: [a]\n" + rsa_item());
  ASSERT_THAT(auth_.load_auth_config(dir.path()), IsEmpty());
  const ValueList users = auth_.users();
  const std::vector<std::string> keys = auth_.public_keys();

  dir.write("b.yaml", "- username: u\n  aliases: [b]\n");
  // The second "u" is a duplicate, so this load is refused and the users and keys from the
  // previous load stay as they were.
  EXPECT_THAT(auth_.load_auth_config(dir.path()),
              ElementsAre("b.yaml: duplicate username 'u' (first defined in "
                          "a.yaml)"));
  EXPECT_EQ(auth_.users(), users);
  EXPECT_EQ(auth_.public_keys(), keys);
}

TEST_F(AuthLoadTest, ReadsTheDirectoryNamedByAuthDir) {
  testing::TempDir dir;
  dir.write("a.yaml", "- username: u\n  aliases: [a]\n  api_keys: [k]\n");
  Config config;
  config.load(dir.path() + "/no-settings.conf", {{"AuthDir", dir.path()}});
  Auth auth(config);
  // With no argument, the folder comes from the AuthDir setting.
  EXPECT_THAT(auth.load_auth_config(), IsEmpty());
  EXPECT_EQ(auth.users().size(), 1u);
}

// On success, _validate maps each username to its file and each key digest to the file and user
// that first held it.
TEST(ValidateTest, FillsTheSourceMaps) {
  using namespace auth_internal;
  std::vector<UserEntry> users = {
      {"a.yaml", Value::map({{"username", "alice"},
                             {"aliases", Value::list({"x"})},
                             {"api_keys", Value::list({"k1"})}})}};
  UserSources user_sources;
  KeySources key_sources;
  EXPECT_THAT(_validate(users, {}, user_sources, key_sources), IsEmpty());
  EXPECT_EQ(user_sources.at("alice"), "a.yaml");
  const KeySource& holder = key_sources.at(digest_of("k1"));
  EXPECT_EQ(holder.file, "a.yaml");
  EXPECT_EQ(holder.username, "alice");
}

}  // namespace
}  // namespace korvane
