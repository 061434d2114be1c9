// Requests that a lenient reader could take one way and the service
// another, over raw sockets against the real binary: folded header lines,
// the Host and Connection fields, escaped slashes in the path, chunked
// bodies without a usable type, and bodies of millions of fields or values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "RulesKey-71c9e0";
constexpr char kLogsSecret[] = "logs-secret-5d1a66";
constexpr char kHealthSecret[] = "health-secret-0b8e43";

// The body of the one answer in `wire`.
std::string body_of(const std::string& wire) {
  const std::size_t at = wire.find("\r\n\r\n");
  return at == std::string::npos ? "" : wire.substr(at + 4);
}

// CPU seconds the process has used so far, and its peak resident memory
// in bytes.
struct Usage {
  double cpu_seconds = 0;
  long peak_bytes = 0;
};

Usage usage_of(int pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which ends at the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) {
    u.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) /
                    static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      u.peak_bytes = std::stol(line.substr(6)) * 1024;
    }
  }
  return u;
}

class RequestRulesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    marker_ = new std::string(s_->dir.file("MARKED"));
    s_->dir.write("aliases/a.yaml",
                  process_alias("echo", "echo hello") +
                      process_alias("mark", "touch " + *marker_));
    s_->dir.write("auth/users.yaml", user_file("ann", "[echo, mark]", kKey));
    service_ = s_->start({}, {{"KORVANE_HEALTH_API_KEY", kHealthSecret},
                              {"KORVANE_LOGS_API_KEY", kLogsSecret}})
                   .release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete marker_;
    delete s_;
  }
  void SetUp() override { std::filesystem::remove(*marker_); }

  static bool marked() { return std::filesystem::exists(*marker_); }
  static std::string send(const std::string& request) {
    return raw_http(s_->port, request);
  }
  // A request line and Host field, credentials, closing after the answer.
  static std::string head(const std::string& method,
                          const std::string& target) {
    return method + " " + target +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-API-Key: " + kKey +
           "\r\n";
  }
  // A JSON body with its length.
  static std::string json_body(const std::string& body = "{}") {
    return "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static ServiceDir* s_;
  static Process* service_;
  static std::string* marker_;
};

ServiceDir* RequestRulesE2eTest::s_ = nullptr;
Process* RequestRulesE2eTest::service_ = nullptr;
std::string* RequestRulesE2eTest::marker_ = nullptr;

