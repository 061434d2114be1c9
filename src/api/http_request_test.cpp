// Request access through the real server: headers, peer, body as JSON and
// as form fields.

#include "api/http_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http_testutil.h"
#include "api/json_value.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::RawClient;
using testing::request_text;
using testing::ServerRunner;

// Describes what the server made of a request, as a JSON text.
Response describe(Request& r) {
  // Reads json, form and content_length, then echoes them with the query, the peer and the API key
  // header as one JSON map; a missing key reads as "-".
  std::optional<Value> json = r.json().value;
  ValueMap form;
  for (const auto& [name, value] : r.form().fields)
    form.set(Value(name), Value(value));
  std::optional<uint64_t> length = r.content_length();
  // json is stored as its serialized text, which is why the expected strings show it quoted; a
  // missing json or length becomes null.
  Value d = Value::map({
      {"content_type", std::string(r.content_type())},
      {"content_length",
       length ? Value(static_cast<int64_t>(*length)) : Value()},
      {"json", json ? to_json(*json) : Value()},
      {"form", Value(std::move(form))},
      {"query", r.query()},
      {"peer", r.peer_address()},
      {"x_api_key", std::string(r.header("x-api-key").value_or("-"))},
  });
  return Response::json(200, d);
}

struct BodyCase {
  std::string name;
  Fields fields;
  std::string target;
  std::string body;
  std::string expected;  // members json, form, content_length
};

class BodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyTest, RequestAccess) {
  const BodyCase& c = GetParam();
  Application app;
  app.route("/v1/<alias_name>", {"POST"}, describe);
  ServerRunner runner(app);
  RawClient client(runner.port());
  Fields fields = c.fields;
  // The odd letter case of this name checks that the lookup for "x-api-key" ignores case.
  fields.emplace_back("X-Api-KEY", "k1");
  auto r = client.exchange(request_text("POST", c.target, fields, c.body));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::optional<Value> d = parse_json(r->body);
  ASSERT_TRUE(d);
  // The raw client reaches the server over IPv4 loopback, so the peer reads as 127.0.0.1.
  EXPECT_EQ(d->get("peer").as_text(), "127.0.0.1");
  EXPECT_EQ(d->get("x_api_key").as_text(), "k1");
  // The three members are joined into one line so that each row is compared in a single check.
  std::string got = "json=" + to_json(d->get("json")) +
                    " form=" + to_json(d->get("form")) +
                    " length=" + to_json(d->get("content_length"));
  EXPECT_EQ(got, c.expected) << c.name;
}

const std::string kBoundary = "----korvane7MA4YWxkTrZu0gW";

std::string multipart_body() {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nhi there\r\n"
         "--" +
         kBoundary +
         "\r\nContent-Disposition: form-data; name=\"doc\"; "
         "filename=\"d.txt\"\r\nContent-Type: text/plain\r\n\r\nfile text\r\n"
         "--" +
         kBoundary + "--\r\n";
}

