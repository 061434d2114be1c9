/*
 * Binds an executor to its configuration and answer memory, and finds the process-wide executor.
 * execute_alias narrows a name to a definition, fills defaults and validates them, then dispatches
 * by the alias's kind to the process or container run.
 */
#include "executor/executor.h"

#include "config/config.h"
#include "validator/parameters.h"

namespace korvane {

Executor::Executor() : config_(config()), answers_(AnswerMemory::shared()) {}
Executor::Executor(Labels container_labels)
    : config_(config()),
      answers_(AnswerMemory::shared()),
      container_labels_(std::move(container_labels)) {}
Executor::Executor(const Config& config, Labels container_labels)
    : config_(config),
      answers_(AnswerMemory::shared()),
      container_labels_(std::move(container_labels)) {}
Executor::Executor(const Config& config, AnswerMemory& answers)
    : config_(config), answers_(answers) {}
Executor::~Executor() = default;

InstanceSlot<Executor>& executor_slot() {
  // constinit makes the slot ready before any dynamic initialisation, so a lookup during start-up
  // finds it empty rather than unmade.
  static constinit InstanceSlot<Executor> slot;
  return slot;
}

Executor& executor() {
  if (Executor* owned = executor_slot().get()) return *owned;
  // Made only when no executor is installed; the first call that finds the slot empty builds it.
  static Executor standalone;
  return standalone;
}

int64_t _resolve_timeout(const TypedAlias& alias,
                         std::optional<int64_t> max_timeout) {
  // With an alias timeout of 600 and MaxTimeout 300, the limit is 300; with MaxTimeout unset, 900
  // or 600, it stays 600.
  if (max_timeout && alias.timeout > *max_timeout) return *max_timeout;
  return alias.timeout;
}

ExecutionResult Executor::execute_alias(std::string_view alias_name,
                                        const RequestParameters* parameters) {
  // A null pointer becomes empty parameters; a non-null one is copied, so the caller's parameters
  // stay unchanged.
  return execute_alias(alias_name,
                       parameters ? *parameters : RequestParameters());
}

ExecutionResult Executor::execute_alias(std::string_view alias_name,
                                        RequestParameters parameters) {
  const AliasPtr alias = config_.get_alias(alias_name);
  // A config that is not a non-empty mapping counts as not found, the same as a failed lookup.
  if (!alias || !alias->config.is_map() || alias->config.as_map().empty()) {
    return ExecutionResult::failure("Alias " + quoted_text(alias_name) +
                                    " not found");
  }
  return execute_alias(*alias, std::move(parameters));
}

ExecutionResult Executor::execute_alias(const AliasDefinition& alias,
                                        RequestParameters parameters) {
  // Defaults are filled first, so validation judges the values the run will use.
  RequestParameters filled = apply_defaults(std::move(parameters), alias);
  std::vector<std::string> errors = validate_parameters(filled, alias);
  if (!errors.empty()) {
    // Errors {"a", "b"} give "Parameter validation failed: a, b", and the separate list is kept in
    // Refused.errors.
    std::string joined;
    for (const std::string& e : errors) {
      if (!joined.empty()) joined += ", ";
      joined += e;
    }
    return ExecutionResult(
        Refused{std::move(errors), "Parameter validation failed: " + joined});
  }
  switch (alias.typed.kind) {
    case AliasKind::kProcess:
      return _execute_process(alias, filled);
    case AliasKind::kContainer:
      return _execute_container(alias, filled);
    case AliasKind::kOther:
      break;
  }
  // The mapping only for the message, which shows the value as written.
  const Value* type = alias.config.find("type");
  return ExecutionResult::failure("Unknown alias type: " +
                                  quoted_form(type ? *type : Value()));
}

}  // namespace korvane
