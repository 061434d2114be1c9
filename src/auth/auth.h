// Authentication: the users, API keys and JWT public keys in force, loaded
// from the auth directory, and the authentication of one request from its
// headers.
//
// The users and the public keys form one immutable snapshot, replaced whole
// by a successful load through a single atomic pointer swap: a request sees
// the previous pair or the new pair, never one of each. Public keys are
// parsed once per load and live in the snapshot. API keys are kept only as
// SHA-256 digests and compared in constant time.
//
// Nothing here logs, and no message ever holds an API key, a token or the
// text of a public key.

#ifndef KORVANE_AUTH_AUTH_H_
#define KORVANE_AUTH_AUTH_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/instance_slot.h"
#include "core/mutex.h"
#include "core/value.h"

namespace korvane {

class Config;

namespace auth_internal {
struct Snapshot;
}

// An authenticated caller. Owned by the caller of authenticate_request.
struct AuthInfo {
  std::string user_id;  // the username, or the token's sub, or
                        // "jwt-anonymous"
  std::string type;     // "api_key" or "jwt"
  std::vector<std::string> allowed_aliases;
};

// Looks a request header up by name, without regard to letter case;
// nullopt when the request does not carry it. The view must stay valid for
// the length of the authenticate_request call.
using HeaderLookup =
    std::function<std::optional<std::string_view>(std::string_view name)>;

class Auth {
 public:
  // Binds `config` (which must outlive this object) for the AuthDir
  // setting. Starts with no users and no keys; reads nothing from disk.
  explicit Auth(const Config& config);
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Reads every ".yaml"/".yml" file of the AuthDir directory in sorted
  // name order, checks the whole set across files and, when no problem was
  // found, installs the new users and keys together. Answers every problem
  // found, in the order met (empty: installed; otherwise nothing changed).
  // Unreadable entries are problems of the list too. Never throws (except
  // std::bad_alloc). Thread-safe: loads are serialised, so an older load is
  // never installed after a newer one.
  std::vector<std::string> load_auth_config() EXCLUDES(load_mutex_);
  // The same with the directory given instead of read from AuthDir.
  std::vector<std::string> load_auth_config(const std::string& auth_dir)
      EXCLUDES(load_mutex_);

  // The user item mappings in force, in collection order (each without its
  // "api_keys" entry, which is only kept as digests). Thread-safe.
  ValueList users() const;
  // The PEM texts of the JWT public keys in force, as written, in
  // collection order. Thread-safe.
  std::vector<std::string> public_keys() const;
  // The paths (AuthDir joined with the name) of the files in force that
  // hold at least one API key, in name order. Thread-safe.
  std::vector<std::string> api_key_files() const;

  // Authenticates a request by "Authorization: Bearer <token>" or, when
  // that header does not begin with "Bearer ", by "X-API-Key". Answers
  // none for every refusal, without a reason. Never throws (except
  // std::bad_alloc). Thread-safe; reads one snapshot, never waits for a
  // load.
  std::optional<AuthInfo> authenticate_request(
      const HeaderLookup& headers) const;

 private:
  std::shared_ptr<const auth_internal::Snapshot> snapshot() const;

  const Config& config_;
  Mutex load_mutex_;  // held for a whole load
  // Replaced whole by a load, under load_mutex_; read without a lock: an
  // atomic snapshot.
  std::atomic<std::shared_ptr<const auth_internal::Snapshot>> snapshot_;
};

// The authentication of the running service, which installs the Auth it
// owns in auth_slot(); with none installed, a standalone one bound to
// config(), made on first use and destroyed at exit.
Auth& auth();
InstanceSlot<Auth>& auth_slot();

}  // namespace korvane

#endif  // KORVANE_AUTH_AUTH_H_
