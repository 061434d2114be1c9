// The one reload path of the running service: SIGHUP and the configuration
// watcher both reload the auth and alias directories through do_reload, so
// two reloads never run at once.

#ifndef KORVANE_WATCHER_RELOAD_H_
#define KORVANE_WATCHER_RELOAD_H_

#include <string>
#include <vector>

namespace korvane {

class Auth;
class Config;

// What a reload covers.
struct ReloadScope {
  bool auth = true;
  bool aliases = true;
};

// Reloads the auth directory through `auth` and then the alias directory
// through `config` (the alias reload runs whatever the auth reload gave),
// each only when `scope` asks for it. Logs every error of a reload on its
// own line after "Auth reload: " or "Alias reload: " at error level, or
// "Auth configuration reloaded successfully" / "Alias configuration
// reloaded successfully" at info level, and records each outcome in the
// health record. After a successful auth reload, each auth file holding
// API keys that every account may read is named in a warning (see
// readable_key_file_warnings). A failure that a loader raises instead of
// listing is logged and recorded the same way. Keeping the previous state on
// failure is the loaders' work. Never throws. Thread-safe: calls are serialised
// by one process-wide mutex.
void do_reload(Config& config, Auth& auth, ReloadScope scope = {});

// One warning (core/secret_file.h) for each auth file in force that holds
// API keys and is readable by every account, in name order. Never throws
// but std::bad_alloc. Thread-safe.
std::vector<std::string> readable_key_file_warnings(const Auth& auth);

}  // namespace korvane

#endif  // KORVANE_WATCHER_RELOAD_H_
