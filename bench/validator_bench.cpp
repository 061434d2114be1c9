// Alias validation costs.
//
//   BM_ValidateParametersWithDefaults: apply_defaults then
//   validate_parameters, as every run does, for an alias of five parameters
//   with regular-expression validators.
//   BM_ValidateAliasDefinitions/variants:N: validate 1,000 typical alias
//   definitions (process and container, five parameters, an exit-code map
//   with ranges) as a start-up load does, keeping every definition with its
//   compiled validators until the load ends. N is the number of distinct
//   validator sets among the aliases: 50 (patterns shared, as in typical
//   alias directories) and 1,000 (every alias its own, the worst case: the
//   cost is then mostly compiling the patterns).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/yaml.h"
#include "validator/definition.h"
#include "validator/parameters.h"

namespace korvane {
namespace {

// Five parameters; `variant` changes every validator's text.
std::string parameters_yaml(int variant) {
  const std::string v = std::to_string(variant);
  return "parameters:\n"
         "  user: {validator: '^[a-z][a-z0-9_]{2," +
         std::to_string(31 + variant) +
         "}$'}\n"
         "  host: {validator: '^(?:h" +
         v +
         "|[A-Za-z0-9.-]{1,253})$'}\n"
         "  port: {validator: '^\\d{0,5}$|^p" +
         v +
         "$', default: 22}\n"
         "  speed: {validator: '^(fast|slow|s" +
         v +
         ")?$', default: fast}\n"
         "  tag: {validator: '^[\\w.-]*$|^t" +
         v + "$', default: latest}\n";
}

Value parse(const std::string& text) {
  Result<Value> value = parse_yaml(text);
  if (!value.ok()) {
    fprintf(stderr, "bad YAML: %s\n", value.error().message.c_str());
    abort();
  }
  return std::move(value).value();
}

std::string alias_yaml(int n, int variants) {
  std::string text = "name: alias-" + std::to_string(n) + "\nmode: inline\n";
  if (n % 2 == 0) {
    text +=
        "type: process\ncommand: ssh -p {port} {user}@{host} run "
        "{shell_quote(tag)} --{speed}\ntimeout: 30\n"
        "files: [{location: input.txt, content: '{tag}'}]\n"
        "preserveStreams: [{stream: stdout}, {stream: stderr, flatten: "
        "true}]\n";
  } else {
    text +=
        "type: container\nimage: registry.local/tool:1.2\n"
        "command: run {user} {host}\nrefreshImage: on-start\n"
        "volumes:\n"
        "  - {source: out/, location: /out/, preserve: flatten}\n"
        "  - {location: /etc/tool.conf, content: 'host={host}'}\n"
        "  - {source: /etc/hosts, location: /etc/hosts, mode: ro}\n";
  }
  text += parameters_yaml(n % variants);
  text +=
      "environment: {TOOL_USER: '{user}', TOOL_PORT: '{port}', DEBUG: 0}\n"
      "exitCodeMap: {0: 200, 1-9: {status: 400, text: Bad input}, "
      "10-19: 404, 20-: {status: 500, text: Failed}}\n"
      "output:\n"
      "  multiple_values:\n"
      "    - {parameter_name: out, source: '%stdOut'}\n"
      "    - {parameter_name: code, source: '%exitCode'}\n";
  return text;
}

void BM_ValidateParametersWithDefaults(benchmark::State& state) {
  Value config = parse(std::string("name: bench\ntype: process\n"
                                   "mode: inline\ncommand: c\n"
                                   "output: {single_value: {source: "
                                   "'%stdOut', content-type: text/plain}}\n") +
                       parameters_yaml(0));
  AliasDefinition alias;
  for (const std::string& error :
       validate_alias_definition(config, Value(), &alias)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const RequestParameters request =
      parse("{user: alice, host: build-01.example.org, speed: ''}").as_map();
  for (auto _ : state) {
    RequestParameters filled = apply_defaults(request, alias);
    std::vector<std::string> errors = validate_parameters(filled, alias);
    benchmark::DoNotOptimize(errors);
    if (!errors.empty()) state.SkipWithError("unexpected errors");
  }
}
BENCHMARK(BM_ValidateParametersWithDefaults)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void BM_ValidateAliasDefinitions(benchmark::State& state) {
  const int variants = static_cast<int>(state.range(0));
  std::vector<Value> definitions;
  for (int n = 0; n < 1000; ++n) {
    definitions.push_back(parse(alias_yaml(n, variants)));
  }
  const Value max_timeout(3600);
  for (auto _ : state) {
    std::vector<AliasDefinition> table;  // lives for the whole load
    table.reserve(definitions.size());
    for (const Value& definition : definitions) {
      Value copy = definition;  // as the loader does: a shallow copy
      AliasDefinition& alias = table.emplace_back();
      std::vector<std::string> errors =
          validate_alias_definition(copy, max_timeout, &alias);
      if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    }
    benchmark::DoNotOptimize(table);
    state.PauseTiming();
    // The load ends: release everything, the table's own block too, so
    // that no cost of tearing it down lands in the next timed round.
    std::vector<AliasDefinition>().swap(table);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ValidateAliasDefinitions)
    ->ArgName("variants")
    ->Arg(50)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
