/*
 * Tests validate_alias_definition by reading YAML text into a Value with the testutil yaml()
 * reader, validating it, and comparing the returned error list exactly, order included. Most cases
 * append keys to one of two minimal valid aliases, so the errors come only from what the case
 * adds. Tables of Case go through expect_cases. A few tests pass an AliasDefinition or keep the
 * mutated config to check the side effects: the stored "_exit_code_map", the compiled validators
 * and the typed name and type. Others capture the logged overlap warnings, or check that malformed
 * shapes never throw.
 */
#include "validator/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "validator/parameters.h"
#include "validator/validator_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::yaml;

// A process alias that AcceptsMinimalAliasesOfBothTypes expects to load with no errors. The raw
// string ends with a line feed, so appended text such as "description: kept" starts a new
// top-level key.
const std::string kProcess = R"(
name: p
type: process
mode: inline
command: echo hi
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// The container counterpart of kProcess: image takes the place of command, and it also ends with a
// line feed so that appended keys parse as top-level keys.
const std::string kContainer = R"(
name: c
type: container
mode: inline
image: alpine:3
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// max_timeout defaults to none, so no timeout limit applies unless a case passes one. The parsed
// config is local, which means the "_exit_code_map" the validator writes into it is thrown away
// here.
std::vector<std::string> validate(const std::string& text,
                                  const Value& max_timeout = Value()) {
  Value config = yaml(text);
  return validate_alias_definition(config, max_timeout);
}

// One input and the exact error list it must produce, compared in order. An empty list means the
// alias must be accepted.
struct Case {
  std::string yaml;  // later keys replace the base's
  std::vector<std::string> errors;
};

void expect_cases(const std::vector<Case>& cases) {
  // EXPECT_EQ rather than ASSERT lets every case in the table run after a failure, and streaming
  // the YAML makes the failure name its case.
  for (const Case& c : cases) EXPECT_EQ(validate(c.yaml), c.errors) << c.yaml;
}

// Keys that belong to the other type are ignored, not refused: volumes and image on a process,
// files and command on a container. A container command's '{x}' passes with no parameters.
// refreshImage and prefetchImage values match case-insensitively ('No', 'ON-START'), and null
// leaves them unset.
TEST(ValidateAliasDefinitionTest, AcceptsMinimalAliasesOfBothTypes) {
  expect_cases({
      {kProcess, {}},
      {kContainer, {}},
      {kProcess + "description: kept\nuser: nobody\nvolumes: 5\nimage: 5", {}},
      {kContainer + "files: 5\nuser: root\ncommand: '{x}'", {}},
      {kContainer + "refreshImage: 'No'\nprefetchImage: ON-START", {}},
      {kContainer + "refreshImage: ~\nprefetchImage: ~", {}},
      {kProcess + "preserveStreams: true\ntimeout: true", {}},
      {kProcess + "parameters: {p: {}, q: {default: x}}", {}},
  });
}

// Missing fields are reported in the order name, type, mode, output, and an empty name counts as
// missing. type is case-sensitive. With type 'Process' the command: ~ draws no error, because the
// checks for a type's own keys run only for a recognised type. Non-string values appear in their
// quoted form, e.g. ['process'] or 5.
TEST(ValidateAliasDefinitionTest, ReportsMissingMandatoryFieldsInOrder) {
  expect_cases({
      {"name: p",
       {"missing mandatory field 'type'", "missing mandatory field 'mode'",
        "missing mandatory field 'output'"}},
      {"{}",
       {"missing mandatory field 'name'", "missing mandatory field 'type'",
        "missing mandatory field 'mode'", "missing mandatory field 'output'"}},
      {kProcess + "type: Process\ncommand: ~",
       {"type must be 'process' or 'container', got 'Process'"}},
      {kProcess + "type: [process]",
       {"type must be 'process' or 'container', got ['process']"}},
      {kProcess + "mode: batch",
       {"mode must be one of ['inline'], got 'batch'"}},
      {kProcess + "name: ''\nmode: 5",
       {"missing mandatory field 'name'",
        "mode must be one of ['inline'], got 5"}},
  });
}

