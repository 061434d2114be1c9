// libcurl, loaded when the first Docker Engine call is made rather than
// when the service starts. libcurl brings a chain of some twenty libraries
// (TLS, Kerberos, LDAP, SSH, ...) whose pages a service that runs only
// process aliases would otherwise carry for its whole life.
//
// Internal to the docker module.

#ifndef KORVANE_DOCKER_CURL_LIBRARY_H_
#define KORVANE_DOCKER_CURL_LIBRARY_H_

#include <curl/curl.h>

#include "core/result.h"

namespace korvane::docker {

// The entry points the transport uses, with libcurl's own signatures.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global initialisation on the first call; later
// calls answer the same table (never null). Fails with the loader's reason
// when libcurl cannot be loaded (the first failure is kept: no retry).
// Thread-safe. The library stays loaded until the process ends.
korvane::Result<const CurlLibrary*> curl_library();

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_CURL_LIBRARY_H_
