// The alias route against a real server and real process runs: refusals in
// their order, request bodies, status lines from exit codes and run
// outcomes, the output section and the audit fields of each.

#include "api/alias_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_testutil.h"
#include "config/alias_table.h"
#include "config/config.h"
#include "executor/answer_memory.h"
#include "testing/eventually.h"

namespace korvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kEcho[] = R"(
type: process
mode: inline
command: "echo {msg}"
parameters: {msg: {validator: '^[a-z ]*$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

constexpr char kShow[] = R"(
type: process
mode: inline
command: "printf '%s|%s' {a} {b}"
parameters: {a: {validator: '^.*$'}, b: {validator: '^.*$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// Installs both aliases before serve(), so every test starts with the server already up and able
// to resolve "echo" and "show".
class AliasEndpointTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    install("echo", kEcho);
    install("show", kShow);
    serve();
  }
};

// One refusal case: an empty key sends no credentials, an empty answer means no body is expected,
// and user or audited_alias are "-" when the audit could not name them; warning is a whole warning
// line that must appear in the log.
struct Refusal {
  const char* name;
  const char* alias;
  const char* key;
  const char* body;
  int status;
  const char* answer;
  const char* user;
  const char* audited_alias;
  const char* app_code;
  const char* warning;
};

// The rows fix the order of the checks. Credentials are judged before the alias is looked up, so
// an unknown alias without a key answers 401, not 404. A user outside the alias is refused with
// 403 whether or not the alias exists. Only a permitted caller can learn 404. The body is parsed
// before the lookup, so "{" sent to a missing alias answers 400.
TEST_F(AliasEndpointTest, RefusalsComeInTheirOrder) {
  const Refusal cases[] = {
      {"no credentials, no such alias", "nosuch", "", "{}", 401, "", "-", "-",
       "auth_failed", "Authentication failed for alias 'nosuch'"},
      {"unknown key", "echo", "not-a-key", "{}", 401, "", "-", "-",
       "auth_failed", "Authentication failed for alias 'echo'"},
      {"foreign alias that exists", "echo", kBobKey, "{}", 403, "", "bob",
       "echo", "alias_not_permitted",
       "User 'bob' not permitted to access alias 'echo'"},
      {"foreign alias that does not exist", "nosuch", kBobKey, "{}", 403, "",
       "bob", "nosuch", "alias_not_permitted",
       "User 'bob' not permitted to access alias 'nosuch'"},
      {"allowed, undefined", "ghost", kAliceKey, "{}", 404,
       "Alias 'ghost' not found", "alice", "ghost", "alias_not_found",
       "Alias 'ghost' not found"},
      {"body parsed before the lookup", "ghost", kAliceKey, "{", 400,
       "Invalid JSON", "alice", "ghost", "invalid_request",
       "Invalid request body for alias 'ghost': Invalid JSON"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the capture before each case lets the warning check and the exactly-one-audit
    // assertion see only this request.
    capture_->clear();
    RawResponse r = call(c.alias, c.body, "application/json", c.key);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_THAT(log_lines(logger::Level::kWarning), Contains(c.warning));
    ASSERT_EQ(audits().size(), 1u);
    const Audit a = audits()[0];
    EXPECT_EQ(a.at("status"), std::to_string(c.status));
    EXPECT_EQ(a.at("user"), c.user);
    EXPECT_EQ(a.at("alias"), c.audited_alias);
    EXPECT_EQ(a.at("app_code"), c.app_code);
    // No refusal starts a process, so the pid field keeps its placeholder in every row.
    EXPECT_EQ(a.at("pid"), "-");
  }
}

struct BodyCase {
  const char* name;
  // The target may carry a query string, as in "show?a=q", to show that the query is not read.
  const char* target;  // after /v1/
  const char* content_type;
  std::string body;
  int status;
  std::string answer;
};

TEST_F(AliasEndpointTest, RequestBodiesBecomeParameters) {
  // Bodies at and just past the bound of values or fields.
  std::string list_at_bound = "0";
  // The list starts with "0" and gains one ",0" for each i from 3 to kMaxJsonValues-1, so it holds
  // kMaxJsonValues-2 zeros. Inside {"b":[...]} the object and the array add two more values,
  // giving exactly kMaxJsonValues. One more ",0" is one value past the bound.
  for (size_t i = 3; i < http::kMaxJsonValues; ++i) list_at_bound += ",0";
  std::string form_at_bound = "a=1";
  // This makes kMaxFormFields fields, all named "a". The answer "1|" then also shows that a
  // repeated field keeps its first value, and appending "&b=2" is one field past the bound.
  for (size_t i = 1; i < http::kMaxFormFields; ++i) form_at_bound += "&a=1";
  // Names of 64 KiB in all, then one byte more.
  const std::string name_a(kMaxParameterNameBytes - 1, 'n');
  const std::string names_at_bound = name_a + "=1&b=2&" + name_a + "=3";
  const std::string names_json_past = R"({")" + name_a + R"(":1,"bb":2})";
  // Field "a" carries the text "x", while part "b" is an upload with a filename, so it is skipped
  // and "b" stays empty, giving "x|".
  const std::string multipart =
      "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"b\"; "
      "filename=\"f.txt\"\r\nContent-Type: text/plain\r\n\r\nupload\r\n"
      "--XYZ--\r\n";
  // The less obvious rows: 1e400 overflows a double and reaches the command as "inf"; JSON null
  // counts as invalid JSON rather than as a non-object; a form type inside a parameter or a longer
  // subtype like "jsonx" does not match; and a text type is refused only when a body is present.
  const BodyCase cases[] = {
      {"JSON object", "show", "application/json", R"({"a":"x","b":5})", 200,
       "x|5"},
      {"JSON numbers beyond the double range", "show", "application/json",
       R"({"a": "x", "b": 1e400})", 200, "x|inf"},
      {"negative beyond the range", "show", "application/json",
       R"({"a": -1.5E+999})", 200, "-inf|"},
      {"JSON with a charset", "show", "application/json; charset=utf-8",
       R"({"b":"y"})", 200, "|y"},
      {"JSON array", "show", "application/json", "[1, 2]", 400,
       "Request body must be a JSON object"},
      {"JSON text", "show", "application/json", R"("a")", 400,
       "Request body must be a JSON object"},
      {"JSON null", "show", "application/json", "null", 400, "Invalid JSON"},
      {"empty JSON body", "show", "application/json", "", 400, "Invalid JSON"},
      {"media type in other letter case", "show", "Application/JSON", "{}", 200,
       "|"},
      {"a form type named by a parameter", "show",
       "text/plain; x=\"application/x-www-form-urlencoded\"", "a=x", 400,
       "Unsupported content type"},
      {"a type that only starts alike", "show", "application/jsonx", "{}", 400,
       "Unsupported content type"},
      {"multipart without its closing delimiter", "show",
       "multipart/form-data; boundary=XYZ",
       multipart.substr(0, multipart.rfind("--XYZ--")), 400,
       "Invalid multipart body: no closing delimiter"},
      {"text with a body", "show", "text/plain", "a=x", 400,
       "Unsupported content type"},
      {"text without a body", "show", "text/plain", "", 200, "|"},
      {"no type, no body", "show", "", "", 200, "|"},
      {"URL-encoded", "show", "application/x-www-form-urlencoded",
       "a=x&b=y+z%21", 200, "x|y z!"},
      {"a repeated field keeps its first value", "show",
       "application/x-www-form-urlencoded", "a=1&a=2", 200, "1|"},
      {"the query string is no parameter", "show?a=q",
       "application/x-www-form-urlencoded", "b=y", 200, "|y"},
      {"multipart, the file part skipped", "show",
       "multipart/form-data; boundary=XYZ", multipart, 200, "x|"},
      {"JSON values past the bound", "show", "application/json",
       R"({"b":[)" + list_at_bound + ",0]}", 400,
       "Too many JSON values (at most 10000)"},
      {"form fields at the bound", "show", "application/x-www-form-urlencoded",
       form_at_bound, 200, "1|"},
      {"form fields past the bound", "show",
       "application/x-www-form-urlencoded", form_at_bound + "&b=2", 400,
       "Too many form fields (at most 10000)"},
      {"names at the bound, a repeated one counted once", "show",
       "application/x-www-form-urlencoded", names_at_bound, 400,
       "{\"errors\":[\"Unexpected parameter: " + name_a + "\"]}\n"},
      {"names past the bound", "show", "application/x-www-form-urlencoded",
       names_at_bound + "&bb=4", 400,
       "Parameter names too long (at most 65536 bytes in all)"},
      {"JSON names past the bound", "show", "application/json", names_json_past,
       400, "Parameter names too long (at most 65536 bytes in all)"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = call(c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The list at the bound itself answers 200, so the bound is inclusive. The warning check
  // confirms that the refusal just past it was logged against the alias.
  EXPECT_EQ(call("show", R"({"b":[)" + list_at_bound + "]}").status, 200);
  EXPECT_THAT(log_lines(logger::Level::kWarning),
              Contains("Invalid request body for alias 'show': Too many JSON "
                       "values (at most 10000)"));
}

// A chunked body is judged as the same body with a Content-Length.
TEST_F(AliasEndpointTest, ChunkedBodiesAnswerAsWithALength) {
  struct Case {
    const char* content_type;  // "" : no header
    std::string body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"", "a=x", 400, "Unsupported content type"},
      {"", "{}", 400, "Unsupported content type"},
      {"text/plain", "a=x", 400, "Unsupported content type"},
      {"", "", 200, "|"},
      {"application/json", R"({"a":"x"})", 200, "x|"},
      {"application/x-www-form-urlencoded", "b=y", 200, "|y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " / " + c.body);
    // The request is built by hand so that one body can be sent with two framings.
    std::string head = std::string("POST /v1/show HTTP/1.1\r\nHost: x\r\n") +
                       "X-API-Key: " + kAliceKey + "\r\n";
    if (*c.content_type != '\0') {
      head += std::string("Content-Type: ") + c.content_type + "\r\n";
    }
    std::string chunks;
    if (!c.body.empty()) {
      // Two chunks, so that no single one is the body.
      const std::size_t half = c.body.size() / 2;
      for (std::string piece : {c.body.substr(0, half), c.body.substr(half)}) {
        if (piece.empty()) continue;
        char size[24];
        // Chunk sizes are written in hexadecimal, as chunked transfer coding requires.
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunks += std::string(size) + "\r\n" + piece + "\r\n";
      }
    }
    // The chunked framing ends with the zero-size last chunk. The Content-Length framing sends the
    // same bytes, and both must give the same status and answer, each over a fresh connection.
    for (const std::string& framed :
         {head + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
          head + "Content-Length: " + std::to_string(c.body.size()) +
              "\r\n\r\n" + c.body}) {
      http::testing::RawClient client(port());
      std::optional<RawResponse> r = client.exchange(framed);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.answer);
    }
  }
}

TEST_F(AliasEndpointTest, InvalidParametersAnswerTheirErrorsAsJson) {
  // "BAD" fails the lowercase validator and "x" is not declared. Both errors come back together in
  // one JSON list, with the unexpected parameter first, and the warning joins them with "; ".
  RawResponse r = call("echo", R"({"msg":"BAD","x":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"errors\":[\"Unexpected parameter: x\",\"Parameter 'msg' "
            "failed validation against '^[a-z ]*$'\"]}\n");
  EXPECT_THAT(log_lines(logger::Level::kWarning),
              Contains(HasSubstr("Parameter validation failed for alias "
                                 "'echo': Unexpected parameter: x; ")));
  const Audit a = audits().back();
  EXPECT_EQ(a.at("app_code"), "invalid_parameters");
  EXPECT_EQ(a.at("pid"), "-");  // the placeholder, nothing ran
}

// Validation keeps a default from failing its own validator; a definition
// built by hand lets the engine's second check fail.
TEST_F(AliasEndpointTest, DefaultsThatFailInTheRunAnswer400) {
  // The definition is built directly rather than installed, so the default "BAD1", which fails its
  // own validator, gets past the install-time check. Only the executor's check then catches it,
  // which the "(executor)" warning tells apart.
  auto def = std::make_shared<AliasDefinition>();
  def->config = Value::map(
      {{"name", "defaults"},
       {"type", "process"},
       {"command", "echo {w}"},
       {"parameters", Value::map({{"w", Value::map({{"validator", "^[a-z]*$"},
                                                    {"default", "BAD1"}})}})},
       {"output",
        Value::map({{"single_value",
                     Value::map({{"source", "%stdOut"},
                                 {"content-type", "text/plain"}})}})}});
  def->typed = read_typed_alias(def->config);
  auto table = std::make_shared<AliasTable>();
  table->add(Value("defaults"), def);
  // The table handed over holds only this alias, so the call below finds "defaults".
  config().apply_aliases(table);
  RawResponse r = call("defaults", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"errors\":[\"Parameter 'w' failed validation against "
            "'^[a-z]*$'\"]}\n");
  EXPECT_THAT(log_lines(logger::Level::kWarning),
              Contains(HasSubstr("Parameter validation failed for alias "
                                 "'defaults' (executor): ")));
  EXPECT_EQ(audits().back().at("app_code"), "invalid_parameters");
}

// The audit holds 11 fields. The container and image fields stay "-" for a process alias, and pid
// is a real process id.
TEST_F(AliasEndpointTest, SuccessAnswersTheOutputWithTheStandardLine) {
  RawResponse r = call("echo", R"({"msg":"hello there"})");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello there\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  const Audit a = audits().back();
  EXPECT_EQ(a.at("source"), "127.0.0.1");
  EXPECT_EQ(a.at("user"), "alice");
  EXPECT_EQ(a.at("alias"), "echo");
  EXPECT_EQ(a.at("status"), "200");
  EXPECT_EQ(a.at("app_code"), "success");
  EXPECT_EQ(a.at("exit_code"), "0");
  EXPECT_GT(std::stoll(a.at("pid")), 0);
  EXPECT_EQ(a.at("container_id"), "-");
  EXPECT_EQ(a.at("image_id"), "-");
  EXPECT_GE(std::stoll(a.at("duration_ms")), 0);
  EXPECT_EQ(a.size(), 11u);
}

struct ExitCase {
  int code;
  const char* status_line;
  const char* app_code;
};

TEST_F(AliasEndpointTest, ExitCodesMapToStatusLines) {
  // With no exitCodeMap, exit 3 gives 422 with the reason "Command exited with code 3", and the
  // output is still the body.
  install("three", R"(
type: process
mode: inline
command: "echo out; exit 3"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  RawResponse r = call("three");
  EXPECT_EQ(r.status_line, "HTTP/1.1 422 Command exited with code 3");
  EXPECT_EQ(r.body, "out\n");
  EXPECT_EQ(audits().back().at("status"), "422");
  EXPECT_EQ(audits().back().at("exit_code"), "3");
  EXPECT_EQ(audits().back().at("app_code"), "execution_failed");

  // The map covers single codes with a status and text, and a range 5-9 with a bare status. The CR
  // LF inside the status text and inside the content type must not start a header of their own.
  install("mapped", R"(
type: process
mode: inline
command: "printf x; exit {code}"
parameters: {code: {validator: '^[0-9]+$'}}
exitCodeMap:
  0: {status: 200, text: All good}
  1: {status: 201, text: Made}
  3: {status: 409, text: "Conflict\r\nX-Evil: yes"}
  5-9: 503
output: {single_value: {source: '%stdOut', content-type: "text/csv\r\nX-Evil: 1"}}
)");
  // Only exit 0 counts as success, even when code 1 maps to 201. A bare status keeps the default
  // reason, an unmapped code like 4 falls back to 422, and the CR LF is dropped, so "X-Evil: yes"
  // stays inside the reason phrase.
  const ExitCase cases[] = {
      {0, "HTTP/1.1 200 All good", "success"},
      {1, "HTTP/1.1 201 Made", "execution_failed"},
      {3, "HTTP/1.1 409 ConflictX-Evil: yes", "execution_failed"},
      {7, "HTTP/1.1 503 Command exited with code 7", "execution_failed"},
      {4, "HTTP/1.1 422 Command exited with code 4", "execution_failed"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.code);
    r = call("mapped", "{\"code\":\"" + std::to_string(c.code) + "\"}");
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, "x");
    EXPECT_EQ(r.header("Content-Type"), "text/csvX-Evil: 1");
    EXPECT_FALSE(r.header("X-Evil").has_value());
    EXPECT_EQ(audits().back().at("app_code"), c.app_code);
    // "HTTP/1.1 " is 9 characters, so substr(9, 3) takes the three status digits, for example
    // "409".
    EXPECT_EQ(audits().back().at("status"),
              std::string(c.status_line).substr(9, 3));
  }
}

// A reload that lands between the endpoint's lookup and the run changes
// nothing for that request: the definition it looked up runs and makes its
// answer. The next request gets the new one.
TEST_F(AliasEndpointTest, TheDefinitionLookedUpRunsAndAnswers) {
  // Reading aliases from an AliasDir lets reload_aliases re-read the file that the hook rewrites
  // or removes.
  const std::string alias_dir = dir_ + "/alias.d";
  std::filesystem::create_directories(alias_dir);
  load_settings({"AliasDir " + alias_dir});
  const std::string file = alias_dir + "/mapped.yaml";
  // The first definition maps exit 3 to 201 "First"; the second maps exit 4 to 202 and answers
  // with a JSON object. Each maps the other's code to 500, so running the wrong definition would
  // show in the status line.
  const std::string first = R"(mapped:
  type: process
  mode: inline
  command: "printf one; exit 3"
  exitCodeMap: {3: {status: 201, text: First}, 4: 500}
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";
  const std::string second = R"(mapped:
  type: process
  mode: inline
  command: "printf two; exit 4"
  exitCodeMap: {4: {status: 202, text: Second}, 3: 500}
  output: {multiple_values: [{parameter_name: out, source: '%stdOut'}]}
)";
  struct Case {
    const char* name;
    std::string reloaded;  // "" : the file is gone
    const char* next_status_line;
    const char* next_body;
  };
  const Case cases[] = {
      {"changed", second, "HTTP/1.1 202 Second", "{\"out\":\"two\"}\n"},
      {"removed", "", "HTTP/1.1 404 Not Found", "Alias 'mapped' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << first;
    ASSERT_TRUE(config().reload_aliases().empty());
    // The marker value makes the empty-errors check fail if the hook never ran.
    std::vector<std::string> reload_errors{"not reloaded"};
    // The hook runs after the endpoint's lookup and before the run, so the reload lands inside the
    // request.
    api_->set_before_run_hook([&] {
      if (c.reloaded.empty()) {
        std::filesystem::remove(file);
      } else {
        std::ofstream(file) << c.reloaded;
      }
      reload_errors = config().reload_aliases();
    });
    RawResponse r = call("mapped");
    // Clearing the hook lets the follow-up call run without reloading again.
    api_->set_before_run_hook({});
    EXPECT_TRUE(reload_errors.empty());
    EXPECT_EQ(r.status_line, "HTTP/1.1 201 First");
    EXPECT_EQ(r.body, "one");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(audits().back().at("exit_code"), "3");

    // This next call looks up again and must see the reloaded file, or the 404 when the file was
    // removed.
    r = call("mapped");
    EXPECT_EQ(r.status_line, c.next_status_line);
    EXPECT_EQ(r.body, c.next_body);
  }
}

TEST_F(AliasEndpointTest, TimedOutRunAnswers408) {
  // The one-second timeout cuts "sleep 5" short. The process did start, so pid is set, but it
  // never exited on its own, so exit_code is "-".
  install("nap", R"(
type: process
mode: inline
timeout: 1
command: "sleep 5"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  RawResponse r = call("nap");
  EXPECT_EQ(r.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(r.body, "Execution timed out");
  EXPECT_THAT(log_lines(logger::Level::kWarning),
              Contains("Alias 'nap' execution timed out: Command timed out "
                       "after 1 seconds"));
  const Audit a = audits().back();
  EXPECT_EQ(a.at("app_code"), "execution_timeout");
  EXPECT_EQ(a.at("exit_code"), "-");
  EXPECT_GT(std::stoll(a.at("pid")), 0);
}

TEST_F(AliasEndpointTest, FailedRunAnswers500AndLogsItsErrorOnly) {
  // An account that does not exist makes the run fail, giving the generic 500.
  install("fail", R"(
type: process
mode: inline
user: no-such-account-k7
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  RawResponse r = call("fail");
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.body, "Internal server error");
  std::string logged;
  for (const std::string& line : log_lines(logger::Level::kError)) {
    if (line.starts_with("Alias 'fail' failed: ")) logged = line;
  }
  ASSERT_FALSE(logged.empty());
  // 21 is the length of "Alias 'fail' failed: ", so error is the logged reason alone. It must
  // appear in neither the body nor any header.
  const std::string error = logged.substr(21);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(r.body.find(error), std::string::npos);
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(value.find(error), std::string::npos) << name;
  }
  const Audit a = audits().back();
  EXPECT_EQ(a.at("status"), "500");
  EXPECT_EQ(a.at("app_code"), "processing_failed");
}

TEST_F(AliasEndpointTest, FailureEscapingTheRunGetsTheStandard500) {
  install("broken", R"(
type: process
mode: inline
files: [{location: a.txt, content: x}]
command: "true"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  // With a regular file where the shared folder was, writing the alias's file fails outside the
  // run. That gives the standard 500, app_code "service_unavailable" and no pid.
  std::filesystem::remove_all(shared_);
  std::ofstream(shared_) << "a file where the shared folder should be";
  RawResponse r = call("broken");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, http::kInternalErrorBody);
  const Audit a = audits().back();
  EXPECT_EQ(a.at("status"), "500");
  EXPECT_EQ(a.at("app_code"), "service_unavailable");
  EXPECT_EQ(a.at("user"), "alice");
  EXPECT_EQ(a.at("pid"), "-");
  // The request was counted out all the same.
  EXPECT_TRUE(korvane::testing::eventually(
      [&] { return api_->active_count() == 0; }, kPatience));
  std::filesystem::remove(shared_);
}

TEST_F(AliasEndpointTest, OutputSectionShapesTheBody) {
  // The file source out.txt yields what the command wrote, "data\n", and none.txt, never written,
  // yields "". %exitCode comes back as the text "0" in the JSON object.
  install("multi", R"(
type: process
mode: inline
parameters: {run_dir: {validator: '^$'}}
command: "echo out; echo err >&2; echo data > {run_dir}/out.txt"
output:
  multiple_values:
    - {parameter_name: o, source: '%stdOut'}
    - {parameter_name: e, source: '%stdErr'}
    - {parameter_name: c, source: '%exitCode'}
    - {parameter_name: f, source: out.txt}
    - {parameter_name: m, source: none.txt}
)");
  RawResponse r = call("multi");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"o":"out\n","e":"err\n","c":"0","f":"data\n","m":""})"
                    "\n");

  install("weird", R"(
type: process
mode: inline
command: "printf '\\173\"k\": 1\\175\\n'"
output: {single_value: {source: '%stdOut', content-type: application/json}}
)");
  r = call("weird");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"k\": 1}\n");
}

// A finished run printing "out", exiting 2, with "%odd" collected.
ExecutionResult finished_run() {
  Completed done;
  done.stdout_text = "out";
  done.returncode = 2;
  // Collected output is stored under a name that itself starts with "%", so that a single_value
  // source of "%odd" resolves to "named".
  done.file_outputs.set("%odd", "named");
  return ExecutionResult(std::move(done));
}

TEST(BuildResponse, SectionsAndSources) {
  const ExecutionResult result = finished_run();

  // With both sections present, single_value wins, and its missing content-type falls back to
  // "text/plain".
  AliasDefinition both;
  both.config = Value::map(
      {{"output",
        Value::map({{"multiple_values", Value::list({})},
                    {"single_value", Value::map({{"source", "%odd"}})}})}});
  both.typed = read_typed_alias(both.config);
  http::Response r = _build_response(both, finished_run());
  EXPECT_EQ(r.body(), "named");
  EXPECT_EQ(r.content_type(), "text/plain");

  // A definition with no output section answers the run's stdout as text/plain.
  AliasDefinition none;
  r = _build_response(none, finished_run());
  EXPECT_EQ(r.body(), "out");
  EXPECT_EQ(r.content_type(), "text/plain");

  // The return code 2 renders as "2", and a default result with no return code gives "0". A result
  // with no stderr, or a source never collected, gives "".
  EXPECT_EQ(_resolve_source("%exitCode", result), "2");
  EXPECT_EQ(_resolve_source("%exitCode", ExecutionResult()), "0");
  EXPECT_EQ(_resolve_source("%stdErr", result), "");
  EXPECT_EQ(_resolve_source("missing.txt", result), "");
}

// The run's share of answer memory goes with the answer, reduced to its
// body, and is given back with it; a share that cannot hold the body
// makes the busy answer instead.
TEST(BuildResponse, TheShareGoesWithTheAnswer) {
  // Memory has a total of 16 and a patience of 10 ms. The first share holds 10 for captured
  // output, and building the answer shrinks it to the 3 bytes of "out". That is given back when
  // the response goes out of scope, leaving 0 in use.
  AnswerMemory memory(16, std::chrono::milliseconds(10));
  std::unique_ptr<AnswerMemory::Lease> first = memory.enter();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->take(10));  // the run's captured output
  ExecutionResult result = finished_run();
  result.memory = std::move(first);
  const AliasDefinition plain;
  {
    http::Response r = _build_response(plain, std::move(result));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), "out");
    EXPECT_EQ(memory.in_use(), 3u);
  }
  EXPECT_EQ(memory.in_use(), 0u);

  // Another share runs over the total: this one, holding nothing of its
  // body, gets no room for it.
  std::unique_ptr<AnswerMemory::Lease> empty = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> over = memory.enter();
  ASSERT_TRUE(empty && over);
  ASSERT_TRUE(over->take(17));
  ExecutionResult starved = finished_run();
  starved.memory = std::move(empty);
  http::Response r = _build_response(plain, std::move(starved));
  EXPECT_EQ(r.status(), 503);
  EXPECT_EQ(r.header("Retry-After"), std::to_string(kBusyRetrySeconds));
  EXPECT_EQ(memory.in_use(), 17u);
}