TEST(ValidateAliasDefinitionTest, ChecksParameters) {
  // The tail of the message for a default whose validator refuses the empty string. That check
  // takes precedence: for '^true$' with default true, only this error is reported, not a mismatch.
  const std::string mandatory =
      "' has 'default' but is mandatory (validator does not accept empty "
      "string)";
  // A boolean default is matched as the text true: '^(|true)$' accepts it while '^(|yes)$' refuses
  // it, yet the message shows it as True. A null default is still checked and shown as None. An
  // integer parameter key is named '5'. In the last case the nested (a+)+ followed by a trailing b
  // makes the match run long.
  expect_cases({
      {kProcess + "parameters: {p: }", {"parameter 'p' must be a mapping"}},
      {kProcess + "parameters: {p: {validator: '^(|yes)$', default: true}}",
       {"parameter 'p' has 'default' value True that does not match its own "
        "validator '^(|yes)$'"}},
      {kProcess + "parameters: {p: {validator: '^(|true)$', default: true}}",
       {}},
      {kProcess + "parameters: {p: {validator: '^true$', default: true}}",
       {"parameter 'p" + mandatory}},
      {kProcess + "parameters: {p: {validator: '^x*$', default: ~}}",
       {"parameter 'p' has 'default' value None that does not match its own "
        "validator '^x*$'"}},
      {kProcess + "parameters: {5: {validator: '^a?$', default: b}}",
       {"parameter '5' has 'default' value 'b' that does not match its own "
        "validator '^a?$'"}},
      {kProcess + "parameters: [a]", {"parameters must be a mapping"}},
      {kProcess + "parameters: {p: {validator: [a]}}",
       {"parameter 'p' validator must be a string, got ['a']"}},
      // A match that runs out of its budget decides nothing: no error.
      {kProcess + "parameters: {p: {validator: '^(|(a+)+$)', default: " +
           std::string(5000, 'a') + "b}}",
       {}},
  });
}

// An uncompilable validator is reported first, and it also counts as refusing the empty string, so
// the default draws the mandatory error as well. The regex message comes from the regex engine, so
// only its prefix and a non-empty tail are checked.
TEST(ValidateAliasDefinitionTest, ReportsTheRegexErrorThenTheDefault) {
  const auto errors =
      validate(kProcess + "parameters: {p: {validator: '(', default: x}}");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("parameter 'p' has invalid regex: "));
  EXPECT_GT(errors[0].size(),
            std::string("parameter 'p' has invalid regex: ").size());
  EXPECT_EQ(errors[1],
            "parameter 'p' has 'default' but is mandatory (validator does not "
            "accept empty string)");
}

// An empty image counts as missing, and a placeholder in image is refused. refreshImage: true is
// shown as True, not read as a word. On a process alias the two image policy keys are refused even
// when null, so it is their presence that counts.
TEST(ValidateAliasDefinitionTest, ChecksContainerKeys) {
  expect_cases({
      {kContainer + "image: ''",
       {"container alias missing mandatory field 'image'"}},
      {kContainer + "image: 'alpine:{tag}'",
       {"'image' cannot reference parameters"}},
      {kContainer + "refreshImage: true\nprefetchImage: sometimes",
       {"refreshImage must be one of ['always', 'no', 'on-start'], got True",
        "prefetchImage must be one of ['no', 'on-config-change', 'on-start'], "
        "got 'sometimes'"}},
      {kProcess + "refreshImage: ~\nprefetchImage: always",
       {"'refreshImage' is only valid for container-type aliases",
        "'prefetchImage' is only valid for container-type aliases"}},
  });
}

