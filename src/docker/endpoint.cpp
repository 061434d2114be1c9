/*
 * Normalises a Docker host text into an Endpoint: after trimming, a text without a scheme counts
 * as tcp, unix hosts become a socket path, and tcp hosts go through tcp_endpoint, which refuses
 * user names, queries, fragments and paths, and then split_host_port, which checks host and port.
 * With TLS on, tls_files builds the three certificate paths and asks the OpenCheck function about
 * each in turn. endpoint_settings_from_env gathers the inputs, and resolve_endpoint parses with a
 * check that opens the real files.
 */
#include "docker/endpoint.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util.h"

namespace korvane::docker {

namespace {

constexpr std::string_view kSchemeMark = "://";
constexpr char kDefaultSocket[] = "/var/run/docker.sock";
constexpr char kDefaultTcpHost[] = "localhost";
constexpr char kPlainPort[] = "2375";
constexpr char kTlsPort[] = "2376";

// Every parse error is kind kOther with code 0 and quotes the full host text, not just the part
// being parsed.
DockerError invalid(std::string_view host, const std::string& why) {
  return {ErrorKind::kOther, 0,
          "Invalid Docker host '" + std::string(host) + "': " + why};
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "host[:port]" of a tcp address; the host as it goes in a URL.
struct HostPort {
  std::string host;
  std::string port;
};

// A leading '[' means a bracketed IPv6 address, kept with its brackets so it can go straight into
// a URL; otherwise at most one ':' is allowed, so "::1:2375" is refused.
Result<HostPort> split_host_port(std::string_view text, std::string_view full) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    std::string_view inside =
        close == std::string_view::npos ? "" : text.substr(1, close - 1);
    if (inside.empty() || !all_of(inside, is_ipv6_char)) {
      return invalid(full, "malformed IPv6 address");
    }
    out.host = "[" + std::string(inside) + "]";
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return invalid(full, "malformed address");
    }
  } else {
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    // The second search starts one past the first colon; when there is no colon, colon is npos and
    // searching from npos finds nothing.
    if (!all_of(name, is_name_char) ||
        text.find(':', colon + (colon != std::string_view::npos)) !=
            std::string_view::npos) {
      return invalid(full,
                     "malformed host name (an IPv6 address is "
                     "written in brackets)");
    }
    out.host = name.empty() ? kDefaultTcpHost : std::string(name);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    // A bare trailing ':' leaves the port empty, and tcp_endpoint fills in the default.
    std::string_view port = rest.substr(1);
    if (!port.empty()) {
      // The length check comes first so stoul sees at most five digits and cannot overflow:
      // "123456" fails on length, "65536" on the range test, "0" on the zero test.
      if (port.size() > 5 || !all_of(port, is_digit) ||
          std::stoul(std::string(port)) == 0 ||
          std::stoul(std::string(port)) > 65535) {
        return invalid(full, "the port must be a number from 1 to 65535");
      }
      out.port = std::string(port);
    }
  }
  return out;
}

Result<Endpoint> tcp_endpoint(std::string_view address, std::string_view full,
                              bool tls) {
  if (address.find_first_of("?#@") != std::string_view::npos) {
    return invalid(full,
                   "user names, queries and fragments are not "
                   "supported");
  }
  size_t slash = address.find('/');
  if (slash != std::string_view::npos && address.substr(slash) != "/") {
    std::string why = "a path is not supported";
    if (slash == 0) why += " (a socket is written unix:///path)";
    return invalid(full, why);
  }
  Result<HostPort> parts = split_host_port(address.substr(0, slash), full);
  if (!parts.ok()) return parts.error();
  HostPort hp = std::move(parts.value());
  if (hp.port.empty()) hp.port = tls ? kTlsPort : kPlainPort;
  Endpoint endpoint;
  endpoint.host = "tcp://" + hp.host + ":" + hp.port;
  endpoint.url_base =
      std::string(tls ? "https://" : "http://") + hp.host + ":" + hp.port;
  return endpoint;
}

