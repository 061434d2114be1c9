// Answer memory through the real binary: many clients calling aliases of
// tens of MB at once (processes, and containers on the real Docker Engine)
// get whole answers, or 503 with Retry-After, and the service's peak
// memory stays within its answer budget plus one answer.

#include "executor/answer_memory.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

constexpr char kKey[] = "key-mem";
constexpr size_t kBig = 60'000'000;     // bytes of the text outputs
constexpr size_t kRandom = 36'000'000;  // bytes of the zipped file
constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// An answer read as it comes, never held whole: the bytes of `filler`
// are counted, the others kept in order.
struct Streamed {
  long status = 0;
  std::string error;
  std::string retry_after;
  std::string filler;
  size_t filled = 0;
  std::string rest;
};

size_t on_body(char* data, size_t size, size_t count, void* out) {
  Streamed& s = *static_cast<Streamed*>(out);
  for (size_t i = 0; i < size * count; ++i) {
    if (s.filler.find(data[i]) != std::string::npos) {
      ++s.filled;
    } else if (s.rest.size() < 4096) {
      s.rest += data[i];
    }
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  if (line.rfind("Retry-After:", 0) == 0) {
    static_cast<Streamed*>(out)->retry_after = line.substr(12);
  }
  return size * count;
}

Streamed call(const std::string& url, const std::string& filler) {
  Streamed s;
  s.filler = filler;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: key-mem");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &s);
  // A bound against a hung service only: a loaded machine may be slow.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s.status);
  } else {
    s.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return s;
}

// A field of /proc/<pid>/status in kB.
size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::string alias(const std::string& name, const std::string& command,
                  const std::string& output) {
  return name +
         ":\n  type: process\n  mode: inline\n"
         "  parameters:\n    run_dir: {validator: '^$'}\n  command: \"" +
         command + "\"\n  timeout: 600\n  output:\n" + output;
}

struct Kind {
  const char* alias;
  std::string filler;  // the bytes of the value
  size_t filled;       // how many; 0: at least kRandom
  const char* frame;   // the other bytes, in order
};

const Kind kText{"text", "x", kBig, ""};
const Kind kJson{"json", "x", kBig, "{\"a\":\"\",\"b\":\"0\"}\n"};
const Kind kZip{"zip", kBase64, 0, ""};

// `calls` at once of each kind given to `service`; answers its peak
// growth in bytes over the calls.
size_t calls_at_once(const ServiceDir& service_dir,
                     const testutil::Process& service,
                     const std::vector<Kind>& kinds, size_t calls) {
  // The peak starts again from what the service holds now.
  std::ofstream("/proc/" + std::to_string(service.pid()) + "/clear_refs")
      << "5";
  const size_t before = status_kib(service.pid(), "VmRSS");
  std::vector<std::future<Streamed>> answers;
  std::vector<const Kind*> asked;
  for (size_t i = 0; i < calls; ++i) {
    for (const Kind& kind : kinds) {
      asked.push_back(&kind);
      answers.push_back(std::async(
          std::launch::async, call,
          service_dir.url(std::string("/v1/") + kind.alias), kind.filler));
    }
  }
  size_t whole = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Streamed s = answers[i].get();
    const Kind& kind = *asked[i];
    SCOPED_TRACE(kind.alias);
    EXPECT_EQ(s.error, "");
    if (s.status == 503) {
      EXPECT_NE(s.retry_after, "") << "503 without Retry-After";
      continue;
    }
    EXPECT_EQ(s.status, 200) << s.rest;
    if (kind.filled != 0) {
      EXPECT_EQ(s.filled, kind.filled);
    } else {
      EXPECT_GT(s.filled, kRandom * 4 / 3);
    }
    EXPECT_EQ(s.rest, kind.frame);
    ++whole;
  }
  EXPECT_GT(whole, 0u) << "every call was refused";
  const size_t after = status_kib(service.pid(), "VmHWM");
  return (after - std::min(after, before)) * 1024;
}

// Starts the service of `dir` for measuring: freed memory goes back at
// once, so that the peak is what is held.
testutil::Process* start_measured(const ServiceDir& dir) {
  std::string asan = "quarantine_size_mb=0:";
  if (const char* own = std::getenv("ASAN_OPTIONS")) asan += own;
  return dir.start({}, {{"ASAN_OPTIONS", asan}}).release();
}

class AnswerMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    const std::string big =
        "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\\\0' x";
    s_->dir.write(
        "aliases/a.yaml",
        alias("text", big,
              "    single_value: {source: \"%stdOut\", content-type: "
              "text/plain}\n") +
            alias("json", big,
                  "    multiple_values:\n"
                  "      - {parameter_name: a, source: \"%stdOut\"}\n"
                  "      - {parameter_name: b, source: \"%exitCode\"}\n") +
            alias("zip",
                  "head -c " + std::to_string(kRandom) +
                      " /dev/urandom > {run_dir}/out/r.bin",
                  "    single_value: {source: out/, content-type: "
                  "application/zip}\n"));
    s_->dir.write("auth/users.yaml",
                  user_file("mem", "[text, json, zip]", kKey));
    service_ = start_measured(*s_);
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
  }

  static ServiceDir* s_;
  static testutil::Process* service_;
};

