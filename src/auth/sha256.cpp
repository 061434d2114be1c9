#include "auth/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace korvane {
namespace {

// SHA256() looks the algorithm up among the loaded providers on every call,
// which costs many times the digest of a key; one lookup serves them all.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  const EVP_MD* method = sha256_method();
  unsigned int size = 0;
  if (method == nullptr || EVP_Digest(data.data(), data.size(), out.data(),
                                      &size, method, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data());
  }
  return out;
}

}  // namespace korvane
