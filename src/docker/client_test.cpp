/*
 * Tests the Docker client against hosts it must refuse, engines it cannot reach, and a live engine
 * with a local registry. EngineTest tests get the fixture's client, and TearDown force-removes
 * each container and image they recorded, so a failed assertion leaves nothing behind. raw_http
 * uses libcurl for the engine and registry calls the client lacks, such as a commit or a blob
 * delete, to build states only a real registry shows. WatchedEngine puts a counting relay in front
 * of the engine socket, so the cancellation tests act only once a wait has reached the engine.
 */
#include "docker/client.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "docker/engine_relay_testutil.h"
#include "docker/test_engine.h"
#include "testing/eventually.h"
#include "testing/free_port.h"

namespace korvane::docker {
namespace {

using ::korvane::testing::eventually;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id and an atomic counter keep names apart both across test processes running at once
// and across calls in one process, e.g. "korvane-dk-4121-0-bind".
std::string unique_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  return "korvane-dk-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::string(stem);
}

// Plain HTTP for what the client does not offer (registry storage, image
// commits), to set up states that only a real registry can show.
struct RawAnswer {
  long status = 0;
  std::string body;
};

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA and reports
// every byte taken, since answering fewer would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// On a failed transfer the status stays 0, so a caller's status assertion fails and prints
// whatever body arrived. With `unix_socket` set, libcurl connects through that socket and the
// URL's host only fills the request.
RawAnswer raw_http(const std::string& method, const std::string& url,
                   const std::string& unix_socket = "",
                   const std::string& header = "") {
  RawAnswer answer;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  // curl_slist_append on a null list starts a new one; with no header the list stays null, and
  // libcurl then sends no custom headers.
  if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (!unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
  }
  // The response code is read only after a transfer that completed.
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return answer;
}

// Each of these is refused while the host is parsed, before any connection: other schemes, a bare
// path without a scheme, and a port that is not a number.
TEST(ClientCreateTest, OnlyUnixAndTcpHostsAreAccepted) {
  for (const char* host :
       {"http://x", "ssh://user@host", "/var/run/docker.sock", "tcp://h:x"}) {
    SCOPED_TRACE(host);
    auto client = Client::create({.host = host});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind, ErrorKind::kOther);
    EXPECT_THAT(client.error().message, HasSubstr("Docker host '"));
  }
}

TEST(ClientCreateTest, UnreachableEngine) {
  // A socket path under /tmp that nothing creates, so the ping at creation cannot connect.
  const std::string host = "unix:///tmp/" + unique_name("none.sock");
  auto checked = Client::create({.host = host});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind, ErrorKind::kUnreachable);
  EXPECT_THAT(checked.error().message, HasSubstr(host));

  // Without the check, creation succeeds and the first call fails.
  auto lazy = Client::create({.host = host, .check_engine = false});
  ASSERT_TRUE(lazy.ok());
  auto image = lazy.value()->image_inspect("korvane-test/busybox:latest");
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind, ErrorKind::kUnreachable);
}

// Both clients are built before DOCKER_HOST is restored, and the assertions come only after the
// restore, since an ASSERT returns early and would leave the variable changed for later tests.
TEST(ClientCreateTest, ReadsDockerHost) {
  const char* saved = getenv("DOCKER_HOST");
  std::string previous = saved != nullptr ? saved : "";
  const std::string host = "unix:///tmp/" + unique_name("env.sock");
  setenv("DOCKER_HOST", host.c_str(), 1);
  auto client = Client::from_env();
  // Nothing listens on port 1 of the loopback.
  setenv("DOCKER_HOST", "tcp://127.0.0.1:1", 1);
  auto tcp = Client::from_env();
  // Restores the earlier value, or removes the variable when it was unset.
  if (saved != nullptr) {
    setenv("DOCKER_HOST", previous.c_str(), 1);
  } else {
    unsetenv("DOCKER_HOST");
  }
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().message, HasSubstr(host));
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().kind, ErrorKind::kUnreachable);
  EXPECT_THAT(tcp.error().message, HasSubstr("tcp://127.0.0.1:1"));
}

