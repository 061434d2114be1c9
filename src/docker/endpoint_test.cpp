/*
 * Tests endpoint parsing three ways: parse_endpoint with a fake OpenCheck that calls a path
 * readable only when it is in g_files, resolve_endpoint against files made in a temporary folder,
 * and endpoint_settings_from_env with variables set per case through ScopedEnv. Cases are tables,
 * each row traced by SCOPED_TRACE so a failure names its input. g_files is shared state that each
 * test sets before it parses.
 */
#include "docker/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

namespace korvane::docker {
namespace {

using ::testing::HasSubstr;

// The files parse_endpoint is told can be read; the rest are missing.
std::set<std::string> g_files;
// Matches the OpenCheck signature; ENOENT gives the "no such file or directory" reason the
// expected texts contain.
int listed(const std::string& path) {
  return g_files.count(path) != 0 ? 0 : ENOENT;
}

struct HostCase {
  const char* text;
  bool tls;
  const char* host;      // normalised; null: refused
  const char* url_base;  // or the error's expected part
};

TEST(ParseEndpointTest, HostsAsTheDockerCliReadsThem) {
  const HostCase cases[] = {
      {"", false, "unix:///var/run/docker.sock", "http://localhost"},
      {"  ", false, "unix:///var/run/docker.sock", "http://localhost"},
      {"unix://", false, "unix:///var/run/docker.sock", "http://localhost"},
      {"unix:///run/d.sock", false, "unix:///run/d.sock", "http://localhost"},
      {" unix:///run/d.sock\n", false, "unix:///run/d.sock",
       "http://localhost"},
      {"unix:///run/d.sock", true, "unix:///run/d.sock", "http://localhost"},
      {"tcp://10.1.2.3:2375", false, "tcp://10.1.2.3:2375",
       "http://10.1.2.3:2375"},
      {"tcp://10.1.2.3:2376", true, "tcp://10.1.2.3:2376",
       "https://10.1.2.3:2376"},
      {"tcp://engine.example", false, "tcp://engine.example:2375",
       "http://engine.example:2375"},
      {"tcp://engine.example", true, "tcp://engine.example:2376",
       "https://engine.example:2376"},
      {"tcp://engine.example:", false, "tcp://engine.example:2375",
       "http://engine.example:2375"},
      {"tcp://engine.example:9999/", false, "tcp://engine.example:9999",
       "http://engine.example:9999"},
      {"tcp://", false, "tcp://localhost:2375", "http://localhost:2375"},
      {"tcp://:4243", false, "tcp://localhost:4243", "http://localhost:4243"},
      {"tcp://[::1]:2376", true, "tcp://[::1]:2376", "https://[::1]:2376"},
      {"tcp://[fe80::1]", false, "tcp://[fe80::1]:2375",
       "http://[fe80::1]:2375"},
      {"127.0.0.1:2375", false, "tcp://127.0.0.1:2375",
       "http://127.0.0.1:2375"},
      // Refused.
      {"ssh://user@host", false, nullptr, "Unsupported Docker host"},
      {"npipe:////./pipe/docker_engine", false, nullptr,
       "Unsupported Docker host"},
      {"fd://", false, nullptr, "Unsupported Docker host"},
      {"http://x", false, nullptr, "Unsupported Docker host"},
      {"TCP://x:1", false, nullptr, "Unsupported Docker host"},
      {"unix://tcp://x", false, nullptr, "malformed socket path"},
      {"/var/run/docker.sock", false, nullptr, "unix:///path"},
      {"tcp://host:2375/v1.41", false, nullptr, "a path is not supported"},
      {"tcp://host:port", false, nullptr, "from 1 to 65535"},
      {"tcp://host:0", false, nullptr, "from 1 to 65535"},
      {"tcp://host:65536", false, nullptr, "from 1 to 65535"},
      {"tcp://host:123456", false, nullptr, "from 1 to 65535"},
      {"tcp://::1:2375", false, nullptr, "in brackets"},
      {"tcp://[::1", false, nullptr, "IPv6"},
      {"tcp://[]:1", false, nullptr, "IPv6"},
      {"tcp://[::1]x", false, nullptr, "malformed address"},
      {"tcp://user@host:1", false, nullptr, "not supported"},
      {"tcp://host:1?x=1", false, nullptr, "not supported"},
      {"tcp://host:1#x", false, nullptr, "not supported"},
      {"tcp://ho st:1", false, nullptr, "malformed host name"},
  };
  // All three files under /certs are present, so every tls=1 tcp row can succeed and only host
  // parsing makes a row fail.
  g_files = {"/certs/ca.pem", "/certs/cert.pem", "/certs/key.pem"};
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' tls=" + (c.tls ? "1" : "0"));
    Result<Endpoint> got = parse_endpoint(
        {.host = c.text, .tls_verify = c.tls, .cert_path = "/certs"}, listed);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ErrorKind::kOther);
      EXPECT_THAT(got.error().message, HasSubstr(c.url_base));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().host, c.host);
    EXPECT_EQ(got.value().url_base, c.url_base);
    bool is_unix = std::string(c.host).rfind("unix://", 0) == 0;
    EXPECT_EQ(got.value().socket_path.empty(), !is_unix);
    EXPECT_EQ(got.value().tls.has_value(), c.tls && !is_unix);
  }
}

