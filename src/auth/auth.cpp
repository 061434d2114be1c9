/*
 * Implements Auth. A load replaces the shared immutable Snapshot of users and keys while holding
 * load_mutex_, and authenticate_request reads whichever snapshot is current without taking a lock.
 * A request whose Authorization header begins with "Bearer " is judged only by its JWT, verified
 * against the snapshot's keys at the current time; any other request is judged by X-API-Key. A
 * token with a missing, null or empty sub is anonymous and carries the token's aliases, while one
 * naming a loaded user gets the union of token and user aliases.
 */
#include "auth/auth.h"

#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include "auth/jwt.h"
#include "auth/load.h"
#include "auth/snapshot.h"
#include "config/config.h"

namespace korvane {
namespace {

using auth_internal::Snapshot;
using auth_internal::UserRecord;

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kAnonymous = "jwt-anonymous";

// Wall-clock seconds since the epoch, as the current time passed to verify_jwt.
double now_seconds() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The verified token's claims, or none.
std::optional<Value> _verify_jwt(const Snapshot& snapshot,
                                 std::string_view token) {
  JwtResult result = verify_jwt(token, snapshot.keys, now_seconds());
  // Every status other than kValid, whatever its cause, becomes none.
  if (result.status != JwtStatus::kValid) return std::nullopt;
  return std::move(result.claims);
}

// The alias names a token grants. A claim that is not a list grants
// nothing, and entries that are not texts can never name an alias.
std::vector<std::string> token_aliases(const Value& claim) {
  std::vector<std::string> names;
  if (!claim.is_list()) return names;
  for (const Value& name : claim.as_list()) {
    if (name.is_text()) names.push_back(name.as_text());
  }
  return names;
}

// Concatenates a then b, dropping repeats and keeping first occurrences: {"a","b"} and {"b","c"}
// give {"a","b","c"}. The set holds views into a and b, which outlive it.
std::vector<std::string> union_of(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&a, &b}) {
    for (const std::string& name : *list) {
      if (seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

std::optional<AuthInfo> by_token(const Snapshot& snapshot,
                                 std::string_view token) {
  std::optional<Value> claims = _verify_jwt(snapshot, token);
  if (!claims) return std::nullopt;
  // Anonymous tokens keep these aliases exactly as given, repeats included, because union_of runs
  // only for named users.
  std::vector<std::string> aliases = token_aliases(claims->get("aliases"));
  const Value& sub = claims->get("sub");
  if (sub.is_none() || (sub.is_text() && sub.as_text().empty())) {
    return AuthInfo{std::string(kAnonymous), "jwt", std::move(aliases)};
  }
  // Usernames are texts, so a subject of another kind names no user.
  if (!sub.is_text()) return std::nullopt;
  const UserRecord* user = auth_internal::_find_user(snapshot, sub.as_text());
  // A validly signed token whose sub names no loaded user is refused.
  if (user == nullptr) return std::nullopt;
  return AuthInfo{sub.as_text(), "jwt", union_of(aliases, user->aliases)};
}

std::optional<AuthInfo> by_api_key(const Snapshot& snapshot,
                                   std::string_view api_key) {
  // An empty key, which includes a missing header, is refused without a lookup.
  if (api_key.empty()) return std::nullopt;
  const UserRecord* user = auth_internal::_find_user_by_key(snapshot, api_key);
  if (user == nullptr) return std::nullopt;
  return AuthInfo{user->username, "api_key", user->aliases};
}

}  // namespace

Auth::Auth(const Config& config)
    : config_(config), snapshot_(std::make_shared<const Snapshot>()) {}

Auth::~Auth() = default;

std::vector<std::string> Auth::load_auth_config() {
  Value dir = config_.get("AuthDir");
  // A non-text AuthDir setting is used in its plain text form rather than refused.
  return load_auth_config(dir.is_text() ? dir.as_text() : plain_text_form(dir));
}

std::vector<std::string> Auth::load_auth_config(const std::string& auth_dir) {
  // Held across read and store, so loads cannot interleave and an older result is never stored
  // after a newer one.
  MutexLock lock(load_mutex_);
  auth_internal::AuthLoad load;
  try {
    load = auth_internal::read_auth_dir(auth_dir);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return {"AuthDir cannot be read: " + auth_dir + ": " + e.what()};
  }
  // The snapshot is stored only when there are no problems; otherwise the previous one stays in
  // force.
  if (load.errors.empty()) snapshot_.store(std::move(load.snapshot));
  return std::move(load.errors);
}

std::shared_ptr<const Snapshot> Auth::snapshot() const {
  return snapshot_.load();
}

ValueList Auth::users() const { return snapshot()->users; }

std::vector<std::string> Auth::public_keys() const {
  return snapshot()->public_keys;
}

std::vector<std::string> Auth::api_key_files() const {
  return snapshot()->key_files;
}

std::optional<AuthInfo> Auth::authenticate_request(
    const HeaderLookup& headers) const {
  // The shared_ptr keeps this snapshot alive for the whole call, even if a load replaces it
  // meanwhile.
  std::shared_ptr<const Snapshot> current = snapshot();
  std::string_view authorization = headers("Authorization").value_or("");
  if (authorization.starts_with(kBearer)) {
    // The API key is not read on this path, whatever the token's fate.
    return by_token(*current, authorization.substr(kBearer.size()));
  }
  // A missing X-API-Key becomes the empty string, which by_api_key refuses.
  return by_api_key(*current, headers("X-API-Key").value_or(""));
}

InstanceSlot<Auth>& auth_slot() {
  // constinit makes the slot initialised at compile time, with no dynamic initialisation order to
  // depend on.
  static constinit InstanceSlot<Auth> slot;
  return slot;
}

Auth& auth() {
  if (Auth* owned = auth_slot().get()) return *owned;
  // Built only on the first call made while no Auth is installed in the slot.
  static Auth standalone(config());
  return standalone;
}

}  // namespace korvane