class EngineTest : public ::testing::Test {
 protected:
  // TearDown checks for a null client_, the state in which SetUp leaves it when it sets none.
  void SetUp() override { KORVANE_REQUIRE_ENGINE(client_); }

  void TearDown() override {
    if (!client_) return;
    // Removals are forced and their results ignored, since a test may already have removed what it
    // made.
    for (const std::string& id : containers_) {
      (void)client_->container_remove(id, true);
    }
    for (const std::string& image : images_) {
      (void)client_->image_remove(image, true);
    }
  }

  // A reference that exists only in the registry: a fresh repository
  // holding the test image under each tag.
  std::string registry_only(const std::vector<std::string>& tags) {
    // A unique repository, so the registry holds no earlier tags under it.
    std::string repo =
        std::string(testing::kRegistry) + "/" + unique_name("busybox");
    for (const std::string& tag : tags) {
      std::string ref = repo + ":" + tag;
      // Tag the local test image, push it, then drop the local name, so the reference exists only
      // in the registry; it is still recorded for TearDown in case a test pulls it back.
      EXPECT_TRUE(client_->image_tag(testing::kTestImage, ref).ok());
      Status pushed = client_->image_push(ref);
      EXPECT_TRUE(pushed.ok()) << pushed.error().message;
      EXPECT_TRUE(client_->image_remove(ref).ok());
      images_.push_back(ref);
    }
    return repo;
  }

  // Every container gets the test label and is recorded for TearDown; on failure this answers ""
  // so callers can assert on an empty id.
  std::string create(ContainerSpec container) {
    container.labels.push_back({"korvane-test", "docker"});
    auto id = client_->container_create(container);
    EXPECT_TRUE(id.ok()) << id.error().message;
    if (!id.ok()) return "";
    containers_.push_back(id.value());
    return id.value();
  }

  std::shared_ptr<Client> client_;
  std::vector<std::string> containers_;
  std::vector<std::string> images_;
};

TEST_F(EngineTest, ImageLookup) {
  auto present = client_->image_inspect(testing::kTestImage);
  ASSERT_TRUE(present.ok()) << present.error().message;
  EXPECT_THAT(present.value().id, ::testing::StartsWith("sha256:"));

  // One absent reference names a registry host and one does not; both must be kNotFound with the
  // engine's 404.
  for (const char* absent :
       {"127.0.0.1:5000/korvane-none/busybox:latest", "korvane-none:1"}) {
    SCOPED_TRACE(absent);
    auto image = client_->image_inspect(absent);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().kind, ErrorKind::kNotFound);
    EXPECT_EQ(image.error().status, 404);
    EXPECT_THAT(image.error().message, HasSubstr("No such image"));
  }

  // Any other failure is not an absence.
  auto invalid = client_->image_inspect("korvane-test/busybox:latest&x=1");
  // '&' cannot appear in a reference, so the engine refuses it for a reason other than absence,
  // which must come back as kOther.
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind, ErrorKind::kOther);
  EXPECT_THAT(invalid.error().message, HasSubstr("invalid reference format"));
}

TEST_F(EngineTest, PullWithoutTagTakesLatestOnly) {
  // An empty tag would make the engine pull every tag.
  for (const char* suffix : {"", ":"}) {
    SCOPED_TRACE(suffix);
    std::string repo = registry_only({"latest", "extra"});
    Status pulled = client_->image_pull(repo + suffix);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_TRUE(client_->image_inspect(repo + ":latest").ok());
    EXPECT_FALSE(client_->image_inspect(repo + ":extra").ok());
  }
}

TEST_F(EngineTest, PullByTagAndByDigest) {
  Status pulled = client_->image_pull(testing::kRegistryImage);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message;
  auto image = client_->image_inspect(testing::kRegistryImage);
  ASSERT_TRUE(image.ok());
  ASSERT_FALSE(image.value().repo_digests.empty());
  // A repo digest from the inspect ("name@sha256:...") is pulled again by digest.
  Status by_digest = client_->image_pull(image.value().repo_digests.front());
  EXPECT_TRUE(by_digest.ok()) << by_digest.error().message;
}

