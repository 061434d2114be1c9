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

// One context per thread, reused: making and freeing one costs more than
// digesting a key.
EVP_MD_CTX* thread_context() {
  struct Owner {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Owner() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Owner owner;
  return owner.ctx;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  const EVP_MD* method = sha256_method();
  EVP_MD_CTX* ctx = thread_context();
  unsigned int size = 0;
  if (method == nullptr || ctx == nullptr ||
      EVP_DigestInit_ex2(ctx, method, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &size) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data());
  }
  return out;
}

}  // namespace korvane
