// Client of the Docker Engine HTTP API (version 1.41) over the engine's
// Unix socket or over TCP with or without TLS (docker/endpoint.h): the
// image and container calls that the image policy, the execution engine
// and the entry program need.
//
// Ownership: a Client is made by Client::create and held by shared
// ownership; whoever runs a call on another thread (a background pull, a
// wait on a worker) keeps a std::shared_ptr for as long as the call runs.
//
// Thread safety: every member function is thread-safe. Calls made at once
// from many threads each get their own connection. close() may be called
// while calls are in flight: they end with ErrorKind::kCancelled within
// about a second, and every later call fails the same way at once.
//
// Time limits: connecting has its own limit (ClientOptions). Calls that are
// not meant to wait get ClientOptions::request_timeout unless the caller
// gives another; a pull, a push and a wait have no limit unless given.
//
// Errors: see docker/result.h. Nothing here throws.

#ifndef KORVANE_DOCKER_CLIENT_H_
#define KORVANE_DOCKER_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/cancellation.h"
#include "docker/endpoint.h"
#include "docker/result.h"
#include "docker/stream.h"

namespace korvane::docker {

class Transport;
struct HttpRequest;

struct ClientOptions {
  // "unix:///path/to/socket" or "tcp://host[:port]" (docker/endpoint.h).
  // Empty: DOCKER_HOST, else kDefaultHost.
  std::string host;
  // TLS for a tcp host. None: DOCKER_TLS_VERIFY (non-empty: on) and
  // DOCKER_CERT_PATH (unset or empty: ~/.docker).
  std::optional<bool> tls_verify;
  std::optional<std::string> cert_path;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  // Ping the engine while creating, so that an engine that cannot be
  // reached is a creation failure.
  bool check_engine = true;
};

// Per-call settings.
struct CallOptions {
  // Overrides the call's default limit; zero or less: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Lets another thread abort the call; must outlive the call.
  const Cancellation* cancel = nullptr;
};

struct ImageInfo {
  std::string id;  // "sha256:..."
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;  // "name@sha256:..."
};

// One bind mount: host path, mount point, "rw" or "ro".
struct Bind {
  std::string host_path;
  std::string container_path;
  std::string mode = "rw";
};

struct ContainerSpec {
  std::string image;
  // The argument list; none: the image's default command.
  std::optional<std::vector<std::string>> cmd;
  // Variables as name and value; the container gets these only.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<Bind> binds;
  std::vector<std::pair<std::string, std::string>> labels;
  std::optional<std::string> name;  // none: the engine names it
};

struct ContainerInfo {
  std::string id;
  std::string image;   // image id, "sha256:..."
  std::string status;  // "created", "running", "exited", ...
  bool running = false;
  int64_t exit_code = 0;
};

struct WaitResult {
  std::optional<int64_t> status_code;  // none when the answer has none
  std::optional<std::string> error;    // the engine's Error.Message
};

class Client {
 public:
  // A client for the engine that `options` names. Fails (kOther) for a
  // host that parse_endpoint refuses, and, when check_engine is set, with
  // the ping's error when the engine does not answer (kUnreachable also
  // for a TLS handshake that fails).
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  // create() configured from the process environment.
  static Result<std::shared_ptr<Client>> from_env() { return create(); }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The engine's normalised host ("unix:///path", "tcp://host:port").
  const std::string& host() const;

  // An HTTP error status fails with "The Docker Engine at <host> answered
  // HTTP <status>: <the engine's text>".
  Status ping(const CallOptions& options = {}) const;

  // --- Images. `reference` is used as written ("name[:tag][@digest]").
  // Present: its description; absent: kNotFound.
  Result<ImageInfo> image_inspect(std::string_view reference,
                                  const CallOptions& options = {}) const;
  // Returns once the engine has finished; reads the whole progress stream,
  // and an error reported inside it is a failure with that text.
  Status image_pull(std::string_view reference,
                    const CallOptions& options = {}) const;
  // Pushes a local image to its registry (no credentials are sent).
  Status image_push(std::string_view reference,
                    const CallOptions& options = {}) const;
  // Gives image `source` the further name `target` ("repo[:tag]").
  Status image_tag(std::string_view source, std::string_view target,
                   const CallOptions& options = {}) const;
  // Removes a name (and the image when it was the last one).
  Status image_remove(std::string_view reference, bool force = false,
                      const CallOptions& options = {}) const;

  // --- Containers. `id` is a container id or name.
  // Creates a container without TTY or standard input; answers its id. A
  // missing image is kNotFound with the engine's text.
  Result<std::string> container_create(const ContainerSpec& container,
                                       const CallOptions& options = {}) const;
  Status container_start(std::string_view id,
                         const CallOptions& options = {}) const;
  Result<ContainerInfo> container_inspect(
      std::string_view id, const CallOptions& options = {}) const;
  // Returns when the container is not running.
  Result<WaitResult> container_wait(std::string_view id,
                                    const CallOptions& options = {}) const;
  // SIGKILL. A container that is not running gives kConflict.
  Status container_kill(std::string_view id,
                        const CallOptions& options = {}) const;
  // The whole log so far, each stream separately (raw bytes, frame headers
  // removed); a stream not asked for stays empty. A log body longer than
  // `max_bytes` is not held: the call stops reading and fails (kOther).
  // `admit`, when set, is asked with the size of each piece of the body
  // before the piece is kept (it may wait); false stops the call, which
  // fails with kCancelled. The body is split as it arrives: it is never
  // held whole besides the streams.
  using LogAdmit = std::function<bool(size_t bytes)>;
  Result<Logs> container_logs(std::string_view id, bool want_stdout,
                              bool want_stderr, const CallOptions& options = {},
                              size_t max_bytes = SIZE_MAX,
                              const LogAdmit& admit = {}) const;
  Status container_remove(std::string_view id, bool force = true,
                          const CallOptions& options = {}) const;

  // Aborts calls in flight and makes every later call fail (kCancelled).
  void close();
  bool closed() const;

 private:
  Client(std::unique_ptr<Transport> transport, ClientOptions options);

  struct Call;
  // The transport's request for `call`, with the caller's limit or, for a
  // call that does not wait, the client's own.
  HttpRequest request_for(Call call, const CallOptions& options) const;
  Result<std::string> send(Call call, const CallOptions& options) const;
  Status stream(Call call, const CallOptions& options) const;

  std::unique_ptr<Transport> transport_;
  ClientOptions options_;
};

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_CLIENT_H_
