#include "api/alias_endpoint.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/http_application.h"
#include "api/json_value.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/unicode.h"
#include "core/value.h"
#include "executor/executor.h"
#include "logger/logger.h"
#include "validator/exit_status.h"
#include "validator/parameters.h"

namespace korvane {

namespace {

using http::Request;
using http::Response;

const std::string kTooManyJsonValues = "Too many JSON values (at most " +
                                       std::to_string(http::kMaxJsonValues) +
                                       ")";
const std::string kNamesTooLong = "Parameter names too long (at most " +
                                  std::to_string(kMaxParameterNameBytes) +
                                  " bytes in all)";

// Whether the names of `params` fit kMaxParameterNameBytes: validation
// echoes each name it does not know, in the answer and the log line.
bool names_fit(const RequestParameters& params) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : params) {
    bytes += name.is_text() ? name.as_text().size() : 0;
    if (bytes > kMaxParameterNameBytes) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

Response errors_answer(const std::vector<std::string>& errors) {
  ValueList list(errors.begin(), errors.end());
  return Response::json(400, Value::map({{"errors", Value(std::move(list))}}));
}

std::optional<int64_t> returncode_of(const ExecutionResult& result) {
  const Completed* done = result.completed();
  return done ? std::optional<int64_t>(done->returncode) : std::nullopt;
}

// The audit fields of the alias's type: present, as null, until the run
// fills them.
void preset_run_fields(const AliasDefinition& alias, RequestState& state) {
  if (alias.typed.kind == AliasKind::kProcess) {
    state.pid.emplace();
    state.exit_code.emplace();
  } else if (alias.typed.kind == AliasKind::kContainer) {
    state.container_id.emplace();
    state.image_id.emplace();
    state.exit_code.emplace();
  }
}

void copy_run_fields(const ExecutionResult& result, RequestState& state) {
  if (const ProcessIds* process = result.process_ids();
      process && process->pid) {
    state.pid.emplace(*process->pid);
  }
  if (const ContainerIds* container = result.container_ids()) {
    const std::optional<std::string>& id = container->container_id;
    if (id && !id->empty()) state.container_id.emplace(*id);
    const std::optional<std::string>& image = container->image_id;
    if (image && !image->empty()) state.image_id.emplace(*image);
  }
  if (std::optional<int64_t> code = returncode_of(result)) {
    state.exit_code.emplace(*code);
  }
}

}  // namespace

Response busy_answer() {
  Response answer = Response::text(503, "Service busy, try again later");
  answer.set_header("Retry-After", std::to_string(kBusyRetrySeconds));
  return answer;
}

namespace {

// The answer to a run that timed out, was refused or failed; none for a
// run that completed, whose answer comes from its outputs.
std::optional<Response> failed_run_answer(const Request& request,
                                          const std::string& alias_name,
                                          const ExecutionResult& result,
                                          RequestState& state) {
  const std::string quoted = quoted_text(alias_name);
  if (result.no_room()) {
    state.app_code = CODE_SERVICE_UNAVAILABLE;
    logger::warning("Alias " + quoted +
                    " refused: " + result.error().value_or(""));
    return busy_answer();
  }
  if (const auto* over = std::get_if<TimedOut>(&result.outcome)) {
    state.app_code = CODE_EXECUTION_TIMEOUT;
    logger::warning("Alias " + quoted + " execution timed out: " + over->error);
    return Response::text(408, "Execution timed out");
  }
  if (const auto* refused = std::get_if<Refused>(&result.outcome)) {
    state.app_code = CODE_INVALID_PARAMETERS;
    logger::warning("Parameter validation failed for alias " + quoted +
                    " (executor): " + joined(refused->errors));
    return errors_answer(refused->errors);
  }
  if (const auto* failed = std::get_if<Failed>(&result.outcome)) {
    if (failed->not_set_up) {
      // Answered and logged as any request that fails outside its run.
      logger::error("Exception on " + request.path() + " [" +
                    request.method() + "]: " + failed->error);
      return http::Application::internal_error();
    }
    state.app_code = CODE_PROCESSING_FAILED;
    logger::error("Alias " + quoted + " failed: " + failed->error);
    return Response::text(500, "Internal server error");
  }
  return std::nullopt;
}

}  // namespace

ParsedParams _parse_params(const Request& request) {
  const std::optional<http::MediaType> media =
      http::parse_media_type(request.content_type());
  const std::string_view type = media ? media->type : std::string_view();
  if (type == "application/json") {
    http::BoundedJson read = request.json();
    if (read.too_many_values) return {std::nullopt, kTooManyJsonValues};
    std::optional<Value>& body = read.value;
    if (!body || body->is_none()) return {std::nullopt, "Invalid JSON"};
    if (!body->is_map()) {
      return {std::nullopt, "Request body must be a JSON object"};
    }
    // Taken, not copied: a large value is not held twice.
    RequestParameters params = std::move(body->mutable_map());
    if (!names_fit(params)) return {std::nullopt, kNamesTooLong};
    return {std::move(params), std::nullopt};
  }
  if (type == "application/x-www-form-urlencoded" ||
      type == "multipart/form-data") {
    http::FormRead read = request.form();
    if (read.error) return {std::nullopt, std::move(read.error)};
    RequestParameters params;
    for (auto& [name, value] : read.fields) {
      if (!params.contains(name)) {
        params.set(Value(std::move(name)), Value(std::move(value)));
      }
    }
    if (!names_fit(params)) return {std::nullopt, kNamesTooLong};
    return {std::move(params), std::nullopt};
  }
  // The body itself, not a declared length: a chunked body has none.
  if (!request.body().empty()) {
    return {std::nullopt, "Unsupported content type"};
  }
  return {RequestParameters(), std::nullopt};
}

std::string _resolve_source(const std::string& source,
                            const ExecutionResult& result) {
  const Completed* done = result.completed();
  if (done == nullptr) return source == "%exitCode" ? "0" : "";
  if (source == "%stdOut") return done->stdout_text;
  if (source == "%stdErr") return done->stderr_text;
  if (source == "%exitCode") return std::to_string(done->returncode);
  const std::string* text = done->file_outputs.find(source);
  return text != nullptr ? *text : "";
}

namespace {

// Where the value of `source` lies in `result`; null for "%exitCode" and
// for a source without a value.
std::string* source_text(const std::string& source, ExecutionResult& result) {
  Completed* done = std::get_if<Completed>(&result.outcome);
  if (done == nullptr || source == "%exitCode") return nullptr;
  if (source == "%stdOut") return &done->stdout_text;
  if (source == "%stdErr") return &done->stderr_text;
  return done->file_outputs.find(source);
}

// The value of `source`, taken out of `result` (the last use of it).
std::string take_source(const std::string& source, ExecutionResult& result) {
  std::string* text = source_text(source, result);
  if (text == nullptr) return _resolve_source(source, result);
  return std::move(*text);
}

using Member = OutputMember;

// The members of a "multiple_values" answer as a JSON object keeps them: a
// name given again keeps its first place and takes the later source.
std::vector<Member> members_of(const std::vector<OutputMember>& items) {
  std::vector<Member> members;
  for (const OutputMember& item : items) {
    auto same =
        std::find_if(members.begin(), members.end(),
                     [&](const Member& m) { return m.name == item.name; });
    if (same != members.end()) {
      same->source = item.source;
    } else {
      members.push_back(item);
    }
  }
  return members;
}

// The JSON object of the members, written straight from the run's
// values; each value is given up after its last use, so that the answer
// and the values it is made of are held together only while it is made.
std::optional<std::string> json_members(const std::vector<Member>& members,
                                        ExecutionResult& result) {
  size_t size = 3;  // {, } and the line end
  std::map<std::string, size_t> uses;
  for (const Member& m : members) {
    const std::string* text = source_text(m.source, result);
    size += unicode::json_quoted_size(m.name) + 2 +
            (text ? unicode::json_quoted_size(*text) : 24);
    ++uses[m.source];
  }
  // The answer takes the place of the values it is made of, which go as
  // it is written: only what it holds beyond them is taken.
  size_t sources = 0;
  for (const auto& [source, count] : uses) {
    const std::string* text = source_text(source, result);
    sources += text ? text->size() : 0;
  }
  if (result.memory && size > sources && !result.memory->take(size - sources)) {
    return std::nullopt;
  }
  std::string body;
  body.reserve(size);
  body += '{';
  for (const Member& m : members) {
    if (body.size() > 1) body += ',';
    http::append_json_text(body, m.name);
    body += ':';
    std::string* text = source_text(m.source, result);
    if (text == nullptr) {
      http::append_json_text(body, _resolve_source(m.source, result));
    } else if (--uses[m.source] > 0) {
      http::append_json_text(body, *text);
    } else {
      // Its last use: it goes as it is written.
      http::append_json_text_giving_back(body, *text);
      std::string().swap(*text);
    }
  }
  body += "}\n";
  return body;
}

}  // namespace

Response _build_response(const AliasDefinition& alias,
                         ExecutionResult&& result) {
  const OutputSection& output = alias.typed.output;
  Response answer;
  if (output.form == OutputSection::Form::kSingle) {
    answer.set_body(take_source(output.single.source, result));
    answer.set_content_type(output.content_type);
  } else if (output.form == OutputSection::Form::kMultiple) {
    std::optional<std::string> body =
        json_members(members_of(output.members), result);
    if (!body) return busy_answer();
    answer.set_body(std::move(*body));
    answer.set_content_type(http::kJsonContentType);
  } else {
    answer.set_body(take_source("%stdOut", result));
    answer.set_content_type("text/plain");
  }
  if (result.memory) {
    // What the answer holds from here on: its body alone.
    if (Completed* done = std::get_if<Completed>(&result.outcome)) {
      std::string().swap(done->stdout_text);
      std::string().swap(done->stderr_text);
      done->file_outputs = FileOutputs();
    }
    // The body came out of what the share holds, so this mostly gives
    // back; a share that cannot grow to the body answers busy.
    if (!result.memory->hold(answer.body().size())) return busy_answer();
    answer.hold(
        std::shared_ptr<const AnswerMemory::Lease>(std::move(result.memory)));
  }
  return answer;
}

bool API::alias_wants_body(Request& request) {
  RequestState& state = request.context<RequestState>();
  state.caller = auth_.authenticate_request(
      [&request](std::string_view name) { return request.header(name); });
  if (!*state.caller) return false;
  request.set_user((*state.caller)->user_id);
  const std::vector<std::string>& allowed = (*state.caller)->allowed_aliases;
  return std::find(allowed.begin(), allowed.end(),
                   request.route_param("alias_name")) != allowed.end();
}

Response API::no_run_slot(const std::string& user,
                          const std::string& alias_name) {
  std::uint64_t held_back = 0;
  if (busy_lines_.admit(std::chrono::steady_clock::now(), &held_back)) {
    if (held_back != 0) {
      logger::warning(std::to_string(held_back) +
                      " more requests answered 503 for want of a run slot");
    }
    logger::warning("No run slot for alias " + quoted_text(alias_name) +
                    " of user " + quoted_text(user) + " within " +
                    std::to_string(run_limits_.patience.count()) +
                    " ms: answered 503");
  }
  Response answer = Response::text(503, "Too many runs in progress");
  answer.set_header("Retry-After", "5");
  return answer;
}

Response API::execute(Request& request) {
  const std::string alias_name(request.route_param("alias_name"));
  // Made only for a message: most requests never need it.
  auto quoted = [&alias_name] { return quoted_text(alias_name); };
  RequestState& state = request.context<RequestState>();

  // Judged from the header already when the server asked before the body.
  const std::optional<AuthInfo> caller =
      state.caller ? std::move(*state.caller)
                   : auth_.authenticate_request([&request](std::string_view n) {
                       return request.header(n);
                     });
  if (!caller) {
    state.app_code = CODE_AUTH_FAILED;
    logger::warning("Authentication failed for alias " + quoted());
    return Response::text(401, "");
  }
  state.user_id = caller->user_id;
  const std::vector<std::string>& allowed = caller->allowed_aliases;
  if (std::find(allowed.begin(), allowed.end(), alias_name) == allowed.end()) {
    state.alias_name = alias_name;
    state.app_code = CODE_ALIAS_NOT_PERMITTED;
    logger::warning("User " + quoted_text(caller->user_id) +
                    " not permitted to access alias " + quoted());
    return Response::text(403, "");
  }
  state.alias_name = alias_name;

  ParsedParams parsed = _parse_params(request);
  if (parsed.error) {
    state.app_code = CODE_INVALID_REQUEST;
    logger::warning("Invalid request body for alias " + quoted() + ": " +
                    *parsed.error);
    return Response::text(400, *parsed.error);
  }
  RequestParameters& params = *parsed.params;
  // The parameters hold what is needed: a large body need not stay too.
  request.set_body(std::string());

  const AliasPtr alias = config_.get_alias(alias_name);
  if (!alias || !is_filled(alias->config)) {
    state.app_code = CODE_ALIAS_NOT_FOUND;
    const std::string message = "Alias " + quoted() + " not found";
    logger::warning(message);
    return Response::text(404, message);
  }
  preset_run_fields(*alias, state);

  const std::vector<std::string> errors = validate_parameters(params, *alias);
  if (!errors.empty()) {
    state.app_code = CODE_INVALID_PARAMETERS;
    logger::warning("Parameter validation failed for alias " + quoted() + ": " +
                    joined(errors));
    return errors_answer(errors);
  }

  if (before_run_hook_) before_run_hook_();
  RunSlots::Slot slot = run_slots_.acquire(
      caller->user_id, RunSlots::Clock::now() + run_limits_.patience);
  if (!slot) {
    state.app_code = CODE_SERVICE_UNAVAILABLE;
    return no_run_slot(caller->user_id, alias_name);
  }
  // The definition looked up above runs and answers, whatever a reload
  // installs meanwhile. The parameters are handed over: the run fills
  // defaults in them rather than in a copy.
  ExecutionResult result = executor_.execute_alias(*alias, std::move(params));
  slot.reset();
  copy_run_fields(result, state);
  if (auto refusal = failed_run_answer(request, alias_name, result, state)) {
    return std::move(*refusal);
  }

  const ResolvedExitStatus resolved =
      resolve_exit_status(alias->exit_code_map, returncode_of(result));
  state.app_code = resolved.status == kPlainSuccessStatus
                       ? CODE_SUCCESS
                       : CODE_EXECUTION_FAILED;
  Response answer = _build_response(*alias, std::move(result));
  if (answer.status() == 503) {
    state.app_code = CODE_SERVICE_UNAVAILABLE;
    logger::warning("Alias " + quoted() +
                    " refused: no answer memory came free in time");
    return answer;
  }
  if (resolved.text) {
    answer.set_status(resolved.status);
    answer.set_reason(*resolved.text);
  }
  return answer;
}

}  // namespace korvane
