/*
 * Tests the three checks that run on an alias definition after it loads: the search for keys
 * outside the vocabulary, the warnings for keys a container alias accepts but ignores, and the
 * warning for {run_dir} where the alias gets no run directory. Each test builds the definition
 * from YAML text with the shared yaml helper and compares the returned paths or warning texts
 * exactly, so a change in wording or order fails here. The table-driven tests wrap each case in
 * SCOPED_TRACE so that a failure names the input text.
 */
#include "validator/alias_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "validator/validator_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::yaml;

// Uses each key of the vocabulary at each level and expects no path back. `bare: {}` shows that an
// empty parameter mapping is fine, and ANY_NAME shows that environment names are never searched.
TEST(UnknownAliasKeysTest, EveryKnownKeyPasses) {
  Value alias = yaml(R"(
name: all
type: container
mode: inline
image: busybox
refreshImage: "no"
prefetchImage: "no"
command: echo {who}
user: nobody
timeout: 5
_exit_code_map: null
parameters:
  who: {validator: '[a-z]*', default: x}
  bare: {}
volumes:
  - {source: a, location: /a, mode: ro, content: x, preserve: "yes",
     preservePrefix: p}
files: [{location: f, content: x}]
environment: {ANY_NAME: x}
exitCodeMap: {"1": {status: 400, text: bad}}
preserveStreams: [{stream: stdout, filename: o.log, flatten: true}]
output:
  multiple_values:
    - {parameter_name: out, source: "%stdOut"}
)");
  EXPECT_THAT(unknown_alias_keys(alias), IsEmpty());
  // single_value is tried in its own definition so that its keys, content-type included, are
  // covered too.
  Value single = yaml(
      "output: {single_value: {source: '%stdOut', content-type: text/plain}}");
  EXPECT_THAT(unknown_alias_keys(single), IsEmpty());
}

// The expected list gives the top-level keys first and then the sections as parameters, volumes,
// files, output, preserveStreams, even though preserveStreams comes before output in the text.
// Within output its own key `extra` comes before the single_value key. `Command` is unknown
// because keys match case by case. The key 7 is shown as "7". `other: not-a-mapping`, the volume
// `plain` and the valid files[0] give no entry.
TEST(UnknownAliasKeysTest, EachUnknownKeyIsNamedByItsPath) {
  Value alias = yaml(R"(
name: fetch
type: process
descripton: misspelt
Command: echo
parameters:
  file: {validater: '[a-z]{1,8}', default: a}
  other: not-a-mapping
volumes:
  - {sourse: a, location: /a}
  - plain
files: [{location: f}, {location: g, contents: x}]
preserveStreams: [{stream: stdout, file: o.log}]
output:
  single_value: {source: "%stdOut", type: text/plain}
  extra: 1
7: seven
)");
  EXPECT_THAT(
      unknown_alias_keys(alias),
      ElementsAre("descripton", "Command", "7", "parameters.file.validater",
                  "volumes[0].sourse", "files[1].contents", "output.extra",
                  "output.single_value.type", "preserveStreams[0].file"));
  Value named = yaml(
      "output: {multiple_values: [{parameter_name: a, source: x, name: b}]}");
  EXPECT_THAT(unknown_alias_keys(named),
              ElementsAre("output.multiple_values[0].name"));
}

// Each text has a wrong shape, either at the top level or in a section. The search returns nothing
// for it rather than a path, and leaves the report to validation.
TEST(UnknownAliasKeysTest, WrongShapesAreLeftToValidation) {
  for (const char* text :
       {"[1, 2]", "plain", "parameters: [a]", "volumes: {a: 1}", "files: text",
        "output: [a]", "preserveStreams: true",
        "output: {single_value: [a], multiple_values: {a: 1}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(unknown_alias_keys(yaml(text)), IsEmpty());
  }
}

// Accepted and ignored, so the operator is told the container runs as
// its image's user and gets no input files.
TEST(ContainerIgnoredKeysTest, UserAndFilesOnContainerAliasesOnly) {
  const std::string user =
      "key 'user' is ignored on a container alias: the container runs as "
      "its image's user";
  const std::string files =
      "key 'files' is ignored on a container alias: no input file is "
      "written for it; use a volume with 'content'";
  struct Case {
    const char* alias;
    std::vector<std::string> warnings;
  };
  // A null `user` still warns because only the key's presence counts, and so does an empty `files`
  // list. `Container` with a capital letter, a process alias and a top level that is a list all
  // give no warning.
  const Case cases[] = {
      {"{type: container, image: i, user: nobody}", {user}},
      {"{type: container, image: i, user: null}", {user}},
      {"{type: container, image: i, files: [{location: a, content: x}],"
       " user: '1000'}",
       {user, files}},
      {"{type: container, image: i, files: []}", {files}},
      {"{type: container, image: i}", {}},
      {"{type: process, command: id, user: nobody,"
       " files: [{location: a, content: x}]}",
       {}},
      {"{type: Container, image: i, user: nobody}", {}},
      {"[user, files]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(container_ignored_keys(yaml(c.alias)), c.warnings);
  }
}

// {run_dir} is the empty text where the alias gets no run directory, so
// that `rm -rf {run_dir}/tmp` means /tmp: the load warns, naming the key.
TEST(RunDirWarningTest, OnlyWhereTheAliasGetsNoRunDirectory) {
  struct Case {
    const char* alias;
    const char* warning;  // "" for none
  };
  const std::string none_in =
      " is the empty text: the alias gets no run directory (it has no files "
      "and no file outputs)";
  // `{ run_dir }` with spaces and the call form shell_quote(run_dir) both count as uses, and so
  // does an environment value. A `files` entry or a container volume gives the alias a run
  // directory, so those cases expect no warning. `{run_dirs}` is another name, and `description`
  // is not looked at as a template.
  const Case cases[] = {
      {"{type: process, command: 'rm -rf {run_dir}/tmp'}",
       "{run_dir} in 'command'"},
      {"{type: process, command: 'cd { run_dir }'}", "{run_dir} in 'command'"},
      {"{type: process, command: 'cd {shell_quote(run_dir)}'}",
       "{run_dir} in 'command'"},
      {"{type: process, command: 'true', environment: {D: '{run_dir}'}}",
       "{run_dir} in 'environment'"},
      {"{type: process, command: 'cat {run_dir}/in/a',"
       " files: [{location: in/a, content: x}]}",
       ""},
      {"{type: process, command: 'echo {run_dirs} {x}', description: "
       "'{run_dir}'}",
       ""},
      {"{type: container, image: i, command: 'ls {run_dir}',"
       " volumes: [{location: /data}]}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    // The expected text is the case's label plus the shared suffix, so a label of "" stands for no
    // warning at all.
    const std::string expected =
        std::string(c.warning).empty() ? "" : c.warning + none_in;
    EXPECT_EQ(run_dir_warning(yaml(c.alias)), expected);
  }
}

}  // namespace
}  // namespace korvane