// Each volume error is prefixed with its index. Source and location must agree on the trailing
// '/'. In the shown cases, a non-string location counts as not ending in '/'. An absolute source
// forbids content and preserve and requires mode ro, but a falsy preserve such as 'False' passes.
// preserve is case-insensitive ('FLATTEN') but limited to the listed words. One entry can yield
// several errors: a\{p} as preservePrefix is refused as a placeholder and for its backslash.
// Sources that normalise to the run directory or above it ('./', 'd/../..', '') are refused, while
// 'd/{p}/../' and 'd/./x/../' stay below it. A non-string source is reported, and checking then
// continues with preserve.
TEST(ValidateAliasDefinitionTest, ChecksVolumes) {
  expect_cases({
      {kContainer + "volumes: [5]", {"volumes[0] must be a mapping"}},
      {kContainer + "volumes: 5", {"volumes must be a list"}},
      {kContainer + "volumes: [{location: /data/}, {source: a, location: /a}]",
       {}},
      {kContainer + "volumes: [{source: data/, location: /data}]",
       {"volumes[0]: 'location' and 'source' must both end with '/' "
        "(directory) or neither (file)"}},
      {kContainer + "volumes: [{source: data, location: 5}, {source: d/}]",
       {"volumes[1]: 'location' and 'source' must both end with '/' "
        "(directory) or neither (file)"}},
      {kContainer + "volumes: [{source: /host/, location: /d/, content: x}]",
       {"volumes[0]: 'content' is not allowed when source is a directory"}},
      {kContainer + "volumes: [{source: /etc/hosts, location: /h, content: x, "
                    "mode: rw}]",
       {"volumes[0]: 'content' is not allowed when source is an absolute path",
        "volumes[0]: absolute source requires mode 'ro', got 'rw'"}},
      {kContainer + "volumes: [{source: /etc/hosts, location: /h, mode: ro}]",
       {}},
      {kContainer +
           "volumes: [{source: /etc/hosts, location: /h, preserve: yes}]",
       {"volumes[0]: 'preserve' is not applicable to an absolute-path source"}},
      {kContainer + "volumes: [{source: /h, location: /h, preserve: 'False'}]",
       {}},
      {kContainer + "volumes: [{source: o/, location: /o/, preserve: Never, "
                    "preservePrefix: x}]",
       {"volumes[0]: 'preserve' must be one of ['false', 'flatten', 'none', "
        "'true', 'yes'], got 'Never'"}},
      {kContainer + "volumes: [{source: o/, location: /o/, preserve: true}]",
       {}},
      {kContainer + "volumes: [{source: o/, location: /o/, preserve: FLATTEN, "
                    "preservePrefix: run}]",
       {}},
      {kContainer + "volumes: [{source: o/, location: /o/, preserve: none, "
                    "preservePrefix: 'a\\{p}'}]",
       {"volumes[0]: 'preservePrefix' is not allowed when 'preserve' is "
        "'none'/'false' or unset",
        "volumes[0]: 'preservePrefix' must be a fixed literal string (no "
        "parameter placeholders)",
        "volumes[0]: 'preservePrefix' cannot contain '/' or '\\\\'"}},
      {kContainer + "volumes: [{source: ./, location: /r/}, "
                    "{source: 'd/../..', location: /u}, "
                    "{source: '', location: /e}, "
                    "{source: 'd/{p}/../', location: /p/}, "
                    "{source: 'd/./x/../', location: /d/}]",
       {"volumes[0]: 'source' must lie below the run directory, got './'",
        "volumes[1]: 'source' must lie below the run directory, got 'd/../..'",
        "volumes[2]: 'source' must lie below the run directory, got ''"}},
      {kContainer + "volumes: [{source: 5, location: /x, preserve: maybe}]",
       {"volumes[0]: 'source' must be a string, got 5",
        "volumes[0]: 'preserve' must be one of ['false', 'flatten', 'none', "
        "'true', 'yes'], got 'maybe'"}},
  });
}

// Each files entry must be a mapping with a location. The location must be relative, and content
// may be left out, as {location: in} shows. Each bad entry gets its own indexed error.
TEST(ValidateAliasDefinitionTest, ChecksProcessKeys) {
  expect_cases({
      {kProcess + "command: ''",
       {"process alias missing mandatory field 'command'"}},
      {kProcess +
           "files: [x, {content: a}, {location: /etc/x}, {location: in}]",
       {"files[0] must be a mapping",
        "files[1] missing mandatory field 'location'",
        "files[2] 'location' must be a relative path, got absolute: '/etc/x'"}},
      {kProcess + "files: {a: 1}", {"files must be a list"}},
  });
}

