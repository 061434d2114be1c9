/*
 * Implements the attack-test helpers: raw HTTP exchanges with a loopback port, P-256 keys and
 * ES256 tokens through OpenSSL, entry names read from the central directory of a Base64 ZIP
 * archive, recursive folder searches, and container lookup and removal through the local Docker
 * Engine socket. read_private and bio_text move keys between PEM text and OpenSSL objects for both
 * key making and signing. Every engine call goes through engine_request, whose JSON listing feeds
 * containers_marked, which in turn drives remove_containers_marked.
 */
#include "tests/attack_testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/util.h"
#include "korvane/testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// BIO_get_mem_data gives a pointer and a length with no ending zero, so the string is built from
// that length.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The result is null when `pem` holds no readable private key; the memory BIO over `pem` is freed
// on return.
std::unique_ptr<EVP_PKEY, KeyFree> read_private(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, KeyFree>(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

// Reads `bytes` bytes little-endian from `at`, the last byte first so each shift moves it up;
// "\x34\x12" gives 0x1234. Callers must keep at + bytes within `b`.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  }
  return v;
}

}  // namespace

// Counts every "HTTP/1." in the text, restarting one past each hit, so a body that quotes that
// text is counted too.
int answers(const std::string& wire) {
  int n = 0;
  for (std::size_t at = wire.find("HTTP/1."); at != std::string::npos;
       at = wire.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

std::string raw_http(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kPatience receive timeout ends the recv loop even when the server keeps the connection
  // open; recv then fails and whatever was read is returned.
  timeval limit{kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  // A failed connect or a short send leaves the answer empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
  }
  ::close(fd);
  return answer;
}

EcKey make_ec_key() {
  EcKey key;
  key.private_pem = testutil::make_key_pem();
  auto pkey = read_private(key.private_pem);
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(out.get(), pkey.get());
  key.public_pem = bio_text(out.get());
  return key;
}

std::string es256_token(const EcKey& key, const std::string& header_json,
                        const std::string& payload_json) {
  return testing::signed_token(read_private(key.private_pem).get(), header_json,
                               payload_json);
}

long now_seconds() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::vector<std::string> zip_names(const std::string& base64) {
  std::vector<std::string> names;
  std::optional<std::string> bytes = base64_decode(base64);
  // 22 bytes is the end-of-central-directory record alone, the smallest possible archive.
  if (!bytes || bytes->size() < 22) return names;
  const std::string& b = *bytes;
  // The record closes the archive, so it is searched from the end.
  const size_t end = b.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > b.size()) return names;
  // In that record, the entry count is at offset 10 and the central directory's offset from the
  // start is at offset 16.
  const uint32_t count = le(b, end + 10, 2);
  size_t at = le(b, end + 16, 4);
  // Each central header is 46 fixed bytes followed by name, extra field and comment, whose lengths
  // sit at 28, 30 and 32; a name of 5 bytes with no extra or comment moves `at` by 51. The loop
  // stops at `count`, at truncated data or at a missing signature.
  for (uint32_t i = 0; i < count && at + 46 <= b.size(); ++i) {
    if (b.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) break;
    const uint32_t name_len = le(b, at + 28, 2);
    const uint32_t extra = le(b, at + 30, 2);
    const uint32_t comment = le(b, at + 32, 2);
    names.push_back(b.substr(at + 46, name_len));
    at += 46 + name_len + extra + comment;
  }
  return names;
}

std::vector<std::string> files_holding(const std::string& dir,
                                       const std::string& needle) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  // A directory iteration error ends the walk and returns what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    // Names are matched before the type check, so folders and links are reported too; a file
    // matching by both name and content appears twice.
    if (it->path().filename().string().find(needle) != std::string::npos) {
      found.push_back(path);
    }
    // directory_entry::is_regular_file follows links, so is_symlink keeps linked files from being
    // read.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::optional<std::string> content = testutil::read_file(path);
    if (content && content->find(needle) != std::string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

std::vector<std::string> files_named(const std::string& dir,
                                     const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == name) found.push_back(it->path().string());
  }
  return found;
}

namespace {

// libcurl write callback; returning the full size tells curl every byte was taken.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request to the engine on its socket; the answer's body.
std::string engine_request(const std::string& method, const std::string& path) {
  std::string body;
  CURL* curl = curl_easy_init();
  // The request goes over the Unix socket; the host in the URL only fills the HTTP request.
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, "/var/run/docker.sock");
  curl_easy_setopt(curl, CURLOPT_URL, ("http://localhost" + path).c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kPatience.count()));
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // A failed transfer fails the test without stopping it, and the body read so far is still
  // returned.
  EXPECT_EQ(rc, CURLE_OK) << method << " " << path;
  return body;
}

}  // namespace

std::vector<std::string> containers_marked(const std::string& marker) {
  std::vector<std::string> ids;
  // Parsing without exceptions turns bad JSON into a non-array value, so an unreadable listing
  // gives no ids.
  nlohmann::json list = nlohmann::json::parse(
      engine_request("GET", "/containers/json?all=1"), nullptr, false);
  if (!list.is_array()) return ids;
  for (const auto& c : list) {
    // A container without a Command field counts as an empty command and never matches.
    if (c.value("Command", "").find(marker) != std::string::npos) {
      ids.push_back(c.value("Id", ""));
    }
  }
  return ids;
}

void remove_containers_marked(const std::string& marker) {
  for (const std::string& id : containers_marked(marker)) {
    // force=1 removes running containers as well; each request is still checked by engine_request.
    engine_request("DELETE", "/containers/" + id + "?force=1");
  }
}

std::string literal_alias(const std::string& name,
                          const std::vector<std::string>& parameters,
                          const std::string& command,
                          const std::string& extra) {
  // YAML is assembled by hand with two-space keys; names and `extra` go in unescaped, so `extra`
  // must be whole lines indented by two spaces.
  std::string out = name + ":\n  type: process\n  mode: inline\n";
  out += "  parameters:\n";
  for (const std::string& parameter : parameters) {
    out += "    " + parameter + ": {}\n";
  }
  out += "  command: |-\n";
  std::istringstream lines(command);
  // Each command line is indented four spaces under the "|-" block, which drops the final newline.
  for (std::string line; std::getline(lines, line);) {
    out += "    " + line + "\n";
  }
  return out + extra + "  timeout: 20\n" + kStdoutOutput;
}

}  // namespace korvane::e2e
