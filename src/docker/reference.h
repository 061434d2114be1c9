// Image references and request targets as the Engine API wants them.
//
// Pure functions; thread-safe.

#ifndef KORVANE_DOCKER_REFERENCE_H_
#define KORVANE_DOCKER_REFERENCE_H_

#include <string>
#include <string_view>

namespace korvane::docker {

// The two query values of a pull ("fromImage" and "tag").
struct PullTarget {
  std::string from_image;
  std::string tag;  // empty: none sent (the reference carries a digest)
};

// Splits a reference the way the docker CLI reads it: a ":" after the last
// "/" starts the tag; without a tag it is "latest" (an empty tag would make
// the engine pull every tag). A reference with a digest ("@sha256:...")
// goes whole into `from_image` without tag; one ending in ":" goes whole
// with the tag "latest" (the engine drops a trailing ":").
PullTarget split_reference(std::string_view reference);

// Percent-encodes everything but RFC 3986 unreserved characters: for query
// values.
std::string query_escape(std::string_view text);

// Like query_escape, but keeps "/", ":" and "@", which image names and
// references carry inside a path segment run.
std::string path_escape(std::string_view text);

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_REFERENCE_H_
