// Helpers of the attack tests: raw HTTP exchanges, JSON Web Tokens made
// with OpenSSL, the entry names of a ZIP archive, and searches through the
// files of a folder.

#ifndef KORVANE_TESTS_ATTACK_TESTUTIL_H_
#define KORVANE_TESTS_ATTACK_TESTUTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_testutil.h"

namespace korvane::e2e {

// Sends `request` as written to 127.0.0.1:`port` and answers everything the
// server sends until it closes (kPatience at most).
std::string raw_http(int port, const std::string& request);

// How many answers' status lines stand in what a server sent.
int answers(const std::string& wire);

using testing::base64url;
using testing::hs256_token;
using testing::key_item;

// A process alias with the named parameters (no rules), `command` as a YAML
// literal block, then `extra` keys, a 20 s limit and standard output as
// text.
std::string literal_alias(const std::string& name,
                          const std::vector<std::string>& parameters,
                          const std::string& command,
                          const std::string& extra = "");

// A P-256 key pair made on the spot.
struct EcKey {
  std::string private_pem;
  std::string public_pem;
};
EcKey make_ec_key();

// header.payload.signature with an ES256 signature (raw r||s) by `key`.
std::string es256_token(const EcKey& key, const std::string& header_json,
                        const std::string& payload_json);

// Seconds since the epoch.
long now_seconds();

// Entry names of the ZIP archive whose Base64 text is `base64`, from its
// central directory; empty when it is no archive.
std::vector<std::string> zip_names(const std::string& base64);

// Every regular file below `dir` (not following links) whose content holds
// `needle`, and every entry whose name does.
std::vector<std::string> files_holding(const std::string& dir,
                                       const std::string& needle);

// Every entry below `dir` named `name` (links not followed).
std::vector<std::string> files_named(const std::string& dir,
                                     const std::string& name);

// The ids of the containers of the local Docker Engine, running or not,
// whose command holds `marker` (a word of the test's own).
std::vector<std::string> containers_marked(const std::string& marker);

// Force-removes every container containers_marked(marker) names, so that
// a failed test leaves nothing for the next one to trip over.
void remove_containers_marked(const std::string& marker);

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_ATTACK_TESTUTIL_H_