// As the docker CLI: all three files are needed, the first missing one
// (in the order ca.pem, cert.pem, key.pem) is named, and nothing falls
// back to the system's roots or to no client certificate.
TEST(ParseEndpointTest, TlsNeedsAllThreeFiles) {
  struct FilesCase {
    std::set<std::string> present;
    const char* missing;  // null: usable
  };
  // Rows list which files are readable and which file the error must name; the empty set must fail
  // on ca.pem because it is checked first.
  const FilesCase cases[] = {
      {{"/c/ca.pem", "/c/cert.pem", "/c/key.pem"}, nullptr},
      {{}, "ca.pem"},
      {{"/c/cert.pem", "/c/key.pem"}, "ca.pem"},
      {{"/c/ca.pem"}, "cert.pem"},
      {{"/c/ca.pem", "/c/key.pem"}, "cert.pem"},
      {{"/c/ca.pem", "/c/cert.pem"}, "key.pem"},
  };
  // Each case runs with and without a trailing slash on the folder, and both must name files under
  // "/c/" with no doubled slash.
  for (const char* folder : {"/c", "/c/"}) {
    for (const FilesCase& c : cases) {
      // &c - cases is the row's index, used as its trace.
      SCOPED_TRACE(std::string(folder) + " " + std::to_string(&c - cases));
      g_files = c.present;
      Result<Endpoint> got = parse_endpoint(
          {.host = "tcp://e:1", .tls_verify = true, .cert_path = folder},
          listed);
      if (c.missing != nullptr) {
        ASSERT_FALSE(got.ok());
        // The message is compared whole: normalised host, then "open", the full path and the
        // lower-case reason.
        EXPECT_EQ(got.error().message,
                  std::string("Cannot use the Docker Engine at tcp://e:1: "
                              "open /c/") +
                      c.missing + ": no such file or directory");
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_TRUE(got.value().tls.has_value());
      EXPECT_EQ(got.value().tls->ca_file, "/c/ca.pem");
      EXPECT_EQ(got.value().tls->cert_file, "/c/cert.pem");
      EXPECT_EQ(got.value().tls->key_file, "/c/key.pem");
    }
  }
  // With an empty cert_path the check fails before any file is looked up, whatever g_files holds.
  g_files.clear();
  Result<Endpoint> no_folder = parse_endpoint(
      {.host = "tcp://e:1", .tls_verify = true, .cert_path = ""}, listed);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_THAT(no_folder.error().message, HasSubstr("no certificate folder"));
}

// The real file system: an unreadable ca.pem is named with the system's
// reason, and a folder that is not there fails on its ca.pem.
TEST(ResolveEndpointTest, ReasonsComeFromTheFileSystem) {
  // mkdtemp rewrites the XXXXXX in place, so the array must be writable and afterwards holds the
  // folder's name.
  char folder_template[] = "/tmp/endpoint_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  std::string folder = folder_template;
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    FILE* f = std::fopen((folder + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EndpointSettings settings{
      .host = "tcp://e:1", .tls_verify = true, .cert_path = folder};
  // Three empty but readable files are enough, since only opening is checked.
  EXPECT_TRUE(resolve_endpoint(settings).ok());
  // Root can open a file of mode 0, so the permission case runs only for other users.
  if (::geteuid() != 0) {
    // Mode 0 makes ca.pem unreadable while it still exists, so the reason is permission denied
    // rather than not found.
    ASSERT_EQ(::chmod((folder + "/ca.pem").c_str(), 0), 0);
    Result<Endpoint> unreadable = resolve_endpoint(settings);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_THAT(unreadable.error().message,
                HasSubstr("open " + folder + "/ca.pem: permission denied"));
  }
  settings.cert_path = folder + "/none";
  Result<Endpoint> missing = resolve_endpoint(settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(
      missing.error().message,
      HasSubstr("open " + folder + "/none/ca.pem: no such file or directory"));
  std::filesystem::remove_all(folder);
}

// Sets or unsets variables for one scope.
class ScopedEnv {
 public:
  // Records the variable's earlier value, or its absence, before changing it; a null `value`
  // unsets the variable.
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores in reverse order, so a variable set twice in one scope ends with the value it had
  // before the first set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Name and earlier value pairs; nullopt marks a variable that was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EndpointSettingsTest, ReadFromTheEnvironment) {
  // A null host, verify or cert_path unsets that variable for the case.
  struct EnvCase {
    const char* host;
    const char* verify;
    const char* cert_path;
    bool want_verify;
    const char* want_cert_path;
  };
  const EnvCase cases[] = {
      {nullptr, nullptr, nullptr, false, "/home/k/.docker"},
      {"tcp://e:1", "1", "/certs", true, "/certs"},
      {"tcp://e:1", "0", "", true, "/home/k/.docker"},  // any text is on
      {"tcp://e:1", "", "/certs", false, "/certs"},     // empty is off
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    ScopedEnv env;
    // HOME is /home/k in every case, so an empty or unset DOCKER_CERT_PATH falls back to
    // /home/k/.docker.
    env.set("HOME", "/home/k");
    env.set("DOCKER_HOST", c.host);
    env.set("DOCKER_TLS_VERIFY", c.verify);
    env.set("DOCKER_CERT_PATH", c.cert_path);
    EndpointSettings got = endpoint_settings_from_env();
    // An unset DOCKER_HOST leaves settings.host empty; parse_endpoint picks the default socket
    // later.
    EXPECT_EQ(got.host, c.host ? c.host : "");
    EXPECT_EQ(got.tls_verify, c.want_verify);
    EXPECT_EQ(got.cert_path, c.want_cert_path);
  }
}

}  // namespace
}  // namespace korvane::docker