// JSON is found only in a well-formed body, so "{oops", an empty body and text/plain "a=1" all
// give null. Form fields come only from the body, never from the query, and a multipart part with
// a filename is left out. length always counts the whole body as sent.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyTest,
    ::testing::Values(
        BodyCase{"object",
                 {{"Content-Type", "application/json"}},
                 "/v1/a",
                 R"({"b": 1, "a": "x"})",
                 R"(json="{\"b\":1,\"a\":\"x\"}" form={} length=18)"},
        BodyCase{"array",
                 {{"Content-Type", "application/json; charset=utf-8"}},
                 "/v1/a",
                 "[1, 2]",
                 R"(json="[1,2]" form={} length=6)"},
        BodyCase{"null",
                 {{"Content-Type", "application/json"}},
                 "/v1/a",
                 "null",
                 R"(json="null" form={} length=4)"},
        BodyCase{"malformed",
                 {{"Content-Type", "application/json"}},
                 "/v1/a",
                 "{oops",
                 "json=null form={} length=5"},
        BodyCase{"empty json",
                 {{"Content-Type", "application/json"}},
                 "/v1/a",
                 "",
                 "json=null form={} length=0"},
        BodyCase{"text/plain",
                 {{"Content-Type", "text/plain"}},
                 "/v1/a",
                 "a=1",
                 "json=null form={} length=3"},
        BodyCase{
            "no type, no body", {}, "/v1/a", "", "json=null form={} length=0"},
        BodyCase{"urlencoded, query ignored",
                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "/v1/a?q=1&msg=from-query",
                 "msg=hello+world&n=%31",
                 R"(json=null form={"msg":"hello world","n":"1"} length=21)"},
        BodyCase{
            "multipart, file skipped",
            {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
            "/v1/a",
            multipart_body(),
            R"(json=null form={"msg":"hi there"} length=)" +
                std::to_string(multipart_body().size())}));

TEST(Request, ChunkedBodyIsJoinedAndHasNoDeclaredLength) {
  Application app;
  app.route("/x", {"POST"}, [](Request& r) {
    // " length" is appended only when content_length has a value; the expected "abcde" shows the
    // chunks were joined and that no length was declared.
    return Response::text(200,
                          r.body() + (r.content_length() ? " length" : ""));
  });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
}

// Status lines and header fields set by a handler never break framing.

size_t collect(char* data, size_t size, size_t n, void* out) {
  // libcurl write callback: appends size times n bytes to the std::string passed as out and
  // returns that count, which tells libcurl that every byte was taken.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A multipart form as libcurl builds it, over HTTPS: the field arrives, the
// uploaded file does not.
TEST(Request, MultipartFromARealClient) {
  testing::TempDir dir;
  TlsFiles files = testing::make_certificate(dir, "server");
  Application app;
  app.route("/v1/<alias_name>", {"POST"}, describe);
  ServerRunner runner(app, {}, files);
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "msg");
  curl_mime_data(part, "h\xc3\xa9llo", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "upload");
  curl_mime_filename(part, "data.bin");
  curl_mime_data(part, "file content", CURL_ZERO_TERMINATED);
  // The query also carries msg, but form ignores it, so only the multipart field can show up.
  std::string url =
      "https://127.0.0.1:" + std::to_string(runner.port()) + "/v1/x?msg=q";
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Trusts the certificate made above, so the HTTPS connection verifies against this test server.
  curl_easy_setopt(curl, CURLOPT_CAINFO, files.cert_file.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before any ASSERT, so a failing check cannot return early and leave them allocated.
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  std::optional<Value> d = parse_json(body);
  ASSERT_TRUE(d);
  // Only msg appears, since the upload part with a filename is skipped.
  EXPECT_EQ(to_json(d->get("form")), "{\"msg\":\"h\\u00e9llo\"}");
}

// The path is split at "/" before any escape is decoded.
TEST(Request, TargetPathSegmentsAndQuery) {
  using Segments = std::vector<std::string>;
  // path keeps the escapes, while segments are split first and then decoded. An escaped slash
  // never separates, "%252F" decodes only once, a "%2" without two hex digits stays as it is, '+'
  // is not a space, and bytes that are not valid UTF-8 after decoding turn into U+FFFD.
  struct Case {
    std::string target, path;
    Segments segments;
    std::string query;
  } cases[] = {
      {"/v1/a%20b?x=1&y=%20#frag", "/v1/a%20b", {"v1", "a b"}, "x=1&y=%20"},
      {"/v1/%C3%A9%ff", "/v1/%C3%A9%ff", {"v1", "\xc3\xa9\xef\xbf\xbd"}, ""},
      {"/a+b%2", "/a+b%2", {"a+b%2"}, ""},
      {"https://host:8443/v1/x?q", "/v1/x", {"v1", "x"}, "q"},
      {"*", "*", {}, ""},
      {"/", "/", {""}, ""},
      {"/v1%2Fmark", "/v1%2Fmark", {"v1/mark"}, ""},
      {"/%69nternal%2Flogs%2freopen",
       "/%69nternal%2Flogs%2freopen",
       {"internal/logs/reopen"},
       ""},
      {"/%69nternal/health/check",
       "/%69nternal/health/check",
       {"internal", "health", "check"},
       ""},
      {"/v1//x/", "/v1//x/", {"v1", "", "x", ""}, ""},
      {"/v1/%2e%2e", "/v1/%2e%2e", {"v1", ".."}, ""},
      {"/v1/a%00b", "/v1/a%00b", {"v1", std::string("a\0b", 3)}, ""},
      {"/v1/%252F", "/v1/%252F", {"v1", "%2F"}, ""},
  };
  for (const Case& c : cases) {
    // Empty headers, body and peer address: only the target shapes path, segments and query.
    Request r("GET", c.target, {}, "", "");
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.segments(), c.segments) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
  }
}

TEST(Request, HeadersAndContextPerRequest) {
  Headers headers;
  headers.add("Content-Type", "application/json");
  headers.add("X-Api-Key", "first");
  headers.add("x-api-key", "second");
  headers.add("Content-Length", "12x");
  Request r("POST", "/", headers, "{}", "::1");
  // Two fields share a name that differs only in case; the lookup returns the first one.
  EXPECT_EQ(r.header("X-API-KEY"), "first");
  EXPECT_EQ(r.content_type(), "application/json");
  // "12x" is not a whole decimal number, so content_length reads as absent.
  EXPECT_FALSE(r.content_length().has_value());
  EXPECT_FALSE(r.header("Authorization").has_value());
  struct State {
    int n = 0;
  };
  EXPECT_EQ(r.context<State>().n, 0);
  r.context<State>().n = 5;
  EXPECT_EQ(r.context<State>().n, 5);
  // Once a State exists, the context stays bound to that type; asking for int throws.
  EXPECT_THROW(r.context<int>(), std::bad_any_cast);
  // A fresh Request creates its own value-initialized State.
  EXPECT_EQ(Request().context<State>().n, 0);
}

}  // namespace
}  // namespace korvane::http