// Placeholders of a command where no reference to a value is safe are
// refused at load, each named; the common places load.
TEST(ValidateAliasDefinitionTest, RefusesPlaceholdersTheShellWouldMisread) {
  // Both x and y are declared, so only errors about where a placeholder stands remain, never
  // undefined-parameter ones.
  const std::string params = "parameters: {x: {}, y: {}}\n";
  // Each message names the placeholder and the shell construct around it, in command order; {y} is
  // flagged twice when it stands in two bad places. The accepted case shows what may hold a
  // placeholder: single and double quotes, $(...), $((...)), case, comments, the body of a quoted
  // 'EOF' here-document, and a variable later used inside trap. The 'A B' delimiter is refused
  // because its space leaves no unquoted form. The same ${x} in a container command loads.
  expect_cases({
      {kProcess + params + "command: 'echo \"Hello ${x}\" {y}'",
       {"'command' placeholder '{x}' cannot stand right after '$'"}},
      {kProcess + params + "command: \"cat <<{x}\\nbody\\n\"",
       {"'command' placeholder '{x}' cannot stand in a here-document "
        "delimiter"}},
      {kProcess + params +
           "command: \"cat <<'A B'\\n{x} {y}\\nA B\\necho ${y}\"",
       {"'command' placeholder '{x}' cannot stand in the body of the "
        "here-document 'A B', whose quoted delimiter has no unquoted form",
        "'command' placeholder '{y}' cannot stand in the body of the "
        "here-document 'A B', whose quoted delimiter has no unquoted form",
        "'command' placeholder '{y}' cannot stand right after '$'"}},
      {kProcess + params +
           "command: \"echo {x} '{y}' \\\"{x}\\\" \\\"$(echo {y})\\\" "
           "$(( {y} ))\\ncase {x} in a) :;; esac # {y}\\n"
           "cat <<'EOF'\\n{x} $HOME\\nEOF\\n"
           "job={x}; trap 'rm -f \\\"/tmp/$job\\\"' EXIT\"",
       {}},
      {kProcess + params + "command: 'echo \"`grep -- \\\"{x}\\\" f`\"'",
       {"'command' placeholder '{x}' cannot stand inside backquotes, whose "
        "text the shell reads twice; write $(...) instead"}},
      {kProcess + params + "command: \"trap 'rm -f /tmp/{x}' EXIT\"",
       {"'command' placeholder '{x}' cannot stand inside the argument of "
        "trap, which the shell runs as code: assign the value to a variable "
        "first and use the variable inside the string, e.g. job={job}; "
        "trap 'rm -f \"/tmp/job-$job.lock\"' EXIT"}},
      {kContainer + params + "command: 'echo ${x}'", {}},
  });
}

TEST(ValidateAliasDefinitionTest, ChecksPreservedStreams) {
  // false, null and an empty list all mean no preserved streams. A duplicate is reported once, for
  // the list, and only for a valid stream name: two 'out' entries draw two invalid-name errors and
  // no duplicate error. A missing stream is reported as got None. filename follows the same
  // fixed-literal and no-separator rules as preservePrefix. flatten must be a real boolean, so the
  // string 'yes' is refused.
  expect_cases({
      {kProcess + "preserveStreams: false", {}},
      {kProcess + "preserveStreams: ~", {}},
      {kProcess + "preserveStreams: []", {}},
      {kProcess + "preserveStreams: both",
       {"'preserveStreams' must be a boolean or a list of stream entries, got "
        "'both'"}},
      {kProcess + "preserveStreams: [{stream: stdout}, {stream: stdout}]",
       {"preserveStreams: duplicate stream 'stdout'"}},
      {kProcess + "preserveStreams: [{stream: out}, {stream: out}, x, {}]",
       {"preserveStreams[0]: 'stream' must be one of ['stderr', 'stdout'], "
        "got 'out'",
        "preserveStreams[1]: 'stream' must be one of ['stderr', 'stdout'], "
        "got 'out'",
        "preserveStreams[2] must be a mapping",
        "preserveStreams[3]: 'stream' must be one of ['stderr', 'stdout'], "
        "got None"}},
      {kProcess +
           "preserveStreams: [{stream: stderr, filename: '{id}/x.log', "
           "flatten: 'yes'}, {stream: stdout, filename: out.log, flatten: "
           "true}]",
       {"preserveStreams[0]: 'filename' must be a fixed literal string (no "
        "parameter placeholders)",
        "preserveStreams[0]: 'filename' cannot contain '/' or '\\\\'",
        "preserveStreams[0]: 'flatten' must be a boolean, got 'yes'"}},
  });
}

