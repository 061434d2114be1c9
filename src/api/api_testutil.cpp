/*
 * Builds the HTTP API test fixture and a helper that runs API::start() on its own thread. SetUp
 * writes a two-user auth file into the engine fixture's directory, loads it, and creates a fresh
 * log capture and API. serve() must come before request() or call(), since port() reads the server
 * runner that serve() creates. audits() and log_lines() read back what the capture holds.
 * StartedApi shares a State with its thread, which records when start() returns and what it threw;
 * wait_listening() and the destructor both build on wait_returned().
 */
#include "api/api_testutil.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "auth/auth.h"

namespace korvane::testing {

namespace {

constexpr char kUsers[] = R"(- username: alice
  aliases: [echo, show, fail, slow, three, mapped, multi, ghost, broken,
            defaults, nap, weird]
  api_keys: [alice-key-7f3a9c2e]
- username: bob
  aliases: [other]
  api_keys: [bob-key-51d0e8b4]
)";

// "... source=a user=b ..." after the time stamp, as field -> value.
Audit parse_audit(const std::string& line) {
  // Splits the text after " source=" on single spaces, so "t source=a user=b" gives {source: a,
  // user: b}. Items with no '=' are dropped, and a value holding a space is cut at that space.
  Audit fields;
  size_t pos = line.find(" source=");
  if (pos == std::string::npos) return fields;
  // Skips the leading space, so the first item read is "source=...".
  ++pos;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      fields[item.substr(0, eq)] = item.substr(eq + 1);
    pos = end + 1;
  }
  return fields;
}

}  // namespace

void ApiTest::SetUp() {
  EngineTest::SetUp();
  const std::string auth_dir = dir_ + "/auth";
  std::filesystem::create_directories(auth_dir);
  std::ofstream(auth_dir + "/users.yaml") << kUsers;
  const std::vector<std::string> errors = auth().load_auth_config(auth_dir);
  // gtest builds the streamed message only when the assertion fails, so front() is read only when
  // errors is not empty.
  ASSERT_TRUE(errors.empty()) << errors.front();
  capture_ = std::make_unique<logger::CaptureSink>();
  api_ = std::make_unique<API>();
}

void ApiTest::TearDown() {
  // The server goes first because it was built from api_'s app; the capture goes last, after
  // anything that may still log.
  runner_.reset();
  api_.reset();
  capture_.reset();
  EngineTest::TearDown();
}

void ApiTest::serve() {
  runner_ = std::make_unique<http::testing::ServerRunner>(api_->app());
}

RawResponse ApiTest::request(const std::string& method,
                             const std::string& target, const Fields& fields,
                             const std::string& body) {
  http::testing::RawClient client(port());
  std::optional<RawResponse> answer = client.exchange(
      http::testing::request_text(method, target, fields, body));
  // EXPECT rather than ASSERT, because the method must return a value; a missing answer yields an
  // empty RawResponse and the test goes on.
  EXPECT_TRUE(answer.has_value()) << method << " " << target;
  return answer.value_or(RawResponse());
}

RawResponse ApiTest::call(const std::string& alias, const std::string& body,
                          const std::string& content_type,
                          const std::string& key) {
  Fields fields;
  if (!content_type.empty()) fields.emplace_back("Content-Type", content_type);
  if (!key.empty()) fields.emplace_back("X-API-Key", key);
  return request("POST", "/v1/" + alias, fields, body);
}

std::vector<Audit> ApiTest::audits() const {
  std::vector<Audit> out;
  for (const std::string& line : capture_->audit_lines()) {
    out.push_back(parse_audit(line));
  }
  return out;
}

std::vector<std::string> ApiTest::log_lines(logger::Level level) const {
  std::vector<std::string> out;
  for (const auto& line : capture_->lines()) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

struct StartedApi::State {
  std::mutex mu;
  std::condition_variable changed;
  bool returned = false;
  std::string failure;
};

StartedApi::StartedApi(API& api)
    : api_(api), state_(std::make_shared<State>()) {
  // The thread holds its own copy of the shared state pointer, so what it writes after start()
  // returns has somewhere to go.
  thread_ = std::thread([&api, state = state_] {
    std::string failure;
    try {
      api.start();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Set under the lock and followed by notify_all, so wait_returned() and failure() see returned
    // and failure change together.
    std::lock_guard lock(state->mu);
    state->returned = true;
    state->failure = failure;
    state->changed.notify_all();
  });
}

StartedApi::~StartedApi() {
  // A zero wait only checks whether start() has already returned; if not, the API is asked to shut
  // down, so the join below can finish.
  if (!wait_returned(std::chrono::milliseconds(0))) api_.graceful_shutdown(30);
  thread_.join();
}

uint16_t StartedApi::wait_listening() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<uint16_t> port = api_.port()) return *port;
    // Each pass waits up to 10 ms, and gives up at once with 0 if start() returned without ever
    // listening.
    if (wait_returned(std::chrono::milliseconds(10))) return 0;
  }
  return 0;
}

bool StartedApi::wait_returned(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate form handles spurious wakeups and returns whether returned was set, even when
  // the limit runs out.
  return state_->changed.wait_for(lock, limit,
                                  [this] { return state_->returned; });
}

std::string StartedApi::failure() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace korvane::testing
