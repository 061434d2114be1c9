// The alias route under load: POST /v1/echo with an API key from 16
// keep-alive connections against a real server on 127.0.0.1, next to a
// bare posix_spawn loop of the same command from 16 threads in the same
// run. The goal is at least 0.9 of the bare loop's runs per second.
//
//   ./bench/api_bench --benchmark_min_time=5

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "auth/auth.h"
#include "bench/bare_spawn.h"
#include "config/alias_table.h"
#include "config/config.h"
#include "core/yaml.h"
#include "logger/logger.h"
#include "validator/definition.h"

extern char** environ;

namespace korvane {
namespace {

constexpr char kKey[] = "bench-key-5c1e0a97d2";
constexpr char kBody[] = R"({"msg":"hello"})";

// The service as it runs: settings, the echo alias, one API-key user,
// logs and audit records written to files, and the API served on a free
// port by a server thread that lives as long as the process.
uint16_t serve_once() {
  static uint16_t port = [] {
    char tmpl[] = "/tmp/korvane-apibench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/korvane.conf")
        << "SharedDir " << dir << "/shared\nLogDir " << dir << "/log\n";
    config().load(dir + "/korvane.conf");
    logger::LoggingSettings logging;
    logging.log_level = "info";
    logging.app_log = dir + "/log/app.log";
    logging.audit_log = dir + "/log/audit.log";
    logger::setup_logging(logging);

    Value cfg = parse_yaml(R"(
type: process
mode: inline
command: "echo {msg}"
parameters: {msg: {validator: '^[a-z]+$'}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)")
                    .value();
    cfg.mutable_map().set("name", "echo");
    auto def = std::make_shared<AliasDefinition>();
    validate_alias_definition(cfg, Value(), def.get());
    auto table = std::make_shared<AliasTable>();
    table->add(Value("echo"), def);
    config().apply_aliases(table);

    ::mkdir((dir + "/auth").c_str(), 0700);
    std::ofstream(dir + "/auth/users.yaml")
        << "- username: bench\n  aliases: [echo]\n  api_keys: [" << kKey
        << "]\n";
    if (!auth().load_auth_config(dir + "/auth").empty()) std::abort();

    auto* server = new http::Server("127.0.0.1", 0, api().app());
    std::thread([server] { server->run(); }).detach();
    return server->port();
  }();
  return port;
}

// One keep-alive connection that sends the request and reads one answer
// (status line and Content-Length framing only).
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::abort();
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = std::string("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
               "X-API-Key: " + kKey +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
  }
  ~Connection() { ::close(fd_); }

  // The body of the answer when its status is 200; "" otherwise.
  std::string exchange() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return "";
    }
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    const std::string head = pending_.substr(0, head_end);
    const size_t at = head.find("Content-Length: ");
    const size_t length =
        at == std::string::npos ? 0 : std::strtoul(&head[at + 16], nullptr, 10);
    while (pending_.size() < head_end + 4 + length) {
      if (!fill()) return "";
    }
    std::string body = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    return head.starts_with("HTTP/1.1 200 ") ? body : "";
  }

 private:
  bool fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string request_;
  std::string pending_;
};

void BM_BarePosixSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!bench::bare_spawn_echo()) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePosixSpawn)->Threads(16)->UseRealTime();

void BM_ApiEcho(benchmark::State& state) {
  Connection connection(serve_once());
  for (auto _ : state) {
    if (connection.exchange() != "hello\n") {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiEcho)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
