/*
 * Tests the typed reading (AliasSpec) that is taken from an alias definition. It is filled by
 * validate_alias_definition for a valid definition and read directly by read_alias_spec. The tests
 * cover the kind and the timeout as they are decided once at reading, and show that values of the
 * wrong shape read as absent instead of failing.
 */
#include "validator/alias_spec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/yaml.h"
#include "validator/definition.h"

namespace korvane {
namespace {

// Records a failure that carries the parser's message when the text does not parse, and returns an
// empty Value so that the test keeps going.
Value yaml(const std::string& text) {
  std::string error;
  std::optional<Value> parsed = parse_yaml(text, &error);
  EXPECT_TRUE(parsed.has_value()) << error;
  return parsed.value_or(Value());
}

// Environment entries keep the order of the definition (B, A, C) and values that are not text come
// out as text ("7", "true"). A file without `content` gets "". The first FileEntry field is true
// for entries that are mappings.
TEST(AliasSpec, ValidatedDefinitionsCarryTheirTypedReading) {
  Value cfg = yaml(R"(
name: tidy
type: process
mode: inline
user: nobody
timeout: 15
command: "echo {a}"
parameters: {a: {validator: '^x$'}}
environment: {B: "{a}", A: 7, C: true}
files: [{location: in.txt, content: "{a}"}, {location: empty.txt}]
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  AliasDefinition def;
  // Value() as the maximum timeout sets no upper limit, because the timeout check compares against
  // the maximum only when it is a number.
  ASSERT_TRUE(validate_alias_definition(cfg, Value(), &def).empty());
  const AliasSpec& spec = def.spec;
  EXPECT_EQ(spec.kind, AliasKind::kProcess);
  EXPECT_EQ(spec.command, "echo {a}");
  EXPECT_EQ(spec.image, "");
  EXPECT_EQ(spec.user, std::optional<std::string>("nobody"));
  EXPECT_EQ(spec.timeout, 15);
  const std::vector<EnvironmentEntry> env{
      {"B", "{a}"}, {"A", "7"}, {"C", "true"}};
  EXPECT_EQ(spec.environment, env);
  const std::vector<FileEntry> files{{true, "in.txt", "{a}"},
                                     {true, "empty.txt", ""}};
  EXPECT_EQ(spec.files, files);
}

// The type is matched case by case, and a type that is not text reads as kOther. A timeout that is
// absent, null, zero, false or text such as '30' reads as 60. true reads as 1. Integers beyond the
// range of int64 are held at its bounds.
TEST(AliasSpec, KindsAndTimeLimitsAreDecidedOnce) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* yaml;
    AliasKind kind;
    int64_t timeout;
  };
  const Case cases[] = {
      {"{type: process}", AliasKind::kProcess, 60},
      {"{type: container, image: alpine, timeout: 0}", AliasKind::kContainer,
       60},
      {"{type: Process, timeout: 9}", AliasKind::kOther, 9},
      {"{type: [process], timeout: false}", AliasKind::kOther, 60},
      {"{timeout: true}", AliasKind::kOther, 1},
      {"{timeout: ~}", AliasKind::kOther, 60},
      {"{timeout: '30'}", AliasKind::kOther, 60},
      {"{timeout: 99999999999999999999999}", AliasKind::kOther, kMax},
      {"{timeout: -99999999999999999999999}", AliasKind::kOther, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const AliasSpec spec = read_alias_spec(yaml(c.yaml));
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_EQ(spec.timeout, c.timeout);
  }
}

TEST(AliasSpec, WrongShapesReadAsAbsent) {
  // A null Value and a top-level list both read as the default AliasSpec.
  EXPECT_EQ(read_alias_spec(Value()), AliasSpec());
  EXPECT_EQ(read_alias_spec(yaml("[type, process]")), AliasSpec());
  // An empty `user` reads as absent and a null `command` as "". A list given for `environment` is
  // ignored. The non-mapping file `x` reads as {false, "", ""}, while `{}` reads as {true, "",
  // ""}.
  const AliasSpec spec = read_alias_spec(
      yaml("{user: '', command: ~, environment: [A], files: [x, {}]}"));
  EXPECT_FALSE(spec.user.has_value());
  EXPECT_EQ(spec.command, "");
  EXPECT_TRUE(spec.environment.empty());
  const std::vector<FileEntry> files{{false, "", ""}, {true, "", ""}};
  EXPECT_EQ(spec.files, files);
}

}  // namespace
}  // namespace korvane
