#include "executor/executor.h"

#include <limits>

#include "config/config.h"
#include "validator/parameters.h"

namespace korvane {

Executor::Executor() : config_(config()) {}
Executor::Executor(Labels container_labels)
    : config_(config()), container_labels_(std::move(container_labels)) {}
Executor::Executor(const Config& config, Labels container_labels)
    : config_(config), container_labels_(std::move(container_labels)) {}
Executor::~Executor() = default;

Executor& executor() {
  static Executor* instance = new Executor();  // lives until exit
  return *instance;
}

int64_t _resolve_timeout(const Value& alias_cfg,
                         std::optional<int64_t> max_timeout) {
  const Value& own = alias_cfg.get("timeout");
  int64_t limit = 60;
  if (own.is_int() && own.as_int() != 0) limit = own.as_int();
  // Beyond 64 bits: the largest limit there is, which no clock reaches.
  if (own.is_big_int()) {
    const bool negative = own.as_big_int().digits.starts_with('-');
    limit = negative ? std::numeric_limits<int64_t>::min()
                     : std::numeric_limits<int64_t>::max();
  }
  if (own.is_bool() && own.as_bool()) limit = 1;
  if (max_timeout && limit > *max_timeout) limit = *max_timeout;
  return limit;
}

ExecutionResult Executor::execute_alias(std::string_view alias_name,
                                        const RequestParameters* parameters) {
  return execute_alias(alias_name,
                       parameters ? *parameters : RequestParameters());
}

ExecutionResult Executor::execute_alias(std::string_view alias_name,
                                        RequestParameters parameters) {
  const AliasPtr alias = config_.get_alias(alias_name);
  if (!alias || !alias->config.is_map() || alias->config.as_map().empty()) {
    return ExecutionResult::failure("Alias " + quoted_text(alias_name) +
                                    " not found");
  }
  return execute_alias(*alias, std::move(parameters));
}

ExecutionResult Executor::execute_alias(const AliasDefinition& alias,
                                        RequestParameters parameters) {
  RequestParameters filled = apply_defaults(std::move(parameters), alias);
  std::vector<std::string> errors = validate_parameters(filled, alias);
  if (!errors.empty()) {
    std::string joined;
    for (const std::string& e : errors) {
      if (!joined.empty()) joined += ", ";
      joined += e;
    }
    ExecutionResult r;
    r.validation_error = true;
    r.errors = std::move(errors);
    r.error = "Parameter validation failed: " + joined;
    return r;
  }
  const Value& type = alias.config.get("type");
  if (type.is_text() && type.as_text() == "process") {
    return _execute_process(alias, filled);
  }
  if (type.is_text() && type.as_text() == "container") {
    return _execute_container(alias, filled);
  }
  return ExecutionResult::failure("Unknown alias type: " + quoted_form(type));
}

}  // namespace korvane