// A field continued on a folded line is refused whole, before anything
// runs: a folded credential, a folded framing field hiding a second
// request, a folded field of no meaning at all.
TEST_F(RequestRulesE2eTest, FoldedHeaderLinesAreRefused) {
  const std::string smuggled =
      std::string("POST /v1/mark HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kKey +
      "\r\n" + json_body();
  const std::string plain = "POST /v1/mark HTTP/1.1\r\nHost: x\r\n";
  const std::string requests[] = {
      plain + "X-API-Key: " + kKey + "\r\n \r\nConnection: close\r\n" +
          json_body(),
      plain + "X-API-Key:\r\n " + kKey + "\r\nConnection: close\r\n" +
          json_body(),
      head("POST", "/v1/mark") + "X-Note: a\r\n\tb\r\n" + json_body(),
      plain + "X-API-Key: " + kKey +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding:\r\n"
          " chunked\r\n\r\n" +
          smuggled,
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string wire = send(request);
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(wire, HasSubstr("Connection: close"));
    EXPECT_EQ(answers(wire), 1) << wire;
  }
  EXPECT_FALSE(marked());
  // Unfolded, the same request runs.
  EXPECT_THAT(send(head("POST", "/v1/mark") + json_body()),
              StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(marked());
}

// HTTP/1.1 needs exactly one Host field with a valid value; HTTP/1.0 may
// go without, never with two.
TEST_F(RequestRulesE2eTest, HostMustComeOnceAndBeValid) {
  struct Case {
    const char* version;
    const char* host_lines;
    const char* status;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", "400"},
      {"HTTP/1.1", "Host: x\r\nHost: x\r\n", "400"},
      {"HTTP/1.1", "Host: x\r\nhost: y\r\n", "400"},
      {"HTTP/1.1", "Host: a/b\r\n", "400"},
      {"HTTP/1.1", "Host: a:b\r\n", "400"},
      {"HTTP/1.0", "Host: a\r\nHost: b\r\n", "400"},
      {"HTTP/1.0", "", "200"},
      {"HTTP/1.1", "Host: 127.0.0.1:8080\r\n", "200"},
      {"HTTP/1.1", "Host: [::1]\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.host_lines);
    const std::string wire =
        send(std::string("POST /v1/echo ") + c.version + "\r\n" + c.host_lines +
             "Connection: close\r\nX-API-Key: " + kKey + "\r\n" + json_body());
    EXPECT_THAT(wire, StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
    EXPECT_EQ(answers(wire), 1) << wire;
  }
}

// A header holds at most 100 fields, every field counted: one more is
// answered 431 and its connection closed, and nothing runs.
TEST_F(RequestRulesE2eTest, HeaderFieldsAreBounded) {
  // Host, Connection, X-API-Key, Content-Type and Content-Length come too.
  auto request = [](int extra) {
    std::string fields;
    for (int i = 0; i < extra; ++i) {
      fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    return head("POST", "/v1/mark") + fields + json_body();
  };
  std::string wire = send(request(95));
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(marked());
  std::filesystem::remove(*marker_);
  for (int extra : {96, 1500}) {
    SCOPED_TRACE(extra);
    wire = send(request(extra));
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 431 "));
    EXPECT_THAT(wire, HasSubstr("Connection: close"));
    EXPECT_EQ(answers(wire), 1) << wire;
    EXPECT_FALSE(marked());
  }
}

// `close` anywhere among the Connection fields ends the connection after
// the answer: a request pipelined behind it is never answered.
TEST_F(RequestRulesE2eTest, CloseInAnyConnectionFieldCloses) {
  const std::string next =
      "GET /internal/health/check HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n";
  struct Case {
    std::string first;  // request line and fields before the body
    int answers;
  };
  const std::string post = "POST /v1/echo HTTP/1.1\r\nHost: x\r\n";
  const std::string key = std::string("X-API-Key: ") + kKey + "\r\n";
  const Case cases[] = {
      {post + key + "Connection: keep-alive\r\nConnection: close\r\n", 1},
      {post + key + "Connection: keep-alive, close\r\n", 1},
      {post + key + "Connection: Upgrade\r\nConnection: CLOSE\r\n", 1},
      {"POST /v1/echo HTTP/1.0\r\n" + key + "Connection: keep-alive, close\r\n",
       1},
      {"POST /v1/echo HTTP/1.0\r\n" + key +
           "Connection: keep-alive\r\nConnection: close\r\n",
       1},
      // Without close the connection stays for the next request.
      {post + key + "Connection: keep-alive\r\n", 2},
      {"POST /v1/echo HTTP/1.0\r\n" + key + "Connection: keep-alive\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string wire = send(c.first + json_body() + next);
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(answers(wire), c.answers) << wire;
    if (c.answers == 1) {
      EXPECT_THAT(wire, HasSubstr("Connection: close"));
    }
  }
}

// The path is split at "/" before its escapes are decoded: "%2F" never
// reaches another route, while an escaped letter still routes as itself.
TEST_F(RequestRulesE2eTest, EscapedSlashNeverSeparates) {
  struct Case {
    const char* method;
    const char* target;
    const char* key;
    const char* status;
  };
  const Case cases[] = {
      {"POST", "/v1%2Fmark", kKey, "404"},
      {"POST", "/v1%2fmark", kKey, "404"},
      {"POST", "/v1/mark%2F", kKey, "404"},
      {"POST", "/v1/%2Fmark", kKey, "404"},
      {"POST", "/%69nternal%2Flogs%2Freopen", kLogsSecret, "404"},
      {"POST", "/internal/logs%2Freopen", kLogsSecret, "404"},
      {"GET", "/internal%2Fhealth%2Fcheck", kHealthSecret, "404"},
      {"POST", "/v1/m%61rk%3F", kKey, "403"},
      {"POST", "/v1/%2e%2e", kKey, "403"},
  };
  const std::string audit_log = s_->dir.file("logs/audit.log");
  const std::size_t audited = testutil::read_file(audit_log)->size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string wire = send(
        std::string(c.method) + " " + c.target +
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-API-Key: " + c.key +
        "\r\n" + json_body());
    EXPECT_THAT(wire, StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
  }
  EXPECT_FALSE(marked());
  const std::string audit = testutil::read_file(audit_log)->substr(audited);
  EXPECT_THAT(audit, Not(HasSubstr("alias=mark ")));
  EXPECT_THAT(audit, HasSubstr("status=404 app_code=service_unavailable"));
  // Escaped letters decode within their segment, as before.
  EXPECT_THAT(send(head("POST", "/v1/%6D%61rk") + json_body()),
              StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(marked());
  EXPECT_THAT(send("GET /%69nternal/health/check HTTP/1.1\r\nHost: x\r\n"
                   "Connection: close\r\nX-API-Key: " +
                   std::string(kHealthSecret) + "\r\n\r\n"),
              StartsWith("HTTP/1.1 200 "));
}

// A chunked body is judged as the same body with a length: without a form
// or JSON type it is refused, and the alias never runs on its defaults.
TEST_F(RequestRulesE2eTest, ChunkedBodyNeedsAUsableType) {
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n";
  for (const std::string type : {"", "Content-Type: text/plain\r\n",
                                 "Content-Type: application/xml\r\n"}) {
    SCOPED_TRACE(type);
    for (const std::string& framing :
         {chunked, std::string("Content-Length: 2\r\n\r\n{}")}) {
      const std::string wire = send(head("POST", "/v1/mark") + type + framing);
      EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
      EXPECT_EQ(body_of(wire), "Unsupported content type");
    }
  }
  EXPECT_FALSE(marked());
  EXPECT_THAT(send(head("POST", "/v1/mark") +
                   "Content-Type: application/json\r\n" + chunked),
              StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(marked());
}

// A body is read as the media type its Content-Type names, never as a
// type that a parameter or a substring mentions, and one that does not
// parse as that type is refused with the reason: the alias never runs on
// its defaults.
TEST_F(RequestRulesE2eTest, BodiesAreReadAsTheirMediaType) {
  const std::string part =
      "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const std::string long_boundary(71, 'q');
  struct Case {
    std::string type;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"text/plain; x=application/x-www-form-urlencoded", "a=1",
       "Unsupported content type"},
      {"text/plain; x=\"application/x-www-form-urlencoded\"", "a=1",
       "Unsupported content type"},
      {"text/plain; x=\"application/json\"", "{}", "Unsupported content type"},
      {"application/jsonx", "{}", "Unsupported content type"},
      {"application/json; charset", "{}", "Unsupported content type"},
      {"application/json", "{\"a\":", "Invalid JSON"},
      {"multipart/form-data", "--b\r\n" + part + "--b--\r\n",
       "Invalid multipart body: no boundary"},
      {"multipart/form-data; boundary=b", "--c\r\n" + part + "--c--\r\n",
       "Invalid multipart body: boundary not found"},
      {"multipart/form-data; boundary=b", "--b\r\n" + part,
       "Invalid multipart body: no closing delimiter"},
      {"multipart/form-data; boundary=b", "--b\r\nX: 1\r\n",
       "Invalid multipart body: unterminated part header"},
      {"multipart/form-data; boundary=" + long_boundary,
       "--" + long_boundary + "\r\n" + part + "--" + long_boundary + "--\r\n",
       "Invalid multipart body: invalid boundary"},
      {"multipart/form-data; boundary=b; boundary=c",
       "--b\r\n" + part + "--b--\r\n",
       "Invalid multipart body: boundary given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " | " + c.body);
    const std::string wire =
        send(head("POST", "/v1/mark") + "Content-Type: " + c.type +
             "\r\nContent-Length: " + std::to_string(c.body.size()) +
             "\r\n\r\n" + c.body);
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(body_of(wire), c.answer);
  }
  EXPECT_FALSE(marked());
  // Type and subtype in any letter case, with parameters, are read.
  const std::string form = "--B\r\n" + part + "--B--\r\n";
  const std::string valid[][2] = {
      {"Application/JSON; charset=\"utf-8\"", "{}"},
      {"MULTIPART/form-data; Boundary=\"B\"", form},
      {"application/x-www-form-urlencoded;charset=utf-8", ""},
  };
  for (const auto& [type, body] : valid) {
    SCOPED_TRACE(type);
    std::filesystem::remove(*marker_);
    // The alias takes no parameters: the form's field is unexpected.
    const std::string wire =
        send(head("POST", "/v1/mark") + "Content-Type: " + type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
    if (body == form) {
      EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
      EXPECT_THAT(body_of(wire), HasSubstr("Unexpected parameter: a"));
    } else {
      EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 "));
      EXPECT_TRUE(marked());
    }
  }
}

// A chunk line ended by a bare LF is answered 400 as soon as it comes,
// not left waiting for the body's time limit; the connection is closed.
TEST_F(RequestRulesE2eTest, ChunkLinesWithBareLineFeedsAreRefusedAtOnce) {
  const char* bodies[] = {"2\n{}\n0\n\n", "2\r\n{}\r\n0\n\n",
                          "2\r\n{}\r\n0\r\nX-A: 1\n\n"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::string wire =
        send(head("POST", "/v1/mark") +
             "Content-Type: application/json\r\nTransfer-Encoding: "
             "chunked\r\n\r\n" +
             body);
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(answers(wire), 1) << wire;
  }
  EXPECT_FALSE(marked());
}

// Millions of fields or values stop at the bound, answered with one short
// error; the figures show what one such body costs the service.
TEST_F(RequestRulesE2eTest, HugeBodiesStopAtTheBound) {
  std::string form;
  form.reserve(10 * 1024 * 1024);
  for (int i = 0; i < 1'054'260; ++i) {
    if (i > 0) form += '&';
    form += "p" + std::to_string(i) + "=";
  }
  form.append(10 * 1024 * 1024 - form.size(), 'v');  // exactly 10 MiB
  std::string list = R"({"tag":[0)";
  list.reserve(10'000'016);
  for (int i = 1; i < 5'000'000; ++i) list += ",0";
  list += "]}";
  struct Case {
    const char* name;
    std::string type;
    const std::string& body;
    const char* answer;
  };
  const Case cases[] = {
      {"1,054,260-field form", "application/x-www-form-urlencoded", form,
       "Too many form fields (at most 10000)"},
      {"5,000,000-element JSON list", "application/json", list,
       "Too many JSON values (at most 10000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_before = s_->app_log().size();
    const Usage before = usage_of(service_->pid());
    const std::string wire =
        send(head("POST", "/v1/echo") + "Content-Type: " + c.type +
             "\r\nContent-Length: " + std::to_string(c.body.size()) +
             "\r\n\r\n" + c.body);
    const Usage after = usage_of(service_->pid());
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(body_of(wire), c.answer);
    // One short warning line, not the body's names.
    EXPECT_LT(s_->app_log().size() - log_before, 1024u);
    EXPECT_LT(after.peak_bytes - before.peak_bytes, 50L * 1024 * 1024);
    std::cout << c.name << " (" << c.body.size() << " bytes): 400 after "
              << after.cpu_seconds - before.cpu_seconds
              << " s of service CPU, peak memory grew by "
              << (after.peak_bytes - before.peak_bytes) / (1024 * 1024)
              << " MiB\n";
  }
}

// Under the count, thousands of long names, each byte of which would be
// a six-byte escape in the JSON answer, are refused with one short error
// instead of being listed one by one in the answer and the log.
TEST_F(RequestRulesE2eTest, LongNamesAreRefusedWithOneShortError) {
  std::string names;
  for (int i = 0; i < 9'999; ++i) {
    if (i > 0) names += '&';
    names += std::to_string(i) + std::string(1040, '\xff') + "=";
  }
  const std::size_t log_before = s_->app_log().size();
  const Usage before = usage_of(service_->pid());
  const std::string wire = send(
      head("POST", "/v1/echo") +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(names.size()) + "\r\n\r\n" + names);
  const Usage after = usage_of(service_->pid());
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(body_of(wire),
            "Parameter names too long (at most 65536 bytes in all)");
  EXPECT_LT(s_->app_log().size() - log_before, 1024u);
  std::cout << "9,999 names of 1 KiB (" << names.size() << " bytes): 400 after "
            << after.cpu_seconds - before.cpu_seconds
            << " s of service CPU, peak memory grew by "
            << (after.peak_bytes - before.peak_bytes) / (1024 * 1024)
            << " MiB\n";
}

}  // namespace
}  // namespace korvane::e2e