TEST_F(EngineTest, PullFailures) {
  struct Case {
    std::string reference;
    const char* message;
  };
  // free_port supplies a port with no listener, so the pull fails with connection refused.
  const std::string closed_port =
      "127.0.0.1:" + std::to_string(korvane::testing::free_port()) +
      "/korvane/app:1";
  const Case cases[] = {
      {"127.0.0.1:5000/korvane-test/busybox:no-such-tag", "not found"},
      {closed_port, "connection refused"},
      // Sent unescaped, "&tag=latest" would become a query field of its own
      // and the pull of :latest would succeed.
      {"127.0.0.1:5000/korvane-test/busybox:latest&tag=latest",
       "invalid tag format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    Status pulled = client_->image_pull(c.reference);
    ASSERT_FALSE(pulled.ok());
    EXPECT_THAT(pulled.error().message, HasSubstr(c.message));
  }
}

TEST_F(EngineTest, ErrorInsideTheProgressStreamIsAFailure) {
  // An image with a layer of its own, pushed, whose layer the registry then
  // loses: the engine answers 200 and reports the failure in the stream.
  std::string id =
      create({.image = testing::kTestImage,
              .cmd = std::vector<std::string>{
                  "sh", "-c", "echo " + unique_name("x") + " > /marker"}});
  // The container writes a unique marker, so the commit gives an image with a layer of its own,
  // one that no other local or pushed image shares.
  ASSERT_TRUE(client_->container_start(id).ok());
  ASSERT_TRUE(client_->container_wait(id).ok());
  std::string name = unique_name("layered");
  std::string ref = std::string(testing::kRegistry) + "/" + name + ":latest";
  // The client has no commit call, so the commit goes straight to the engine socket; 201 is the
  // engine's answer for a created image.
  RawAnswer commit =
      raw_http("POST",
               "http://localhost/v1.41/commit?container=" + id +
                   "&repo=" + testing::kRegistry + "/" + name + "&tag=latest",
               "/var/run/docker.sock");
  ASSERT_EQ(commit.status, 201) << commit.body;
  images_.push_back(ref);
  Status pushed = client_->image_push(ref);
  ASSERT_TRUE(pushed.ok()) << pushed.error().message;
  // The Accept header asks the registry for a manifest with a "layers" array of blob digests.
  RawAnswer manifest = raw_http(
      "GET", "http://127.0.0.1:5000/v2/" + name + "/manifests/latest", "",
      "Accept: application/vnd.docker.distribution.manifest.v2+json");
  auto layers = nlohmann::json::parse(manifest.body, nullptr, false)["layers"];
  ASSERT_TRUE(layers.is_array() && !layers.empty()) << manifest.body;
  // Layers are listed base first, so the last one is the layer the commit added.
  std::string digest = layers.back()["digest"].get<std::string>();
  RawAnswer deleted = raw_http(
      "DELETE", "http://127.0.0.1:5000/v2/" + name + "/blobs/" + digest);
  // The registry answers 202 when it accepts the blob deletion.
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  (void)client_->container_remove(id);
  ASSERT_TRUE(client_->image_remove(ref, true).ok());

  Status pulled = client_->image_pull(ref);
  ASSERT_FALSE(pulled.ok());
  // The engine answered 200; the failure came only inside the progress stream.
  EXPECT_EQ(pulled.error().status, 200);
  EXPECT_EQ(pulled.error().kind, ErrorKind::kOther);
  EXPECT_FALSE(pulled.error().message.empty());
}

TEST_F(EngineTest, ContainerRunsToItsEnd) {
  fs::path dir = fs::temp_directory_path() / unique_name("bind");
  fs::create_directories(dir);
  // No newline is written, so cat's output and the echo land on one line: "from the host" + "
  // hello world\n".
  std::ofstream(dir / "in.txt") << "from the host";
  std::string id = create(
      {.image = testing::kTestImage,
       .cmd = std::vector<std::string>{"sh", "-c",
                                       "cat /data/in.txt; echo \" $GREETING\";"
                                       " echo problem >&2; exit 3"},
       .env = {{"GREETING", "hello world"}},
       .binds = {{dir.string(), "/data", "ro"}}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client_->container_start(id).ok());
  auto info = client_->container_inspect(id);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().id, id);
  // The container reports its image by id, not by the reference it was created from.
  EXPECT_EQ(info.value().image,
            client_->image_inspect(testing::kTestImage).value().id);
  auto waited = client_->container_wait(id);
  ASSERT_TRUE(waited.ok()) << waited.error().message;
  EXPECT_EQ(waited.value().status_code, 3);
  // Each call asks for one stream, and the other stays empty.
  auto logs = client_->container_logs(id, true, false);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs.value().out, "from the host hello world\n");
  EXPECT_EQ(logs.value().err, "");
  auto errors = client_->container_logs(id, false, true);
  ASSERT_TRUE(errors.ok());
  EXPECT_EQ(errors.value().err, "problem\n");
  EXPECT_EQ(errors.value().out, "");
  EXPECT_TRUE(client_->container_remove(id).ok());
  auto gone = client_->container_inspect(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, ErrorKind::kNotFound);
  fs::remove_all(dir);
}

