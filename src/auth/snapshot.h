// The users and keys of one successful load, published whole, and the
// searches of the request path over them. Internal to the auth module.
//
// Thread-safe: a snapshot is never changed once built.

#ifndef KORVANE_AUTH_SNAPSHOT_H_
#define KORVANE_AUTH_SNAPSHOT_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "auth/pem_key.h"
#include "auth/sha256.h"
#include "core/value.h"

namespace korvane::auth_internal {

// SHA-256 of an API key: keys are kept and compared only in this form.
using KeyDigest = Sha256Digest;
KeyDigest digest_of(std::string_view api_key);

// What the request path needs of one user item.
struct UserRecord {
  std::string username;
  std::vector<std::string> aliases;
  std::vector<KeyDigest> key_digests;
};

struct Snapshot {
  ValueList users;                       // item mappings without api_keys
  std::vector<std::string> public_keys;  // PEM texts as written
  std::vector<UserRecord> records;       // one per entry of `users`
  std::vector<PkeyPtr> keys;             // one per entry of `public_keys`
  // The paths of the files that hold at least one API key, in file order.
  std::vector<std::string> key_files;
};

// The first user whose username equals `username`, or nullptr.
const UserRecord* _find_user(const Snapshot& snapshot,
                             std::string_view username);

// The first user holding `api_key` (whole-value match), or nullptr. Takes
// the same time wherever, or whether, the key is found: every digest of
// every user is compared in constant time.
const UserRecord* _find_user_by_key(const Snapshot& snapshot,
                                    std::string_view api_key);

}  // namespace korvane::auth_internal

#endif  // KORVANE_AUTH_SNAPSHOT_H_