// A variable that the shell, bash or the program loader acts on takes no
// request value, in a process alias or a container; fixed text and the run
// directory do.
TEST(ValidateAliasDefinitionTest, ActedOnVariablesTakeNoPlaceholder) {
  // run_dir is declared as a parameter, so the accepted TMPDIR entry using {run_dir} draws no
  // undefined-parameter error. x stands for a request value.
  const std::string params =
      "parameters: {x: {}, run_dir: {validator: '^$'}}\nenvironment: ";
  // The placeholder may stand anywhere in the value, as in '/bin:{x}' or 'a:{x}', or inside a
  // call: for {trim(x)} the message still names '{x}', the parameter and not the whole block.
  const std::pair<const char*, const char*> refused[] = {
      {"PS4", "+[{x}] "},
      {"LD_PRELOAD", "{x}"},
      {"LD_AUDIT", "a:{x}"},
      {"BASH_ENV", "{x}"},
      {"ENV", "{x}"},
      {"IFS", "{x}"},
      {"PATH", "/bin:{x}"},
      {"BASH_FUNC_f%%", "{x}"},
      {"GCONV_PATH", "{x}"},
      {"GLOBIGNORE", "{x}"},
      {"EXECIGNORE", "{x}"},
      {"TMPDIR", "/t/{x}"},
      {"LANG", "{x}"},
      {"LC_ALL", "{x}"},
      {"LANGUAGE", "{x}"},
      {"NLSPATH", "{x}"},
      {"PROMPT_COMMAND", "{trim(x)}"},
      {"GLIBC_TUNABLES", "{x}"},
      {"CDPATH", "{x}"},
  };
  // The same expectations hold for both bases, so the refusal covers container aliases as well as
  // process aliases.
  for (const std::string& base : {kProcess, kContainer}) {
    for (const auto& [name, value] : refused) {
      // The variable name is single-quoted in the flow mapping so that a name like BASH_FUNC_f%%
      // reaches the validator as written.
      const std::string text =
          base + params + "{'" + name + "': '" + value + "'}";
      EXPECT_THAT(validate(text),
                  ::testing::ElementsAre(
                      std::string("environment variable '") + name +
                      "' cannot take the placeholder '{x}': the shell or "
                      "the program loader acts on its value (as code, a "
                      "prompt, a separator, a search path, a library or "
                      "locale to load); write its value as fixed text, and "
                      "pass the request value in a variable of another "
                      "name"))
          << text;
    }
    // Acted-on names load with fixed text, and placeholders load in other names. MY_PATH takes
    // '{x}', so only the exact names are refused, not names that contain them.
    for (const char* entry :
         {"PS4: '+ ', PATH: /usr/bin:/bin, LANG: C.UTF-8, GREETING: 'hi {x}'",
          "TMPDIR: '{run_dir}/tmp', LD_X: fixed, MY_PATH: '{x}'"}) {
      EXPECT_THAT(validate(base + params + "{" + entry + "}"),
                  ::testing::IsEmpty())
          << entry;
    }
  }
}

// A placeholder in a variable name is refused, and a mapping value is refused. The reserved prefix
// is exactly 'KORVANE_V_': KORVANE_V itself passes, and a container alias may use the prefix.
// output: {} and a null single_value are treated as missing or not a mapping. multiple_values
// entries are checked one by one, each error with its index. timeout must be a positive integer: a
// float, a string, zero, a negative number and false are refused, while true and a 20-digit
// integer load when no maximum is set.
TEST(ValidateAliasDefinitionTest, ChecksEnvironmentOutputAndTimeout) {
  expect_cases({
      {kProcess + "environment: {'{x}_VAR': 1, NESTED: {a: 1}, LIST: [1]}",
       {"environment variable name '{x}_VAR' must be a fixed string (no "
        "parameter placeholders)",
        "environment variable 'NESTED' value must be a plain scalar (e.g. "
        "MY_VAR: \"value\"), not a mapping"}},
      {kProcess + "environment: [a]", {"environment must be a mapping"}},
      {kProcess + "environment: {KORVANE_V_0: a, KORVANE_V: b}",
       {"environment variable name 'KORVANE_V_0' is reserved (names "
        "beginning with 'KORVANE_V_' carry parameter values)"}},
      // A container command carries no values in variables.
      {kContainer + "environment: {KORVANE_V_0: a}", {}},
      {kProcess + "output: {}", {"missing mandatory field 'output'"}},
      {kProcess + "output: x", {"output must be a mapping"}},
      {kProcess + "output: {single_value: {}, multiple_values: []}",
       {"output cannot define both 'single_value' and 'multiple_values'"}},
      {kProcess + "output: {other: 1}",
       {"output must define either 'single_value' or 'multiple_values'"}},
      {kProcess + "output: {single_value: 5}",
       {"output.single_value must be a mapping"}},
      {kProcess + "output: {single_value: ~}",
       {"output.single_value must be a mapping"}},
      {kProcess + "output: {single_value: {}}",
       {"output.single_value missing 'source'",
        "output.single_value missing 'content-type'"}},
      {kProcess + "output: {single_value: {source: 5, content-type: t}}",
       {"output.single_value 'source' must be a string, got 5"}},
      {kProcess + "output: {multiple_values: x}",
       {"output.multiple_values must be a list"}},
      {kProcess +
           "output: {multiple_values: [x, {}, {parameter_name: a, source: "
           "'%exitCode'}, {parameter_name: b, source: [1]}]}",
       {"output.multiple_values[0] must be a mapping",
        "output.multiple_values[1] missing 'parameter_name'",
        "output.multiple_values[1] missing 'source'",
        "output.multiple_values[3] 'source' must be a string, got [1]"}},
      {kProcess + "timeout: 30.0",
       {"timeout must be a positive integer, got 30.0"}},
      {kProcess + "timeout: '30'",
       {"timeout must be a positive integer, got '30'"}},
      {kProcess + "timeout: 0", {"timeout must be a positive integer, got 0"}},
      {kProcess + "timeout: -5",
       {"timeout must be a positive integer, got -5"}},
      {kProcess + "timeout: false",
       {"timeout must be a positive integer, got False"}},
      {kProcess + "timeout: 99999999999999999999", {}},
  });
}