// A log is handed over as it arrives: every piece is offered before it is
// kept, and a piece refused ends the call with nothing kept.
TEST_F(EngineTest, LogsAreOfferedPieceByPiece) {
  // stdout gets 3000000 'a' bytes and a newline, and stderr 1000000 'b' bytes: 4000001 bytes of
  // payload, which the engine splits into frames, each with its own header.
  std::string id = create({.image = testing::kTestImage,
                           .cmd = std::vector<std::string>{
                               "sh", "-c",
                               "head -c 3000000 /dev/zero | tr -c a a; echo; "
                               "head -c 1000000 /dev/zero | tr -c b b >&2"}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client_->container_start(id).ok());
  ASSERT_TRUE(client_->container_wait(id).ok());
  struct Case {
    const char* label;
    size_t refuse_after;  // bytes offered before the first refusal
  };
  // SIZE_MAX never refuses, 0 refuses the first piece, and 1000000 refuses the first piece offered
  // once at least a million bytes were taken.
  const Case cases[] = {{"all taken", SIZE_MAX},
                        {"refused at once", 0},
                        {"refused midway", 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t offered = 0;
    size_t pieces = 0;
    auto logs = client_->container_logs(id, true, true, {}, SIZE_MAX,
                                        [&](size_t bytes) {
                                          ++pieces;
                                          // `offered` counts only pieces that were accepted, so a
                                          // refused piece adds nothing.
                                          if (offered >= c.refuse_after)
                                            return false;
                                          offered += bytes;
                                          return true;
                                        });
    if (c.refuse_after == SIZE_MAX) {
      ASSERT_TRUE(logs.ok()) << logs.error().message;
      EXPECT_EQ(logs.value().out, std::string(3000000, 'a') + "\n");
      EXPECT_EQ(logs.value().err, std::string(1000000, 'b'));
      // What was offered is the body: the streams and their frame headers.
      EXPECT_GE(offered, 4000001u);
      EXPECT_GT(pieces, 1u);
    } else {
      ASSERT_FALSE(logs.ok());
      EXPECT_EQ(logs.error().kind, ErrorKind::kCancelled);
      // A refusal stops the read before the body ends, so fewer bytes than the payload were ever
      // taken.
      EXPECT_LT(offered, 4000001u);
    }
  }
  EXPECT_TRUE(client_->container_remove(id).ok());
}

TEST_F(EngineTest, WaitLimitKillAndConflict) {
  std::string id = create({.image = testing::kTestImage,
                           .cmd = std::vector<std::string>{"sleep", "60"}});
  ASSERT_TRUE(client_->container_start(id).ok());
  // A 300 ms limit on the wait for a 60-second sleep ends the call with kTimeout while the
  // container keeps running.
  auto late = client_->container_wait(id, {.timeout = 300ms});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::kTimeout);
  EXPECT_TRUE(client_->container_kill(id).ok());
  auto waited = client_->container_wait(id);
  ASSERT_TRUE(waited.ok());
  // 137 is 128 plus 9, SIGKILL's signal number: the status of a process ended by the kill.
  EXPECT_EQ(waited.value().status_code, 137);
  // The container has exited, so a second kill is a conflict.
  Status again = client_->container_kill(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::kConflict);
  EXPECT_THAT(again.error().message, HasSubstr("not running"));
}

TEST_F(EngineTest, CreateWithMissingImage) {
  auto id = client_->container_create(
      {.image = "127.0.0.1:5000/korvane-none/busybox:latest"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, ErrorKind::kNotFound);
  EXPECT_THAT(id.error().message, HasSubstr("No such image"));
}

// The engine reached through a relay that counts the container waits it
// has carried to the engine, so a test acts only once one is in flight.
struct WatchedEngine {
  // Incremented from the relay's callback on another thread, hence atomic.
  std::atomic<int> waits_sent{0};
  testing::EngineRelay relay{"/var/run/docker.sock",
                             [this](std::string_view piece) {
                               // Every piece that contains "/wait" counts, and each gets a
                               // default-built Interception.
                               if (piece.find("/wait") != piece.npos) {
                                 ++waits_sent;
                               }
                               return testing::Interception{};
                             }};
};

TEST_F(EngineTest, CloseCancelsCallsInFlight) {
  WatchedEngine engine;
  ASSERT_NE(engine.relay.port(), 0);
  // The relay is reached over tcp; tls_verify is set to false so that DOCKER_TLS_VERIFY in the
  // environment cannot turn TLS on.
  auto own = Client::create({.host = engine.relay.host(), .tls_verify = false});
  ASSERT_TRUE(own.ok()) << own.error().message;
  std::shared_ptr<Client> client = own.value();
  // Made through the fixture's client, so TearDown removes it even after this client is closed.
  std::string id = create({.image = testing::kTestImage,
                           .cmd = std::vector<std::string>{"sleep", "60"}});
  ASSERT_TRUE(client->container_start(id).ok());
  std::optional<Result<WaitResult>> waited;
  std::thread waiter([&] { waited.emplace(client->container_wait(id)); });
  // Closing only after the relay has carried the wait makes close() hit a call in flight rather
  // than one not yet sent. `sent` is asserted only after join, since returning with a joinable
  // std::thread calls std::terminate.
  const bool sent = eventually([&] { return engine.waits_sent == 1; });
  client->close();
  waiter.join();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().kind, ErrorKind::kCancelled);
  // The wait ended early, not with the container.
  auto info = client_->container_inspect(id);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_TRUE(info.value().running);
  // After close(), a new call fails at once with kCancelled.
  Status ping = client->ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().kind, ErrorKind::kCancelled);
  EXPECT_TRUE(client_->ping().ok());  // other clients are unaffected
}