// Judged from the header alone: only a caller who may run the alias gets
// its body read; the internal routes and unknown paths never do.
TEST_F(AliasEndpointTest, BodyIsReadOnlyForAPermittedCaller) {
  // Each request carries headers only and an empty body, because wants_body decides before any
  // body is read.
  struct Case {
    const char* method;
    const char* target;
    const char* key;
    bool wanted;
  };
  const Case cases[] = {
      {"POST", "/v1/echo", kAliceKey, true},
      {"POST", "/v1/echo", "", false},
      {"POST", "/v1/echo", "wrong-key", false},
      {"POST", "/v1/echo", kBobKey, false},
      {"POST", "/internal/logs/reopen", kAliceKey, false},
      {"GET", "/internal/health/check", "", false},
      {"POST", "/v1/echo/more", kAliceKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.key);
    http::Headers headers;
    if (*c.key != '\0') headers.add("X-API-Key", c.key);
    http::Request request(c.method, c.target, std::move(headers), "",
                          "127.0.0.1");
    EXPECT_EQ(api_->app().wants_body(request), c.wanted);
  }
  // The caller judged then is the one the handler serves.
  http::Headers headers;
  headers.add("X-API-Key", kAliceKey);
  headers.add("Content-Type", "application/json");
  http::Request request("POST", "/v1/echo", std::move(headers), "", "");
  ASSERT_TRUE(api_->app().wants_body(request));
  request.set_body(R"({"msg": "judged once"})");
  http::Response answer = api_->app().respond(request);
  api_->app().finish(request);
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body(), "judged once\n");
}

}  // namespace
}  // namespace korvane::testing