// timeout is YAML text appended after "timeout: ", and max_timeout is the Value passed as
// MaxTimeout, with Value() meaning unset.
struct TimeoutCase {
  const char* timeout;
  Value max_timeout;
  std::vector<std::string> errors;
};

TEST(ValidateAliasDefinitionTest, ComparesTimeoutWithMaxTimeout) {
  // The limit is inclusive: 3600 passes and 3601 fails. The 20-digit timeout is compared and
  // reported in full. true is reported as exceeding a maximum of 0. A null timeout, or an unset
  // maximum, means no comparison.
  const TimeoutCase cases[] = {
      {"30", Value(0), {"timeout 30 exceeds MaxTimeout 0"}},
      {"true", Value(0), {"timeout True exceeds MaxTimeout 0"}},
      {"3600", Value(3600), {}},
      {"3601", Value(3600), {"timeout 3601 exceeds MaxTimeout 3600"}},
      {"99999999999999999999",
       Value(3600),
       {"timeout 99999999999999999999 exceeds MaxTimeout 3600"}},
      {"~", Value(0), {}},
      {"30", Value(), {}},
  };
  for (const TimeoutCase& c : cases) {
    EXPECT_EQ(validate(kProcess + "timeout: " + c.timeout, c.max_timeout),
              c.errors)
        << c.timeout;
  }
  // An alias without a timeout key is never compared, even against a maximum of 0.
  EXPECT_THAT(validate(kProcess, Value(0)), IsEmpty());
}

// Braces meant as text: the message says every {...} is a placeholder
// block, names the block and how to keep braces out of the template.
TEST(ValidateAliasDefinitionTest, LiteralBracesAreExplained) {
  // The explanation is appended to the undefined-parameter message only when a block looks like
  // literal braces. It lists ways to keep braces out of a command, and the test at the end checks
  // that the printf and group forms it offers do load.
  const std::string hint =
      " included, and its words are read as parameter names; keep braces "
      "out of the template: ( ...; ) for a group or a function body, "
      "v=$V; [ -n \"$v\" ] || v=default for ${V:-default}, printf "
      "'\\173 ... \\175' for text a program reads (awk \"$(printf "
      "'\\173print $1\\175')\"), or a file the command reads)";
  // Each undefined word of the block is listed: '{print $1}' gives ['print'] and
  // '{TARGET:-staging}' gives ['TARGET', 'staging']. A plain misspelt name gets no hint, and nme
  // is listed once even though it appears twice.
  expect_cases({
      {kProcess + "command: \"awk '{print $1}' {f}\"\nparameters: {f: {}}",
       {"'command' references undefined parameters: ['print'] (every {...} "
        "of a template is a placeholder block, '{print $1}'" +
        hint}},
      {kProcess + "command: 'echo ${TARGET:-staging}'",
       {"'command' references undefined parameters: ['TARGET', 'staging'] "
        "(every {...} of a template is a placeholder block, "
        "'{TARGET:-staging}'" +
        hint}},
      // A misspelt name or call argument is no literal brace.
      {kProcess + "command: 'echo {nme} {trim(nme)}'",
       {"'command' references undefined parameters: ['nme']"}},
  });
  // What the hint offers loads.
  EXPECT_THAT(
      validate(kProcess + "command: |\n  awk \"$(printf '\\173print "
                          "$1\\175')\"\n  (echo a; echo b) > /dev/null\n"),
      IsEmpty());
}