ServiceDir* AnswerMemoryTest::s_ = nullptr;
testutil::Process* AnswerMemoryTest::service_ = nullptr;

// The budget plus one answer, and what the service holds beside answers
// while 32 requests run: worker stacks, freed blocks its allocator keeps
// (measured at 2 to 13 MiB). A sanitized build holds up to as much again
// of its own (shadow memory, red zones, its allocator's reserves, which
// vary from run to run), still far below what unbounded answers take.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kCeiling = (AnswerMemory::kDefaultTotal + kRunMemoryLimit) * 2;
#else
constexpr size_t kCeiling =
    AnswerMemory::kDefaultTotal + kRunMemoryLimit + (16u << 20);
#endif

TEST_F(AnswerMemoryTest, ManyLargeAnswersAtOnceStayWithinTheBudget) {
  struct Case {
    std::vector<Kind> kinds;
    size_t calls;
  };
  // One call alone shows what one answer costs while it is made.
  const Case cases[] = {{{kText}, 8}, {{kText}, 32}, {{kJson}, 8},
                        {{kZip}, 4},  {{kJson}, 1},  {{kZip}, 1}};
  for (const Case& c : cases) {
    const std::string row =
        std::to_string(c.calls) + " calls of " + std::string(c.kinds[0].alias);
    SCOPED_TRACE(row);
    const size_t growth = calls_at_once(*s_, *service_, c.kinds, c.calls);
    EXPECT_LE(growth, kCeiling) << "peak growth " << (growth >> 20) << " MiB";
    std::cout << row << ": peak growth " << (growth >> 20) << " MiB\n";
  }
}

// Containers print as much; their logs come from the engine in pieces,
// each counted before it is kept.
class ContainerAnswerMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::shared_ptr<docker::Client> client;
    if (!docker::testing::engine_problem(&client).empty()) return;
    s_ = new ServiceDir();
    // No line ends, so that the engine keeps the log in large pieces.
    const std::string big =
        "head -c " + std::to_string(kBig) + " /dev/zero | tr -c x x";
    const std::string half =
        "head -c " + std::to_string(kBig / 2) + " /dev/zero | tr -c x x";
    s_->dir.write(
        "aliases/a.yaml",
        box("box", "sh -c '" + big + "'",
            "    single_value: {source: \"%stdOut\", content-type: "
            "text/plain}\n") +
            box("both", "sh -c '" + half + "; " + half + " >&2'",
                "    multiple_values:\n"
                "      - {parameter_name: a, source: \"%stdOut\"}\n"
                "      - {parameter_name: b, source: \"%stdErr\"}\n"));
    s_->dir.write("auth/users.yaml", user_file("mem", "[box, both]", kKey));
    service_ = start_measured(*s_);
    if (!wait_until_serving(*s_, *service_)) ADD_FAILURE() << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    std::shared_ptr<docker::Client> client;
    KORVANE_REQUIRE_ENGINE(client);
    ASSERT_NE(s_, nullptr);
  }

  static std::string box(const std::string& name, const std::string& command,
                         const std::string& output) {
    return name + ":\n  type: container\n  mode: inline\n  image: " +
           docker::testing::kTestImage + "\n  command: \"" + command +
           "\"\n  timeout: 600\n  output:\n" + output;
  }

  static ServiceDir* s_;
  static testutil::Process* service_;
};

ServiceDir* ContainerAnswerMemoryTest::s_ = nullptr;
testutil::Process* ContainerAnswerMemoryTest::service_ = nullptr;

TEST_F(ContainerAnswerMemoryTest, ManyLargeLogsAtOnceStayWithinTheBudget) {
  const Kind box{"box", "x", kBig, ""};
  const Kind both{"both", "x", kBig, "{\"a\":\"\",\"b\":\"\"}\n"};
  struct Case {
    std::vector<Kind> kinds;
    size_t calls;
  };
  const Case cases[] = {{{box}, 8}, {{both}, 4}};
  for (const Case& c : cases) {
    const std::string row =
        std::to_string(c.calls) + " calls of " + c.kinds[0].alias;
    SCOPED_TRACE(row);
    const size_t growth = calls_at_once(*s_, *service_, c.kinds, c.calls);
    EXPECT_LE(growth, kCeiling) << "peak growth " << (growth >> 20) << " MiB";
    std::cout << row << ": peak growth " << (growth >> 20) << " MiB\n";
  }
}

}  // namespace
}  // namespace korvane::e2e
