/*
 * Looks up users in a snapshot, by name with a plain linear scan, or by API key by digesting the
 * presented key once and comparing it against every stored digest.
 */
#include "auth/snapshot.h"

#include <openssl/crypto.h>

#include <cstddef>

namespace korvane::auth_internal {

KeyDigest digest_of(std::string_view api_key) { return sha256(api_key); }

const UserRecord* _find_user(const Snapshot& snapshot,
                             std::string_view username) {
  for (const UserRecord& record : snapshot.records) {
    if (record.username == username) return &record;
  }
  return nullptr;
}

const UserRecord* _find_user_by_key(const Snapshot& snapshot,
                                    std::string_view api_key) {
  const KeyDigest presented = digest_of(api_key);
  const UserRecord* found = nullptr;
  // No early exit: the scan costs the same for every presented key.
  for (const UserRecord& record : snapshot.records) {
    for (const KeyDigest& digest : record.key_digests) {
      bool equal =
          CRYPTO_memcmp(digest.data(), presented.data(), presented.size()) == 0;
      // Only the first match is kept, yet the loops go on, so a later user holding the same digest
      // never wins.
      if (equal && found == nullptr) found = &record;
    }
  }
  return found;
}

}  // namespace korvane::auth_internal