// Names are sorted and listed once each: {host} and escape(host) give a single 'host', after
// 'port'. A container command is not checked. Messages follow the walk order: command, files
// content, environment values, volume content, then output sources. files location, volume source
// and location, and the volume content of a process alias are not reported.
TEST(ValidateAliasDefinitionTest, ListsUndefinedParametersSorted) {
  expect_cases({
      {kProcess + "command: 'run {port} {host} {user} {escape(host)}'\n"
                  "parameters: {user: {}}",
       {"'command' references undefined parameters: ['host', 'port']"}},
      {kContainer + "command: 'run {x}'", {}},
      {kProcess +
           "command: '{a}'\nfiles: [{location: '{loc}', content: '{b}'}]\n"
           "environment: {E: '{c}'}\nvolumes: [{content: '{v}'}]\n"
           "output: {multiple_values: [{parameter_name: o, source: '{d}/x'}]}",
       {"'command' references undefined parameters: ['a']",
        "'files[0].content' references undefined parameters: ['b']",
        "'environment.E' references undefined parameters: ['c']",
        "'output.multiple_values[0].source' references undefined parameters: "
        "['d']"}},
      {kContainer +
           "volumes: [{source: '{s}/', location: '/{l}/', content: ~}, "
           "{content: '{v} {w}'}]\n"
           "output: {single_value: {source: '{out}', content-type: t}}",
       {"'volumes[1].content' references undefined parameters: ['v', 'w']",
        "'output.single_value.source' references undefined parameters: "
        "['out']"}},
  });
}

// With no early stop, each step adds its message in the fixed walk order. The undefined {q} in
// output comes last, after timeout, because the placeholder check is the final step.
TEST(ValidateAliasDefinitionTest, RunsEveryStepInOrder) {
  const auto errors = validate(R"(
type: process
mode: batch
parameters: {p: 1}
preserveStreams: [{stream: x}]
exitCodeMap: {abc: 500}
environment: {N: {a: 1}}
output: {single_value: {source: '{q}'}}
timeout: 0
)");
  EXPECT_THAT(
      errors,
      ElementsAre(
          "missing mandatory field 'name'",
          "mode must be one of ['inline'], got 'batch'",
          "parameter 'p' must be a mapping",
          "process alias missing mandatory field 'command'",
          "preserveStreams[0]: 'stream' must be one of ['stderr', 'stdout'], "
          "got 'x'",
          "exitCodeMap: invalid key 'abc'",
          "environment variable 'N' value must be a plain scalar (e.g. "
          "MY_VAR: \"value\"), not a mapping",
          "output.single_value missing 'content-type'",
          "timeout must be a positive integer, got 0",
          "'output.single_value.source' references undefined parameters: "
          "['q']"));
}

// A forged "_exit_code_map" in the input is replaced by none when there is no exitCodeMap. An
// invalid key drops only its own entry: '1-5' is kept as kind range, 1 to 5, status 500, no text,
// raw key "1-5". The stored Value and out.config both reflect the mutated config.
TEST(ValidateAliasDefinitionTest, StoresTheParsedExitCodeMap) {
  Value config = yaml(kProcess + "_exit_code_map: forged");
  EXPECT_THAT(validate_alias_definition(config), IsEmpty());
  ASSERT_NE(config.find("_exit_code_map"), nullptr);
  EXPECT_TRUE(config.get("_exit_code_map").is_none());

  config = yaml(kProcess + "exitCodeMap: {1-5: 500, abc: 1}");
  AliasDefinition out;
  EXPECT_THAT(validate_alias_definition(config, Value(), &out),
              ElementsAre("exitCodeMap: invalid key 'abc'"));
  ParsedExitCodeMap expected;
  expected.entries = {{"range", 1, 5, 500, std::nullopt, "1-5"}};
  EXPECT_EQ(out.exit_code_map, expected);
  EXPECT_EQ(config.get("_exit_code_map"), expected.to_value());
  EXPECT_EQ(out.config, config);
}

