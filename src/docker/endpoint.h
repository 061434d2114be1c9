// Where the Docker Engine is and how to reach it, read from DOCKER_HOST,
// DOCKER_TLS_VERIFY and DOCKER_CERT_PATH the way the docker CLI reads them:
//
//   unix:///path             the engine's socket ("unix://" alone: the
//                            default socket)
//   tcp://host[:port]        HTTP over TCP; the port defaults to 2375, or
//                            2376 with TLS; "host:port" without a scheme is
//                            tcp too
//
// With DOCKER_TLS_VERIFY non-empty a tcp host is reached over TLS (1.2 or
// later) that verifies the engine's certificate and name against
// <cert path>/ca.pem only, and presents <cert path>/cert.pem with key.pem;
// the cert path is DOCKER_CERT_PATH, else ~/.docker. All three files must
// be there: a missing one fails the endpoint with "open <path>: no such
// file or directory", as the CLI's own check says it, rather than falling
// back to the system's roots or to no client certificate. A unix host
// ignores the TLS settings. Other schemes (ssh://, npipe://, fd://,
// http://...) are refused.
//
// Only file names are kept here; key material is read by the TLS library
// when a connection is made and never passes through this module's texts.
//
// Thread-safe; endpoint_settings_from_env reads the environment, and
// resolve_endpoint looks at the file system.

#ifndef KORVANE_DOCKER_ENDPOINT_H_
#define KORVANE_DOCKER_ENDPOINT_H_

#include <optional>
#include <string>
#include <string_view>

#include "docker/result.h"

namespace korvane::docker {

// The socket used when DOCKER_HOST is unset or empty.
inline constexpr char kDefaultHost[] = "unix:///var/run/docker.sock";

// Files of a TLS connection, all three set.
struct TlsFiles {
  std::string ca_file;  // the only roots trusted for the engine
  std::string cert_file;
  std::string key_file;
};

struct Endpoint {
  // The normalised host: "unix:///path" or "tcp://host:port"; shown in
  // error texts.
  std::string host;
  std::string socket_path;  // set for unix hosts only
  // What request targets are appended to: "http://localhost" for a
  // socket, "http://host:port" or "https://host:port" for tcp.
  std::string url_base;
  std::optional<TlsFiles> tls;  // tcp hosts with TLS only

  // A unix endpoint for `socket_path`.
  static Endpoint unix_socket(std::string socket_path);
};

// What the environment says.
struct EndpointSettings {
  std::string host;         // DOCKER_HOST; empty: kDefaultHost
  bool tls_verify = false;  // DOCKER_TLS_VERIFY non-empty
  // DOCKER_CERT_PATH, else "$HOME/.docker"; used only with tls_verify.
  std::string cert_path;
};

// Why a TLS file cannot be opened for reading: 0 when it can, else the
// errno value. Gets full paths.
using OpenCheck = int (*)(const std::string& path);

// Parses `settings.host`. With TLS, `settings.cert_path` names the folder
// and `open_error` tells whether each of its files can be read. Fails
// (kOther) with a text that quotes the host for an unsupported scheme or a
// malformed address, and with "Cannot use the Docker Engine at <host>:
// open <folder>/<file>: <reason>" for the first of ca.pem, cert.pem and
// key.pem that cannot be read (an empty folder: "no certificate folder").
Result<Endpoint> parse_endpoint(const EndpointSettings& settings,
                                OpenCheck open_error);

// The settings the process environment gives.
EndpointSettings endpoint_settings_from_env();

// parse_endpoint with the files looked up on disk.
Result<Endpoint> resolve_endpoint(const EndpointSettings& settings);

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_ENDPOINT_H_
