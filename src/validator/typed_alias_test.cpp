/*
 * Checks the typed reading of alias definitions from YAML fixtures, both through
 * validate_alias_definition, which fills AliasDefinition::typed, and through read_typed_alias
 * directly. The cases cover process and container fields, output section forms, kinds and time
 * limits, and the refresh policy and image display. They also cover wrong shapes that read as
 * absent, and a grid of keys with wrongly shaped values that must not throw.
 */
#include "validator/typed_alias.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/yaml.h"
#include "jobnest/rules.h"
#include "validator/definition.h"

namespace korvane {
namespace {

// On a parse failure this records a non-fatal failure with the parser's message and returns none,
// so the test goes on with a definition that reads as empty.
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
  // Validation must give no messages and leave its typed reading in def.
  ASSERT_TRUE(validate_alias_definition(cfg, Value(), &def).empty());
  const TypedAlias& typed = def.typed;
  EXPECT_EQ(typed.kind, AliasKind::kProcess);
  EXPECT_EQ(typed.command, "echo {a}");
  EXPECT_EQ(typed.image, "");
  EXPECT_EQ(typed.user, std::optional<std::string>("nobody"));
  EXPECT_EQ(typed.timeout, 15);
  // The environment keeps the mapping's order B, A, C rather than sorting, and renders 7 and true
  // as text.
  const std::vector<EnvironmentEntry> env{
      {"B", "{a}"}, {"A", "7"}, {"C", "true"}};
  EXPECT_EQ(typed.environment, env);
  // A file without content reads with empty content.
  const std::vector<FileEntry> files{{true, "in.txt", "{a}"},
                                     {true, "empty.txt", ""}};
  EXPECT_EQ(typed.files, files);
}

TEST(TypedAlias, ContainerVolumesOutputsAndStreamsAreTyped) {
  Value cfg = yaml(R"(
name: boxed
type: container
mode: inline
image: alpine
volumes:
  - {location: /in.txt, content: "{a}"}
  - {source: /srv/data, location: /data, mode: ro}
  - {source: out/, location: /out/, mode: rw, preserve: Flatten,
     preservePrefix: run}
  - {source: keep.txt, location: /keep.txt, preserve: none}
parameters: {a: {}}
preserveStreams: true
output:
  multiple_values:
    - {parameter_name: o, source: '%stdOut'}
    - {parameter_name: 1, source: out/}
)");
  AliasDefinition def;
  ASSERT_TRUE(validate_alias_definition(cfg, Value(), &def).empty());
  const TypedAlias& typed = def.typed;
  // Fields in order: is_map, source, location, mode, content, preserve, preserve prefix. The first
  // volume has no source key and reads nullopt, "Flatten" normalizes to "flatten", and preserve:
  // none leaves preserve absent.
  const std::vector<AliasVolume> volumes{
      {true, std::nullopt, "/in.txt", "", "{a}", std::nullopt, std::nullopt},
      {true, "/srv/data", "/data", "ro", "", std::nullopt, std::nullopt},
      {true, "out/", "/out/", "rw", "", "flatten", "run"},
      {true, "keep.txt", "/keep.txt", "", "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(typed.volumes, volumes);
  EXPECT_EQ(typed.output.form, OutputSection::Form::kMultiple);
  // parameter_name 1 reads as the text "1".
  const std::vector<OutputMember> members{{"o", "%stdOut"}, {"1", "out/"}};
  EXPECT_EQ(typed.output.members, members);
  EXPECT_EQ(typed.output.sources(),
            (std::vector<std::string>{"%stdOut", "out/"}));
  // preserveStreams: true expands to one copy per stream, stderr first.
  const std::vector<StreamCopy> streams{{"stderr", "stderr.log", false},
                                        {"stdout", "stdout.log", false}};
  EXPECT_EQ(typed.preserve_streams, streams);
  // The first volume has no source, which the rules take as asking an automatic directory.
  EXPECT_TRUE(needs_auto_dir(typed));
  EXPECT_TRUE(needs_run_dir(typed));
}

TEST(TypedAlias, OutputSectionsAsTheAnswerTakesThem) {
  struct Case {
    const char* yaml;
    OutputSection::Form form;
    std::string source;
    std::string content_type;
  };
  // No output key gives the standard-output form, and numbers as source or content type fall back
  // to "" and text/plain. With both keys the single form wins, and a multiple_values that is no
  // list still gives the multiple form.
  const Case cases[] = {
      {"{}", OutputSection::Form::kStandardOutput, "", "text/plain"},
      {"{output: {single_value: {source: r.txt, content-type: text/csv}}}",
       OutputSection::Form::kSingle, "r.txt", "text/csv"},
      {"{output: {single_value: {source: 5, content-type: 5}}}",
       OutputSection::Form::kSingle, "", "text/plain"},
      {"{output: {multiple_values: [], single_value: {source: '%stdErr'}}}",
       OutputSection::Form::kSingle, "%stdErr", "text/plain"},
      {"{output: {multiple_values: x}}", OutputSection::Form::kMultiple, "",
       "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const OutputSection output = read_typed_alias(yaml(c.yaml)).output;
    EXPECT_EQ(output.form, c.form);
    EXPECT_EQ(output.single.source, c.source);
    EXPECT_EQ(output.content_type, c.content_type);
    // No row yields members, since its list is empty or no list at all.
    EXPECT_TRUE(output.members.empty());
  }
}

TEST(TypedAlias, KindsAndTimeLimitsAreDecidedOnce) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* yaml;
    AliasKind kind;
    int64_t timeout;
  };
  // Timeout 0, false, none and the text '30' all keep the default 60, and true gives 1. Integers
  // past 64 bits clamp to the int64 limit of their sign, and kinds match only the exact lowercase
  // texts.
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

// The alias's own refresh policy is read once; none leaves it to the
// setting.
TEST(TypedAlias, RefreshPolicyIsReadOnce) {
  struct Case {
    const char* yaml;
    std::optional<std::string> refresh_image;
  };
  // Absent or none leave the policy to the setting, a text is lowercased, and an empty text or
  // false reads as "no".
  const Case cases[] = {
      {"{type: container, image: a}", std::nullopt},
      {"{type: container, image: a, refreshImage: ~}", std::nullopt},
      {"{type: container, image: a, refreshImage: ALWAYS}", "always"},
      {"{type: container, image: a, refreshImage: On-Start}", "on-start"},
      {"{type: container, image: a, refreshImage: ''}", "no"},
      {"{type: container, image: a, refreshImage: false}", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read_typed_alias(yaml(c.yaml)).refresh_image, c.refresh_image);
  }
  // The image as the refresh's log lines show it: a number stays one.
  EXPECT_EQ(read_typed_alias(yaml("{image: alpine}")).image_shown, "'alpine'");
  // A number image reads as "5" but is shown unquoted, where a text is shown in single quotes.
  EXPECT_EQ(read_typed_alias(yaml("{image: 5}")).image, "5");
  EXPECT_EQ(read_typed_alias(yaml("{image: 5}")).image_shown, "5");
}

TEST(TypedAlias, WrongShapesReadAsAbsent) {
  // A none value or a top-level list reads as the default TypedAlias.
  EXPECT_EQ(read_typed_alias(Value()), TypedAlias());
  EXPECT_EQ(read_typed_alias(yaml("[type, process]")), TypedAlias());
  const TypedAlias typed = read_typed_alias(
      yaml("{user: '', command: ~, environment: [A], files: [x, {}]}"));
  EXPECT_FALSE(typed.user.has_value());
  EXPECT_EQ(typed.command, "");
  EXPECT_TRUE(typed.environment.empty());
  const std::vector<FileEntry> files{{false, "", ""}, {true, "", ""}};
  EXPECT_EQ(typed.files, files);
  const TypedAlias odd =
      read_typed_alias(yaml("{volumes: [x, {source: ~}], preserveStreams: 5}"));
  // x reads as a volume flagged as no mapping, and {source: ~} as the default volume: a mapping
  // with every field absent or empty.
  const std::vector<AliasVolume> volumes{{false}, {}};
  EXPECT_EQ(odd.volumes, volumes);
  // preserveStreams: 5 is refused by the expansion and reads as no copies.
  EXPECT_TRUE(odd.preserve_streams.empty());
}

// No shape of a mapping makes the reading fail: each key holds a value of
// every wrong kind in turn.
TEST(TypedAlias, NoShapeMakesTheReadingFail) {
  // Ten keys times thirteen values make 130 definitions, each starting with type: container.
  const char* const keys[] = {"type",    "command",        "image", "user",
                              "timeout", "environment",    "files", "volumes",
                              "output",  "preserveStreams"};
  const char* const values[] = {
      "~",
      "true",
      "-7",
      "1e400",
      "123456789012345678901234567890",
      "2024-02-29",
      "x",
      "[]",
      "[~, 5, [1], {a: b}]",
      "{}",
      "{a: [1], ~: {}, 5: x}",
      "{single_value: 5, multiple_values: [5, {parameter_name: [1]}]}",
      "[{source: [1], location: {}, mode: 5, preserve: [x]}, 7]"};
  for (const char* key : keys) {
    for (const char* value : values) {
      const std::string text =
          std::string("{type: container, ") + key + ": " + value + "}";
      SCOPED_TRACE(text);
      EXPECT_NO_THROW(read_typed_alias(yaml(text)));
    }
  }
}

}  // namespace
}  // namespace korvane