// Only a validator that compiled is kept: the bad pattern and the parameter without a validator
// are absent. So validate_parameters, which works from out, reports only 'user' and lets bad: x
// through.
TEST(ValidateAliasDefinitionTest, CompilesTheValidatorsOnce) {
  Value config = yaml(kProcess + R"(
parameters:
  user: {validator: '^[a-z]+$'}
  bad: {validator: '('}
  free: {}
)");
  AliasDefinition out;
  validate_alias_definition(config, Value(), &out);
  ASSERT_EQ(out.validators.size(), 1u);
  EXPECT_EQ(out.validators.at("user")->pattern(), "^[a-z]+$");
  EXPECT_EQ(out.name(), "p");
  EXPECT_EQ(out.type(), "process");
  EXPECT_THAT(
      validate_parameters(testing::yaml_map("{user: Bob, bad: x}"), out),
      ElementsAre("Parameter 'user' failed validation against "
                  "'^[a-z]+$'"));
}

// CaptureSink collects log output for the test. '*' covers codes 1-255, so the later '3' can never
// match; that is logged as a warning while the alias stays valid.
TEST(ValidateAliasDefinitionTest, LogsOverlapsButStaysValid) {
  logger::CaptureSink sink;
  EXPECT_THAT(validate(kProcess + "exitCodeMap: {'*': 500, 3: 404}"),
              IsEmpty());
  EXPECT_TRUE(sink.contains("Alias 'p': exitCodeMap entry '3'"));
}

// Shapes no rule foresees: each alias is rejected with a message and never
// throws, and the good alias of the same file is accepted.
TEST(ValidateAliasDefinitionTest, RejectsMalformedShapesWithoutThrowing) {
  // Keys without a name field get their name from the map key in the loop below. Each bad alias
  // breaks a different rule, including date-typed keys and values and wrong types at every level.
  const Value file = yaml(R"(
good:
  type: container
  mode: inline
  image: alpine
  parameters: {name: {validator: '^\w*$', default: world}}
  command: 'echo {name}'
  exitCodeMap: {0: 200, 1-5: {status: 500, text: Failed}, '*': 503}
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
bad_volumes: {type: container, mode: inline, image: a, volumes: 5, output: x}
bad_output: {type: process, mode: inline, command: c, output: 'x'}
bad_validator: {type: process, mode: inline, command: c, parameters: {p: {validator: 5}}}
bad_lists: {type: process, mode: inline, command: [c], files: abc, environment: 3}
bad_keys: {type: process, exitCodeMap: {1: {status: 404, 2: a, b: c, ~: d, 2024-01-31: e}}}
bad_nested: {type: container, volumes: [{source: [a], content: {x: 1}}], output: {multiple_values: {a: 1}}}
bad_date: {type: process, exitCodeMap: {2024-01-31: 500}, timeout: 2024-01-31}
bad_everything: {name: [1], type: {a: 1}, mode: [], parameters: 5, preserveStreams: {}, output: [1]}
)");
  for (const auto& [key, definition] : file.as_map()) {
    // The definition is copied so that the name and the "_exit_code_map" written into it leave the
    // file Value unchanged.
    Value config = definition;
    config.mutable_map().set("name", key);
    std::vector<std::string> errors;
    EXPECT_NO_THROW(errors = validate_alias_definition(config));
    if (key == Value("good")) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      EXPECT_THAT(errors, Not(IsEmpty())) << plain_text_form(key);
    }
    // "_exit_code_map" is written for every mapping definition, whether its exitCodeMap is absent,
    // invalid or valid.
    EXPECT_NE(config.find("_exit_code_map"), nullptr);
  }
  // Unknown keys of a status mapping are reported sorted for display: integer, string, date, then
  // None. The 404 status itself is valid.
  Value config = yaml(R"(
name: x
type: process
exitCodeMap: {1: {status: 404, 2: a, b: c, ~: d, 2024-01-31: e}}
)");
  EXPECT_THAT(validate_alias_definition(config),
              ::testing::Contains("exitCodeMap[1]: unexpected key(s) [2, 'b', "
                                  "2024-01-31, None]"));
}

TEST(ValidateAliasDefinitionTest, RejectsADefinitionThatIsNoMapping) {
  // A list is not a mapping: the only error is the fixed message, and the config stays exactly as
  // it was, with no name or map added.
  Value config = Value::list({"a"});
  AliasDefinition out;
  EXPECT_THAT(validate_alias_definition(config, Value(), &out),
              ElementsAre("alias definition must be a mapping"));
  EXPECT_EQ(config, Value::list({"a"}));
}

}  // namespace
}  // namespace korvane
