// OpenSSL's one-shot and EVP digests look the algorithm up among the loaded
// providers or walk a context through its method table on every call, which
// costs several times the digest of a key (this runs on every request that
// presents one). The direct SHA-256 functions, deprecated in favour of EVP
// but still part of OpenSSL 3's interface, do the digest alone.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "auth/sha256.h"

#include <openssl/sha.h>

namespace korvane {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace korvane