// The operating system's reason in the CLI's lower-case spelling.
std::string lower_reason(int err) {
  std::string reason = errno_text(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// The folder gets a '/' only when it lacks one, so "/c" and "/c/" give the same paths; files are
// checked as ca.pem, cert.pem, key.pem, and the first failure is reported.
Result<TlsFiles> tls_files(const std::string& host, const std::string& folder,
                           OpenCheck open_error) {
  auto unusable = [&](const std::string& why) {
    return DockerError{ErrorKind::kOther, 0,
                       "Cannot use the Docker Engine at " + host + ": " + why};
  };
  if (folder.empty()) {
    return unusable(
        "no certificate folder (DOCKER_CERT_PATH is unset and there is no "
        "home folder)");
  }
  std::string base = folder.back() == '/' ? folder : folder + "/";
  TlsFiles files{base + "ca.pem", base + "cert.pem", base + "key.pem"};
  for (const std::string* path :
       {&files.ca_file, &files.cert_file, &files.key_file}) {
    if (int err = open_error(*path); err != 0) {
      return unusable("open " + *path + ": " + lower_reason(err));
    }
  }
  return files;
}

std::string trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end + 1 - begin));
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  // The password database is asked only when HOME is unset or empty; any lookup failure gives an
  // empty folder.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

int open_error(const std::string& path) {
  // Opening and closing at once tests readability without reading; O_NONBLOCK keeps the open from
  // waiting on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

Endpoint Endpoint::unix_socket(std::string socket_path) {
  Endpoint endpoint;
  endpoint.host = "unix://" + socket_path;
  endpoint.socket_path = std::move(socket_path);
  endpoint.url_base = "http://localhost";
  return endpoint;
}

Result<Endpoint> parse_endpoint(const EndpointSettings& settings,
                                OpenCheck open_error) {
  std::string host = trimmed(settings.host);
  if (host.empty()) host = kDefaultHost;
  size_t mark = host.find(kSchemeMark);
  std::string_view scheme = mark == std::string::npos
                                ? "tcp"
                                : std::string_view(host).substr(0, mark);
  std::string_view rest = mark == std::string::npos
                              ? std::string_view(host)
                              : std::string_view(host).substr(mark + 3);
  if (scheme == "unix") {
    if (rest.find(kSchemeMark) != std::string_view::npos) {
      return invalid(host, "malformed socket path");
    }
    return Endpoint::unix_socket(rest.empty() ? kDefaultSocket
                                              : std::string(rest));
  }
  if (scheme != "tcp") {
    return DockerError{ErrorKind::kOther, 0,
                       "Unsupported Docker host '" + host +
                           "': only unix:// and tcp:// hosts are supported"};
  }
  Result<Endpoint> endpoint = tcp_endpoint(rest, host, settings.tls_verify);
  // Without TLS, or on a parse error, the result goes back as is; unix hosts returned earlier,
  // which is why they ignore the TLS settings.
  if (!endpoint.ok() || !settings.tls_verify) return endpoint;
  Result<TlsFiles> files =
      tls_files(endpoint.value().host, settings.cert_path, open_error);
  if (!files.ok()) return files.error();
  endpoint.value().tls = std::move(files.value());
  return endpoint;
}

EndpointSettings endpoint_settings_from_env() {
  EndpointSettings settings;
  const char* host = std::getenv("DOCKER_HOST");
  if (host != nullptr) settings.host = host;
  const char* verify = std::getenv("DOCKER_TLS_VERIFY");
  // Any non-empty value, even "0", turns verification on.
  settings.tls_verify = verify != nullptr && *verify != '\0';
  const char* cert_path = std::getenv("DOCKER_CERT_PATH");
  if (cert_path != nullptr && *cert_path != '\0') {
    settings.cert_path = cert_path;
  } else {
    std::string home = home_folder();
    if (!home.empty()) settings.cert_path = home + "/.docker";
  }
  return settings;
}

Result<Endpoint> resolve_endpoint(const EndpointSettings& settings) {
  return parse_endpoint(settings, open_error);
}

}  // namespace korvane::docker
