#include "docker/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace korvane::docker {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A Unix socket that takes connections into its backlog and never reads
// them: what a hung engine looks like. With `hang_up`, each connection is
// accepted and closed at once instead.
class BareSocket {
 public:
  explicit BareSocket(bool hang_up) {
    path_ = (std::filesystem::temp_directory_path() /
             ("korvane-transport-" + std::to_string(getpid()) + "-" +
              std::to_string(counter_++) + ".sock"))
                .string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    if (hang_up) {
      closer_ = std::thread([this] {
        for (int conn; (conn = accept(fd_, nullptr, nullptr)) >= 0;) {
          ::close(conn);
        }
      });
    }
  }
  ~BareSocket() {
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (closer_.joinable()) closer_.join();
    std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  int fd_ = -1;
  std::thread closer_;
};

Transport transport_for(const BareSocket& socket) {
  return Transport(socket.path(), "unix://" + socket.path(), 2s);
}

TEST(TransportTest, CallLimitEndsAHungCall) {
  BareSocket socket(false);
  Transport transport = transport_for(socket);
  auto response = transport.perform({.target = "/_ping", .timeout = 300ms});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::kTimeout);
  EXPECT_THAT(response.error().message, HasSubstr(socket.path()));
}

TEST(TransportTest, CloseAndCancelEndHungCalls) {
  BareSocket socket(false);
  Transport transport = transport_for(socket);
  Cancellation cancel;
  std::optional<Result<HttpResponse>> cancelled, closed;
  std::thread one([&] {
    cancelled.emplace(transport.perform({.target = "/a", .cancel = &cancel}));
  });
  std::this_thread::sleep_for(200ms);
  cancel.cancel();
  one.join();
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(cancelled->error().message, "Docker call cancelled");

  std::thread two([&] { closed.emplace(transport.perform({.target = "/b"})); });
  std::this_thread::sleep_for(200ms);
  transport.close();
  two.join();
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(closed->error().message, "Docker client is closed");
}

TEST(TransportTest, HangUpWithoutAnswerIsUnreachable) {
  BareSocket socket(true);
  Transport transport = transport_for(socket);
  auto response = transport.perform({.target = "/_ping"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::kUnreachable);
  EXPECT_THAT(response.error().message,
              HasSubstr("Lost the connection to the Docker Engine"));
}

}  // namespace
}  // namespace korvane::docker
