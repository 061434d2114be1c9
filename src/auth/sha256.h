// SHA-256 of short secrets (API keys), the form in which they are kept and
// compared.

#ifndef KORVANE_AUTH_SHA256_H_
#define KORVANE_AUTH_SHA256_H_

#include <array>
#include <string_view>

namespace korvane {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest of `data`. Thread-safe; never fails.
Sha256Digest sha256(std::string_view data);

}  // namespace korvane

#endif  // KORVANE_AUTH_SHA256_H_
