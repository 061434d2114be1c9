/*
 * Implements the Docker Engine client on the Engine HTTP API. Each public method describes its
 * request as a Call (method, target, body, headers, whether it may wait without limit).
 * request_for turns a Call into an HttpRequest with its timeout and cancellation. send, stream or
 * a chunk callback then performs it through the Transport, and any HTTP status of 400 or more
 * becomes a DockerError via status_error. JSON answers go through parse_object and are read
 * leniently, so a missing or mistyped member gives an empty value. create resolves the endpoint
 * from the environment with the options laid over it, and can ping the engine before returning the
 * client.
 */
#include "docker/client.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "docker/reference.h"
#include "docker/transport.h"

namespace korvane::docker {

namespace {

using nlohmann::json;

// API version prefix put before every path except /_ping.
constexpr char kApi[] = "/v1.41";
// Base64 of "{}": no credentials; the engine wants the header on a push.
constexpr char kNoAuth[] = "X-Registry-Auth: e30=";

// Compact one-line output; the replace handler substitutes invalid UTF-8 in strings instead of
// throwing, so user text such as labels or env cannot make serialization fail.
std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The engine's own "message", else the body, else the status.
std::string error_message(long status, const std::string& body) {
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing,
  // and the code falls through to the raw body.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  // Trailing whitespace is cut and the text is capped at 1000 characters, e.g. "oops\n" gives end
  // 3 and "oops". An empty or all-whitespace body falls back to the status text.
  size_t end = body.find_last_not_of(" \t\r\n");
  if (end != std::string::npos)
    return body.substr(0, std::min(end + 1, size_t{1000}));
  return "Docker Engine answered HTTP " + std::to_string(status);
}

DockerError status_error(long status, const std::string& body) {
  // Only 404 and 409 get their own kinds; every other status is kOther, with the number kept in
  // the error.
  ErrorKind kind = status == 404   ? ErrorKind::kNotFound
                   : status == 409 ? ErrorKind::kConflict
                                   : ErrorKind::kOther;
  return {kind, static_cast<int>(status), error_message(status, body)};
}

// Status 0 marks an error that did not come from an HTTP answer; ping relies on this to leave such
// errors without its host prefix.
DockerError malformed(const std::string& what) {
  return {ErrorKind::kOther, 0,
          "Unexpected answer from the Docker Engine to " + what};
}

// Empty when the key is missing or not a string; container_create treats an empty Id as a
// malformed answer.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Items that are not strings are skipped, so the list may be shorter than the engine's array.
std::vector<std::string> text_list(const json& object, const char* key) {
  std::vector<std::string> texts;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return texts;
  for (const json& item : *it) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A transport or status error passes through unchanged. A body that is invalid JSON or not an
// object, such as an array, becomes malformed(what).
Result<json> parse_object(const Result<std::string>& body,
                          const std::string& what) {
  if (!body.ok()) return body.error();
  json parsed = json::parse(body.value(), nullptr, false);
  if (!parsed.is_object()) return malformed(what);
  return parsed;
}

Status discard(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  return {};
}

// Only the id is escaped; rest is appended as given, so it must bring its own leading slash and
// any query.
std::string container_path(std::string_view id, std::string_view rest) {
  return std::string(kApi) + "/containers/" + path_escape(id) +
         std::string(rest);
}

// Every stdin, tty and attach flag is false, so the container runs detached and its output is read
// later through container_logs. Cmd is set only when given, leaving the image default otherwise.
// Env entries become NAME=value, and binds become host:container with ":mode" only when a mode is
// set.
std::string create_body(const ContainerSpec& container) {
  json body = {{"Image", container.image}, {"Tty", false},
               {"OpenStdin", false},       {"StdinOnce", false},
               {"AttachStdin", false},     {"AttachStdout", false},
               {"AttachStderr", false}};
  if (container.cmd) body["Cmd"] = *container.cmd;
  json env = json::array();
  for (const auto& [name, value] : container.env)
    env.push_back(name + "=" + value);
  body["Env"] = env;
  json labels = json::object();
  for (const auto& [key, value] : container.labels) labels[key] = value;
  body["Labels"] = labels;
  json binds = json::array();
  for (const Bind& bind : container.binds) {
    std::string text = bind.host_path + ":" + bind.container_path;
    if (!bind.mode.empty()) text += ":" + bind.mode;
    binds.push_back(text);
  }
  body["HostConfig"] = {{"Binds", binds}};
  return json_text(body);
}

// The environment gives the defaults; a non-empty host or any set TLS option from the caller
// overrides them.
Result<Endpoint> endpoint_for(const ClientOptions& options) {
  EndpointSettings settings = endpoint_settings_from_env();
  if (!options.host.empty()) settings.host = options.host;
  if (options.tls_verify) settings.tls_verify = *options.tls_verify;
  if (options.cert_path) settings.cert_path = *options.cert_path;
  return resolve_endpoint(settings);
}

}  // namespace

// Built with designated initializers at each call site; unnamed fields keep these defaults, so an
// unnamed method means GET.
struct Client::Call {
  const char* method = "GET";
  std::string target;
  std::string body;
  std::vector<std::string> headers;
  bool waits = false;  // no time limit unless the caller gives one
};

// Any exception while resolving the endpoint or building the transport becomes a kOther error.
// When check_engine is set, a failed ping returns its error and the new client is dropped.
Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  try {
    Result<Endpoint> endpoint = endpoint_for(options);
    if (!endpoint.ok()) return endpoint.error();
    auto transport = std::make_unique<Transport>(std::move(endpoint.value()),
                                                 options.connect_timeout);
    std::shared_ptr<Client> client(
        new Client(std::move(transport), std::move(options)));
    if (client->options_.check_engine) {
      Status alive = client->ping();
      if (!alive.ok()) return alive.error();
    }
    return client;
  } catch (const std::exception& e) {
    return DockerError{
        ErrorKind::kOther, 0,
        std::string("Cannot create a Docker client: ") + e.what()};
  }
}

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

Client::~Client() = default;

const std::string& Client::host() const { return transport_->host(); }

void Client::close() { transport_->close(); }

bool Client::closed() const { return transport_->closed(); }

// Timeout rule: a caller's positive timeout is used, and a caller's zero or negative timeout means
// no limit. Without a caller timeout, the client default applies unless the call waits. For
// example, container_wait with no caller timeout has no limit.
HttpRequest Client::request_for(Call call, const CallOptions& options) const {
  HttpRequest request;
  request.method = call.method;
  request.target = std::move(call.target);
  request.body = std::move(call.body);
  request.headers = std::move(call.headers);
  request.cancel = options.cancel;
  if (options.timeout) {
    if (options.timeout->count() > 0) request.timeout = options.timeout;
  } else if (!call.waits) {
    request.timeout = options_.request_timeout;
  }
  return request;
}

// Any status of 400 or more becomes an error carrying the engine's message; on success the body is
// moved out.
Result<std::string> Client::send(Call call, const CallOptions& options) const {
  Result<HttpResponse> response =
      transport_->perform(request_for(std::move(call), options));
  if (!response.ok()) return response.error();
  if (response.value().status >= 400) {
    return status_error(response.value().status, response.value().body);
  }
  return std::move(response.value().body);
}

// Progress chunks go to the reader while they arrive. The HTTP status is checked before finish,
// and an error reported inside the progress stream fails the call even though the status was below
// 400, keeping that status in the error.
Status Client::stream(Call call, const CallOptions& options) const {
  call.waits = true;  // a stream runs as long as the engine sends
  HttpRequest request = request_for(std::move(call), options);
  ProgressReader reader;
  request.on_chunk = [&reader](std::string_view chunk) { reader.feed(chunk); };
  Result<HttpResponse> response = transport_->perform(request);
  if (!response.ok()) return response.error();
  long status = response.value().status;
  if (status >= 400) return status_error(status, response.value().body);
  reader.finish();
  if (reader.error()) {
    return DockerError{ErrorKind::kOther, static_cast<int>(status),
                       *reader.error()};
  }
  return {};
}

// HTTP errors are prefixed with the host and status, e.g. "The Docker Engine at <host> answered
// HTTP 400: ...". Errors with status 0 are returned as they are.
Status Client::ping(const CallOptions& options) const {
  Status answer = discard(send({.target = "/_ping"}, options));
  if (answer.ok() || answer.error().status == 0) return answer;
  // The engine's own text (say, a plain request to a TLS port) does not
  // say which engine answered.
  DockerError error = answer.error();
  error.message = "The Docker Engine at " + host() + " answered HTTP " +
                  std::to_string(error.status) + ": " + error.message;
  return error;
}

// Missing or mistyped fields leave empty strings or lists rather than failing.
Result<ImageInfo> Client::image_inspect(std::string_view reference,
                                        const CallOptions& options) const {
  std::string target =
      std::string(kApi) + "/images/" + path_escape(reference) + "/json";
  Result<json> parsed =
      parse_object(send({.target = target}, options), "an image lookup");
  if (!parsed.ok()) return parsed.error();
  ImageInfo info;
  info.id = text_member(parsed.value(), "Id");
  info.repo_tags = text_list(parsed.value(), "RepoTags");
  info.repo_digests = text_list(parsed.value(), "RepoDigests");
  return info;
}

// The reference is split into image and tag; the tag parameter is left out when the tag is empty.
Status Client::image_pull(std::string_view reference,
                          const CallOptions& options) const {
  PullTarget target = split_reference(reference);
  std::string path = std::string(kApi) + "/images/create?fromImage=" +
                     query_escape(target.from_image);
  if (!target.tag.empty()) path += "&tag=" + query_escape(target.tag);
  return stream({.method = "POST", .target = path}, options);
}

Status Client::image_push(std::string_view reference,
                          const CallOptions& options) const {
  PullTarget target = split_reference(reference);
  std::string path =
      std::string(kApi) + "/images/" + path_escape(target.from_image) + "/push";
  if (!target.tag.empty()) path += "?tag=" + query_escape(target.tag);
  return stream({.method = "POST", .target = path, .headers = {kNoAuth}},
                options);
}

// The tag parameter is always sent, even when the split gives an empty tag.
Status Client::image_tag(std::string_view source, std::string_view target,
                         const CallOptions& options) const {
  PullTarget name = split_reference(target);
  std::string path = std::string(kApi) + "/images/" + path_escape(source) +
                     "/tag?repo=" + query_escape(name.from_image) +
                     "&tag=" + query_escape(name.tag);
  return discard(send({.method = "POST", .target = path}, options));
}

Status Client::image_remove(std::string_view reference, bool force,
                            const CallOptions& options) const {
  std::string path = std::string(kApi) + "/images/" + path_escape(reference) +
                     (force ? "?force=1" : "?force=0");
  return discard(send({.method = "DELETE", .target = path}, options));
}

// The name query is added only when a name is given. A JSON answer without a string Id fails as
// malformed.
Result<std::string> Client::container_create(const ContainerSpec& container,
                                             const CallOptions& options) const {
  std::string path = std::string(kApi) + "/containers/create";
  if (container.name) path += "?name=" + query_escape(*container.name);
  Result<json> parsed =
      parse_object(send({.method = "POST",
                         .target = path,
                         .body = create_body(container),
                         .headers = {"Content-Type: application/json"}},
                        options),
                   "a container creation");
  if (!parsed.ok()) return parsed.error();
  std::string id = text_member(parsed.value(), "Id");
  if (id.empty()) return malformed("a container creation");
  return id;
}

Status Client::container_start(std::string_view id,
                               const CallOptions& options) const {
  return discard(send(
      {.method = "POST", .target = container_path(id, "/start")}, options));
}

// running stays false unless State.Running is a true boolean; exit_code is set only when ExitCode
// is an integer.
Result<ContainerInfo> Client::container_inspect(
    std::string_view id, const CallOptions& options) const {
  Result<json> parsed =
      parse_object(send({.target = container_path(id, "/json")}, options),
                   "a container lookup");
  if (!parsed.ok()) return parsed.error();
  const json& record = parsed.value();
  ContainerInfo info;
  info.id = text_member(record, "Id");
  info.image = text_member(record, "Image");
  auto state = record.find("State");
  if (state != record.end() && state->is_object()) {
    info.status = text_member(*state, "Status");
    auto running = state->find("Running");
    info.running = running != state->end() && running->is_boolean() &&
                   running->get<bool>();
    auto code = state->find("ExitCode");
    if (code != state->end() && code->is_number_integer()) {
      info.exit_code = code->get<int64_t>();
    }
  }
  return info;
}

// waits is true, so only a caller timeout bounds this call. Error.Message is copied only when
// non-empty.
Result<WaitResult> Client::container_wait(std::string_view id,
                                          const CallOptions& options) const {
  Result<json> parsed = parse_object(
      send({.method = "POST",
            .target = container_path(id, "/wait?condition=not-running"),
            .waits = true},
           options),
      "a container wait");
  if (!parsed.ok()) return parsed.error();
  WaitResult result;
  auto code = parsed.value().find("StatusCode");
  if (code != parsed.value().end() && code->is_number_integer()) {
    result.status_code = code->get<int64_t>();
  }
  auto error = parsed.value().find("Error");
  if (error != parsed.value().end() && error->is_object()) {
    std::string message = text_member(*error, "Message");
    if (!message.empty()) result.error = message;
  }
  return result;
}

Status Client::container_kill(std::string_view id,
                              const CallOptions& options) const {
  return discard(
      send({.method = "POST", .target = container_path(id, "/kill")}, options));
}

Result<Logs> Client::container_logs(std::string_view id, bool want_stdout,
                                    bool want_stderr,
                                    const CallOptions& options,
                                    size_t max_bytes,
                                    const LogAdmit& admit) const {
  // With neither stream wanted, no request is sent and empty Logs are returned.
  if (!want_stdout && !want_stderr) return Logs();
  std::string query = std::string("/logs?follow=0&stdout=") +
                      (want_stdout ? "1" : "0") +
                      "&stderr=" + (want_stderr ? "1" : "0");
  HttpRequest request =
      request_for({.target = container_path(id, query)}, options);
  // Read chunk by chunk so that a flood of output stops at the bound
  // instead of being held whole.
  LogDemultiplexer streams;
  size_t read = 0;
  bool over = false;
  bool refused = false;
  request.on_chunk = [&](std::string_view chunk) {
    // Written as max_bytes - read so the sum cannot overflow; read never exceeds max_bytes, so the
    // subtraction does not wrap. For example, with max 100, read 90 and a 20-byte chunk, 20 > 10
    // sets over.
    if (chunk.size() > max_bytes - read) {
      over = true;
      throw std::length_error("log bound");  // ends the transfer
    }
    // admit sees each chunk's size before it is counted, so it can refuse on a running total of
    // its own.
    if (admit && !admit(chunk.size())) {
      refused = true;
      throw std::length_error("log refused");  // ends the transfer
    }
    read += chunk.size();
    streams.feed(chunk);
  };
  Result<HttpResponse> response = transport_->perform(request);
  // The flags are checked before the response, so these reasons take precedence over whatever the
  // transport reports for the aborted transfer.
  if (over) {
    return DockerError{ErrorKind::kOther, 200,
                       "the container's logs exceed the limit of " +
                           std::to_string(max_bytes) + " bytes"};
  }
  if (refused) {
    return DockerError{ErrorKind::kCancelled, 200,
                       "the container's logs were refused while read"};
  }
  if (!response.ok()) return response.error();
  if (response.value().status >= 400) {
    return status_error(response.value().status, response.value().body);
  }
  // finish assembles the Logs from the demultiplexed chunks fed so far.
  return streams.finish();
}

Status Client::container_remove(std::string_view id, bool force,
                                const CallOptions& options) const {
  // v=0 asks the engine to keep the container's volumes; only force varies.
  std::string query = force ? "?force=1&v=0" : "?force=0&v=0";
  return discard(
      send({.method = "DELETE", .target = container_path(id, query)}, options));
}

}  // namespace korvane::docker
