// The pieces of the alias route that turn a request body into parameters
// and a run's result into the answer, through the alias's output section.
//
// Thread-safe: the functions keep no state.

#ifndef KORVANE_API_ALIAS_ENDPOINT_H_
#define KORVANE_API_ALIAS_ENDPOINT_H_

#include <cstddef>
#include <optional>
#include <string>

#include "api/http_request.h"
#include "api/http_response.h"
#include "executor/execution_result.h"
#include "validator/alias.h"

namespace korvane {

// Most bytes the parameter names of one body may take in all. Validation
// names each parameter it does not know in the answer and in a log line;
// real names are short words, and this bound keeps a body of thousands of
// long names from costing megabytes of answer and log.
inline constexpr std::size_t kMaxParameterNameBytes = 64 * 1024;

// Exactly one member is set.
struct ParsedParams {
  std::optional<RequestParameters> params;
  std::optional<std::string> error;
};

// The request's parameters, by the media type of its Content-Type
// (type and subtype compared without regard to letter case, parameters
// read as RFC 9110 writes them; see http::parse_media_type):
// "application/json" takes the members of a JSON object body ("Invalid
// JSON" for a malformed or empty body or null, "Request body must be a
// JSON object" for any other JSON value); URL-encoded and multipart
// bodies give their fields (uploads skipped; a name that occurs again
// keeps its first value), or the reason their body does not parse (see
// http::parse_form). A JSON body of more than kMaxJsonValues values is
// "Too many JSON values (at most 10000)", a form of more than
// kMaxFormFields fields "Too many form fields (at most 10000)", found
// without reading the rest of the body. Parameter names (the first of
// each name) longer than kMaxParameterNameBytes in all are "Parameter
// names too long (at most 65536 bytes in all)". Any other type (none, or
// a text that is no media type, included) with a body that is not empty,
// framed by Content-Length or chunked, is "Unsupported content type";
// else no parameters. The query string is never read.
ParsedParams _parse_params(const http::Request& request);

// The value one output source names: "%stdOut", "%stdErr", "%exitCode"
// (decimal; "0" without a return code) or the collected output under that
// source as written; "" when there is none.
std::string _resolve_source(const std::string& source,
                            const ExecutionResult& result);

// Status 200 with the body of the alias's output section: `single_value`
// (its source, under its `content-type`, "text/plain" when absent), else
// `multiple_values` (a JSON object of texts), else the run's stdout as
// "text/plain". The result is handed over: values are moved into the
// answer, or written into it and given up, never copied whole; the run's
// share of answer memory goes with the answer (held until it has been
// sent), reduced to the body. An answer whose body the share cannot hold
// within its patience is the busy answer instead.
http::Response _build_response(const AliasDefinition& alias,
                               ExecutionResult&& result);

// Seconds a busy answer asks the client to wait before it tries again.
inline constexpr int kBusyRetrySeconds = 2;

// 503 "Service busy, try again later" with Retry-After: no answer memory
// (or run slot) came free within the request's patience.
http::Response busy_answer();

}  // namespace korvane

#endif  // KORVANE_API_ALIAS_ENDPOINT_H_
