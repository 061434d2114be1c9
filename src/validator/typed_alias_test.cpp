#include "validator/typed_alias.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/yaml.h"
#include "validator/definition.h"

namespace korvane {
namespace {

Value yaml(const std::string& text) {
  const Result<Value> parsed = parse_yaml(text);
  EXPECT_TRUE(parsed.has_value())
      << (parsed.ok() ? "" : parsed.error().message);
  return parsed.value_or(Value());
}

TEST(TypedAlias, ValidatedDefinitionsCarryTheirTypedReading) {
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
  ASSERT_TRUE(validate_alias_definition(cfg, Value(), &def).empty());
  const TypedAlias& typed = def.typed;
  EXPECT_EQ(typed.kind, AliasKind::kProcess);
  EXPECT_EQ(typed.command, "echo {a}");
  EXPECT_EQ(typed.image, "");
  EXPECT_EQ(typed.user, std::optional<std::string>("nobody"));
  EXPECT_EQ(typed.timeout, 15);
  const std::vector<EnvironmentEntry> env{
      {"B", "{a}"}, {"A", "7"}, {"C", "true"}};
  EXPECT_EQ(typed.environment, env);
  const std::vector<FileEntry> files{{true, "in.txt", "{a}"},
                                     {true, "empty.txt", ""}};
  EXPECT_EQ(typed.files, files);
}

TEST(TypedAlias, KindsAndTimeLimitsAreDecidedOnce) {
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
    const TypedAlias typed = read_typed_alias(yaml(c.yaml));
    EXPECT_EQ(typed.kind, c.kind);
    EXPECT_EQ(typed.timeout, c.timeout);
  }
}

TEST(TypedAlias, WrongShapesReadAsAbsent) {
  EXPECT_EQ(read_typed_alias(Value()), TypedAlias());
  EXPECT_EQ(read_typed_alias(yaml("[type, process]")), TypedAlias());
  const TypedAlias typed = read_typed_alias(
      yaml("{user: '', command: ~, environment: [A], files: [x, {}]}"));
  EXPECT_FALSE(typed.user.has_value());
  EXPECT_EQ(typed.command, "");
  EXPECT_TRUE(typed.environment.empty());
  const std::vector<FileEntry> files{{false, "", ""}, {true, "", ""}};
  EXPECT_EQ(typed.files, files);
}

}  // namespace
}  // namespace korvane
