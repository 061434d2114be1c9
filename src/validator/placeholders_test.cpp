/*
 * Table tests for reading parameter references from template text, the built-in function list, and
 * which alias fields count as templates for each type. Every reference case runs on the raw text
 * and again wrapped in a Value, and both must give the same set.
 */
#include "validator/placeholders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "validator/validator_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::yaml;

struct RefCase {
  const char* text;
  std::set<std::string> refs;
};

TEST(ExtractParamRefsTest, ReadsTheBlocksOfATemplate) {
  // Edge rows: a lone built-in name ("{trim}") is a reference, a non-ASCII letter cuts a name
  // ("{café}" gives "caf"), and stray or unclosed braces are ignored.
  const RefCase cases[] = {
      {"{name}", {"name"}},
      {"{ name }", {"name"}},
      {"{\tname\n}", {"name"}},
      {"{\u00a0name\u3000\x1f}", {"name"}},  // Unicode white space trims
      {"{escape(name)}", {"name"}},
      {"{ escape ( name ) }", {"name"}},
      {"{upper(name)}", {"name"}},
      {"{upper\n(name)}", {"name"}},
      {"{trim}", {"trim"}},
      {"{a + trim}", {"a"}},
      {"{replace(name, 'x', 'y')}", {"name", "x", "y"}},
      {"{a|b}", {"a", "b"}},
      {"{a.b}", {"a", "b"}},
      {"{x:>10}", {"x"}},
      {"{}", {}},
      {"{ }", {}},
      {"{123}", {}},
      {"{name", {}},
      {"no braces at all", {}},
      {"{1abc}", {"abc"}},
      {"{a1b}", {"a1b"}},
      {"{café}", {"caf"}},
      {"{{x}}", {"x"}},
      {"{}{x}", {"x"}},
      {"{a}{b} {a}", {"a", "b"}},
      {"{a\n+ b}", {"a", "b"}},
      {"prefix {_p9} suffix } {", {"_p9"}},
  };
  for (const RefCase& c : cases) {
    EXPECT_EQ(extract_param_refs(c.text), c.refs) << c.text;
    EXPECT_EQ(extract_param_refs(Value(c.text)), c.refs) << c.text;
  }
}

TEST(ExtractParamRefsTest, ReadsOtherValuesInTheirPlainTextForm) {
  EXPECT_THAT(extract_param_refs(Value(5)), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value()), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value(false)), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value("")), IsEmpty());
  // A list is scanned in its plain text form, where "{a}" survives as a block.
  EXPECT_THAT(extract_param_refs(Value::list({"{a}", "b"})), ElementsAre("a"));
}

TEST(ExtractParamRefsTest, InvalidUtf8NeverBreaksTheScan) {
  // Bytes that are not valid UTF-8 around the name must not stop the scan.
  EXPECT_THAT(extract_param_refs("{\xff name \xc3}"), ElementsAre("name"));
}

TEST(BuiltinFunctionsTest, HasTheEightNames) {
  EXPECT_THAT(BUILTIN_FUNCTIONS,
              ElementsAre("base64", "escape", "json_escape", "replace",
                          "shell_quote", "trim", "url_encode", "wrap"));
  EXPECT_TRUE(is_builtin_function("shell_quote"));
  EXPECT_FALSE(is_builtin_function("Trim"));
}

using Fields = std::vector<PlaceholderField>;

TEST(PlaceholderFieldsTest, WalksTheFieldsInOrder) {
  // EMPTY and NUM stay fields while NESTED is skipped. files[0] has no content but keeps its
  // index, so the field is files[1]. volumes is ignored for a process.
  const Value process = yaml(R"(
type: process
command: run {x}
files:
  - location: a.txt
  - location: b.txt
    content: '{y}'
environment: {TOKEN: '{t}', EMPTY: '', NUM: 0, NESTED: {a: '{n}'}}
volumes: [{content: '{v}'}]
output:
  single_value: {source: result.txt}
)");
  EXPECT_EQ(_placeholder_fields(process),
            (Fields{{"command", "run {x}"},
                    {"files[1].content", "{y}"},
                    {"environment.TOKEN", "{t}"},
                    {"environment.EMPTY", ""},
                    {"environment.NUM", "0"},
                    {"output.single_value.source", "result.txt"}}));
}

TEST(PlaceholderFieldsTest, ContainerWalksVolumesNotCommandOrFiles) {
  // command and files are ignored for a container. Volume items that are not mappings or lack
  // content are skipped, and so is the "%stdErr" source.
  const Value container = yaml(R"(
type: container
command: run {x}
files: [{content: '{f}'}]
volumes: [text, {source: 'a/'}, {content: '{v}'}]
output:
  multiple_values:
    - text
    - {parameter_name: d, source: '{d}/out'}
    - {parameter_name: e, source: '%stdErr'}
)");
  EXPECT_EQ(_placeholder_fields(container),
            (Fields{{"volumes[2].content", "{v}"},
                    {"output.multiple_values[1].source", "{d}/out"}}));
}

TEST(PlaceholderFieldsTest, OtherTypesWalkOnlyEnvironmentAndOutput) {
  // "Process" does not equal "process", so command is not read.
  const Value alias = yaml(R"(
type: Process
command: '{c}'
environment: {A: '{a}'}
output: {single_value: {source: '%stdOut'}}
)");
  EXPECT_EQ(_placeholder_fields(alias), (Fields{{"environment.A", "{a}"}}));
}

TEST(PlaceholderFieldsTest, ToleratesEveryShape) {
  // Each shape puts a part of the wrong kind where a mapping, list or text is expected.
  const char* shapes[] = {
      "type: process\nfiles: 5\nenvironment: [a]\noutput: x",
      "type: container\nvolumes: {a: 1}\noutput: {single_value: [1]}",
      "type: process\noutput: {single_value: {source: 5}, multiple_values: 7}",
      "type: process\noutput: {multiple_values: [{source: [1]}]}",
      "{}",
  };
  for (const char* shape : shapes) {
    EXPECT_THAT(_placeholder_fields(yaml(shape)), IsEmpty()) << shape;
  }
  EXPECT_THAT(_placeholder_fields(Value(5)), IsEmpty());
}

}  // namespace
}  // namespace korvane
