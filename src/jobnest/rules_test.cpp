/*
 * Checks the run-directory predicates against alias definitions built as Values by small helpers.
 * A table gives each shape and the answer all four predicates must give for it. A second test
 * lists malformed shapes that must raise std::invalid_argument, and one where the deciding item
 * comes before the malformed one.
 */
#include "jobnest/rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

// Builds an `output` whose `single_value` holds just `source`.
Value single(Value source) {
  return Value::map({{"single_value", Value::map({{"source", source}})}});
}

// "%stdOut" begins with "%", so this output names no file and leaves the kind and the extra
// section to decide the other predicates.
Value stdout_output() { return single("%stdOut"); }

// A none argument gives a volume with only a location and no `source` key; any other gives a
// volume with only that source.
Value volume(Value source) {
  return source.is_none() ? Value::map({{"location", "/in"}})
                          : Value::map({{"source", source}});
}

// The extra section is set only when its key is not none, so each alias carries at most one of
// `files` or `volumes`.
Value alias(Value type, Value output, Value extra_key = Value(),
            Value extra = Value()) {
  Value a = Value::map({{"type", type}, {"output", output}});
  if (!extra_key.is_none()) a.mutable_map().set(extra_key, extra);
  return a;
}

TEST(RunDirRulesTest, PredicateTable) {
  struct Case {
    const char* name;
    Value alias;
    bool file_outputs, external, auto_dir, run_dir;
  };
  // The `source` key is written but holds none, which must read like a missing source and so ask
  // for "auto".
  const Value none_source = Value::map({{"source", Value()}});
  // "volume with empty source" shows that "" counts as relative but not as missing. "process with
  // volumes" shows that volumes matter only to containers. "type Container" and "type absent" show
  // that the kind is matched case-sensitively and that has_file_output_sources ignores it.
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
    // Names the case in any failure below, since the four checks share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_file_output_sources(c.alias), c.file_outputs);
    EXPECT_EQ(needs_external_dir(c.alias), c.external);
    EXPECT_EQ(needs_auto_dir(c.alias), c.auto_dir);
    EXPECT_EQ(needs_run_dir(c.alias), c.run_dir);
  }
}

// Each malformed piece in turn: an output that is a list, a `single_value` that is a number, a
// numeric source, a `multiple_values` that is a boolean, `volumes` that is a number, and a volume
// item that is text.
TEST(RunDirRulesTest, WrongShapesThrow) {
  const Value bad_output = alias("process", Value::list({1}));
  EXPECT_THROW(has_file_output_sources(bad_output), std::invalid_argument);
  const Value bad_single = alias("process", Value::map({{"single_value", 1}}));
  EXPECT_THROW(needs_run_dir(bad_single), std::invalid_argument);
  const Value bad_source = alias("process", single(5));
  EXPECT_THROW(needs_run_dir(bad_source), std::invalid_argument);
  const Value bad_multiple =
      alias("process", Value::map({{"multiple_values", true}}));
  EXPECT_THROW(needs_run_dir(bad_multiple), std::invalid_argument);
  const Value bad_volumes = alias("container", stdout_output(), "volumes", 3);
  EXPECT_THROW(needs_external_dir(bad_volumes), std::invalid_argument);
  EXPECT_THROW(needs_auto_dir(bad_volumes), std::invalid_argument);
  const Value bad_item =
      alias("container", stdout_output(), "volumes", Value::list({"x"}));
  EXPECT_THROW(needs_auto_dir(bad_item), std::invalid_argument);
  // An item after the one that decides is not looked at.
  const Value decided = alias("container", stdout_output(), "volumes",
                              Value::list({volume("rel"), "x"}));
  // The relative first volume settles the answer, so the text item after it is never reached and
  // nothing throws.
  EXPECT_TRUE(needs_external_dir(decided));
}

}  // namespace
}  // namespace korvane
