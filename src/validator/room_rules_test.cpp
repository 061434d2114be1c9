// The run-directory rules asked of definitions as they are read at load:
// the reading decides what each shape means to the rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobnest/rules.h"
#include "validator/typed_alias.h"

namespace korvane {
namespace {

// Wraps one source in the output shape read as a single value: single("r.txt") gives
// {single_value: {source: r.txt}}.
Value single(Value source) {
  return Value::map({{"single_value", Value::map({{"source", source}})}});
}

Value stdout_output() { return single("%stdOut"); }

// With a none source the item gets no source key at all, only a location. This lets the tables
// tell an absent source from an explicit none (none_source below) or an empty one.
Value volume(Value source) {
  return source.is_none() ? Value::map({{"location", "/in"}})
                          : Value::map({{"source", source}});
}

// Builds a definition with type and output. The extra key is set only when given, so a none
// extra_key leaves the mapping at those two keys.
Value alias(Value type, Value output, Value extra_key = Value(),
            Value extra = Value()) {
  Value a = Value::map({{"type", type}, {"output", output}});
  if (!extra_key.is_none()) a.mutable_map().set(extra_key, extra);
  return a;
}

// Each row gives the expected answers of the four rules in order: file output sources, external
// directory, automatic directory, run directory. The rows show that volumes count only for type
// container and files only for type process. With any type but those two exact texts ("Container",
// absent, none), no run directory is asked even when file output sources are found.
TEST(RunDirRulesTest, PredicateTable) {
  struct Case {
    const char* name;
    Value alias;
    bool file_outputs, external, auto_dir, run_dir;
  };
  // An explicit none under source; the table expects it to read the same as volume(Value()), which
  // has no source key.
  const Value none_source = Value::map({{"source", Value()}});
  // An empty files list asks nothing, while one entry asks a run directory; '%custom' and '' are
  // no file sources. An absolute volume source asks nothing, and a relative one an external
  // directory. An absent or none source also asks an automatic one, while an empty source does
  // not.
  const Case cases[] = {
      {"process, empty files, stdout",
       alias("process", stdout_output(), "files", Value::list({})), false,
       false, false, false},
      {"process, one file",
       alias("process", stdout_output(), "files",
             Value::list({Value::map({{"location", "in.txt"}})})),
       false, false, false, true},
      {"single file source", alias("process", single("result.txt")), true,
       false, false, true},
      {"multiple folder source, container",
       alias("container",
             Value::map({{"multiple_values",
                          Value::list({Value::map({{"source", "out/"}})})}})),
       true, false, false, true},
      {"custom special source", alias("process", single("%custom")), false,
       false, false, false},
      {"empty source", alias("process", single("")), false, false, false,
       false},
      {"text item skipped",
       alias("process",
             Value::map(
                 {{"multiple_values",
                   Value::list(
                       {"text", Value::map({{"source", "report.csv"}})})}})),
       true, false, false, true},
      {"absolute volume",
       alias("container", stdout_output(), "volumes",
             Value::list({volume("/srv/data")})),
       false, false, false, false},
      {"relative volume",
       alias("container", stdout_output(), "volumes",
             Value::list({volume("data/in.txt")})),
       false, true, false, true},
      {"volume without source key",
       alias("container", stdout_output(), "volumes",
             Value::list({volume(Value())})),
       false, true, true, true},
      {"volume with source none",
       alias("container", stdout_output(), "volumes",
             Value::list({none_source})),
       false, true, true, true},
      {"volume with empty source",
       alias("container", stdout_output(), "volumes",
             Value::list({volume("")})),
       false, true, false, true},
      {"process with volumes",
       alias("process", stdout_output(), "volumes",
             Value::list({volume(Value()), volume("rel")})),
       false, false, false, false},
      {"type Container",
       alias("Container", single("result.txt"), "volumes",
             Value::list({volume(Value())})),
       true, false, false, false},
      {"type absent",
       Value::map({{"output", single("result.txt")},
                   {"volumes", Value::list({volume(Value())})}}),
       true, false, false, false},
      {"type none", alias(Value(), single("result.txt")), true, false, false,
       false},
      {"container with files only",
       alias("container", stdout_output(), "files",
             Value::list({Value::map({{"location", "in.txt"}})})),
       false, false, false, false},
  };
  for (const Case& c : cases) {
    // Labels each failure with its row name, since all rows share the same four expectations.
    SCOPED_TRACE(c.name);
    const TypedAlias typed = read_typed_alias(c.alias);
    EXPECT_EQ(has_file_output_sources(typed), c.file_outputs);
    EXPECT_EQ(needs_external_dir(typed), c.external);
    EXPECT_EQ(needs_auto_dir(typed), c.auto_dir);
    EXPECT_EQ(needs_run_dir(typed), c.run_dir);
  }
}

// One container definition carrying shapes the reading must keep: both output forms at once, and
// volumes with absent, absolute and numeric sources.
TEST(RunDirRulesTest, ReadsWhatTheRulesNeed) {
  Value a = alias(
      "container",
      Value::map(
          {{"single_value", Value::map({{"source", "a"}})},
           {"multiple_values", Value::list({Value::map({{"source", "%b"}}),
                                            Value::map({{"source", ""}})})}}),
      "volumes", Value::list({volume(Value()), volume("/abs"), volume(7)}));
  // A files entry that is no mapping still reads as an entry, so the list is not empty.
  a.mutable_map().set("files", Value::list({1}));
  const TypedAlias typed = read_typed_alias(a);
  EXPECT_EQ(typed.kind, AliasKind::kContainer);
  EXPECT_FALSE(typed.files.empty());
  std::vector<std::optional<std::string>> sources;
  for (const AliasVolume& volume : typed.volumes) {
    sources.push_back(volume.source);
  }
  // The numeric source 7 reads as its text "7", while the absent one stays nullopt rather than
  // empty.
  const std::vector<std::optional<std::string>> expected_sources{std::nullopt,
                                                                 "/abs", "7"};
  EXPECT_EQ(sources, expected_sources);
  // The single source comes first, then the members; the empty member source is not collected,
  // while "%b" is.
  const std::vector<std::string> expected_outputs{"a", "%b"};
  EXPECT_EQ(collected_output_sources(typed.output), expected_outputs);
}

// A definition that validation refuses never runs; read anyway, what is
// not of its shape reads as absent and decides nothing.
TEST(RunDirRulesTest, WrongShapesReadAsAbsent) {
  // Every row here also expects no file output sources, checked in the loop below.
  struct Case {
    const char* name;
    Value alias;
    bool external, auto_dir, run_dir;
  };
  // Only the last row asks for anything. Its relative volume comes before the item that is no
  // mapping, and the rules still give external and run directory. The lone non-mapping volume in
  // the row before gives all false.
  const Case cases[] = {
      {"output a list", alias("process", Value::list({1})), false, false,
       false},
      {"single_value no mapping",
       alias("process", Value::map({{"single_value", 1}})), false, false,
       false},
      {"source no text", alias("process", single(5)), false, false, false},
      {"multiple_values no list",
       alias("process", Value::map({{"multiple_values", true}})), false, false,
       false},
      {"volumes no list", alias("container", stdout_output(), "volumes", 3),
       false, false, false},
      {"files no list", alias("process", stdout_output(), "files", "x"), false,
       false, false},
      {"volume no mapping",
       alias("container", stdout_output(), "volumes", Value::list({"x"})),
       false, false, false},
      {"decided before the wrong item",
       alias("container", stdout_output(), "volumes",
             Value::list({volume("rel"), "x"})),
       true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TypedAlias typed = read_typed_alias(c.alias);
    EXPECT_FALSE(has_file_output_sources(typed));
    EXPECT_EQ(needs_external_dir(typed), c.external);
    EXPECT_EQ(needs_auto_dir(typed), c.auto_dir);
    EXPECT_EQ(needs_run_dir(typed), c.run_dir);
  }
}

}  // namespace
}  // namespace korvane
