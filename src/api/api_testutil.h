// Test fixture for the HTTP API: the engine fixture's settings and aliases,
// an auth directory with two API-key users, a capture of log and audit
// lines, and an API served on 127.0.0.1 by a real server.

#ifndef KORVANE_API_API_TESTUTIL_H_
#define KORVANE_API_API_TESTUTIL_H_

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http_testutil.h"
#include "executor/executor_testutil.h"
#include "logger/logger.h"
#include "testing/free_port.h"
#include "testing/patience.h"

namespace korvane::testing {

using http::testing::Fields;
using http::testing::RawResponse;

// One audit record: field name to value as written ("-" for none).
using Audit = std::map<std::string, std::string>;

class ApiTest : public EngineTest {
 protected:
  // alice may run kAliceAliases; bob only "other".
  static constexpr char kAliceKey[] = "alice-key-7f3a9c2e";
  static constexpr char kBobKey[] = "bob-key-51d0e8b4";

  void SetUp() override;
  void TearDown() override;

  // Serves api_->app() on a free port of its own (no start()).
  void serve();
  uint16_t port() const { return runner_->server().port(); }

  // One request on a fresh connection to the served app; fails the test
  // when no answer comes.
  RawResponse request(const std::string& method, const std::string& target,
                      const Fields& fields = {}, const std::string& body = "");
  // POST /v1/<alias> with a body of that content type ("" : no header)
  // and that API key ("" : none).
  RawResponse call(const std::string& alias, const std::string& body = "{}",
                   const std::string& content_type = "application/json",
                   const std::string& key = kAliceKey);

  // The audit records written so far, in order.
  std::vector<Audit> audits() const;
  // Log lines (not audit lines) at `level` so far.
  std::vector<std::string> log_lines(logger::Level level) const;

  std::unique_ptr<logger::CaptureSink> capture_;
  std::unique_ptr<API> api_;
  std::unique_ptr<http::testing::ServerRunner> runner_;
};

// Runs api.start() on a thread of its own; the destructor shuts the API
// down and joins.
class StartedApi {
 public:
  explicit StartedApi(API& api);
  ~StartedApi();
  // Waits until the server listens; its port, or 0 when start() ended or
  // kPatience passed first.
  uint16_t wait_listening();
  // Waits for start() to return; false when `limit` passed first.
  bool wait_returned(std::chrono::milliseconds limit);
  // What start() threw ("" when nothing, or when it has not returned).
  std::string failure() const;

 private:
  struct State;
  API& api_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace korvane::testing

#endif  // KORVANE_API_API_TESTUTIL_H_
