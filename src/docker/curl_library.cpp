/*
 * Opens libcurl at run time with dlopen, binds each entry point the transport needs by name into a
 * CurlLibrary table, then runs libcurl's global initialisation. curl_library() keeps the outcome
 * in a function-local static, so every later call answers the same table or the same stored error
 * text.
 */
#include "docker/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace korvane::docker {
namespace {

// The soname libcurl has kept since 7.16.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  std::string error;  // empty: loaded
};

// Casts the symbol to the slot's function type; when the name is absent it writes the error and
// returns false, so the && chain in load() stops at the first missing name.
template <typename Fn>
bool bind(void* handle, const char* name, Fn* slot, std::string* error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    *error =
        std::string("Cannot load ") + kSoname + ": " + name + " is missing";
    return false;
  }
  *slot = reinterpret_cast<Fn>(symbol);
  return true;
}

Loaded load() {
  Loaded out;
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    out.error = std::string("Cannot load ") + kSoname + ": " +
                (reason != nullptr ? reason : "unknown reason");
    return out;
  }
  CurlLibrary& c = out.library;
  std::string& e = out.error;
  bool ok = bind(handle, "curl_global_init", &c.global_init, &e) &&
            bind(handle, "curl_easy_init", &c.easy_init, &e) &&
            bind(handle, "curl_easy_cleanup", &c.easy_cleanup, &e) &&
            bind(handle, "curl_easy_setopt", &c.easy_setopt, &e) &&
            bind(handle, "curl_easy_getinfo", &c.easy_getinfo, &e) &&
            bind(handle, "curl_easy_perform", &c.easy_perform, &e) &&
            bind(handle, "curl_easy_strerror", &c.easy_strerror, &e) &&
            bind(handle, "curl_slist_append", &c.slist_append, &e) &&
            bind(handle, "curl_slist_free_all", &c.slist_free_all, &e);
  // On a missing symbol `out.error` was already set by bind, and global_init is never run.
  if (!ok) return out;
  // Not thread-safe in libcurl itself; the static initialiser that calls
  // load() runs it once.
  CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    out.error =
        std::string("Cannot initialise libcurl: ") + c.easy_strerror(code);
  }
  return out;
}

}  // namespace

korvane::Result<const CurlLibrary*> curl_library() {
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return korvane::Error{loaded.error};
  return &loaded.library;
}

}  // namespace korvane::docker
