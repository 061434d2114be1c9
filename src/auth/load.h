// Reading and checking the auth directory. Internal to the auth module.
//
// Thread-safe: works on its own records only.

#ifndef KORVANE_AUTH_LOAD_H_
#define KORVANE_AUTH_LOAD_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/pem_key.h"
#include "auth/snapshot.h"
#include "core/value.h"

namespace korvane::auth_internal {

// One user item, with the bare name of the file it came from.
struct UserEntry {
  std::string file;
  Value item;
};

// One JWT key item; `key` is null when the value is not a loadable PEM
// public key.
struct KeyEntry {
  std::string file;
  Value value;
  PkeyPtr key;
};

// Username to the file that first defined it.
using UserSources = std::map<std::string, std::string>;

// The first holder of an API key, found by the key's digest.
struct KeySource {
  std::string file;
  std::string username;
};
using KeySources = std::map<KeyDigest, KeySource>;

// The cross-file checks, over every entry in collection order; fills the
// two maps. Answers the messages in the order met.
std::vector<std::string> _validate(const std::vector<UserEntry>& users,
                                   const std::vector<KeyEntry>& public_keys,
                                   UserSources& user_sources,
                                   KeySources& key_sources);

struct AuthLoad {
  std::vector<std::string> errors;           // empty: `snapshot` is set
  std::shared_ptr<const Snapshot> snapshot;  // null when errors were found
};

// Reads the auth directory `dir`. Never throws (except std::bad_alloc).
AuthLoad read_auth_dir(const std::string& dir);

}  // namespace korvane::auth_internal

#endif  // KORVANE_AUTH_LOAD_H_