TEST_F(EngineTest, CancellationOfOneCall) {
  std::string id = create({.image = testing::kTestImage,
                           .cmd = std::vector<std::string>{"sleep", "60"}});
  ASSERT_TRUE(client_->container_start(id).ok());
  WatchedEngine engine;
  ASSERT_NE(engine.relay.port(), 0);
  auto own = Client::create({.host = engine.relay.host(), .tls_verify = false});
  ASSERT_TRUE(own.ok()) << own.error().message;
  std::shared_ptr<Client> client = own.value();
  Cancellation cancel;
  std::optional<Result<WaitResult>> waited;
  std::thread waiter(
      [&] { waited.emplace(client->container_wait(id, {.cancel = &cancel})); });
  const bool sent = eventually([&] { return engine.waits_sent == 1; });
  // Only this call's Cancellation is set; the client itself stays open.
  cancel.cancel();
  waiter.join();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().kind, ErrorKind::kCancelled);
  auto info = client_->container_inspect(id);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_TRUE(info.value().running);
  EXPECT_TRUE(client->ping().ok());  // only the call was cancelled
}

TEST_F(EngineTest, ManyThreadsShareOneClient) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads making 10 inspects each gives 80 calls sharing one client, many at the same time.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client_->image_inspect(testing::kTestImage).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace korvane::docker
