/*
 * Turns a text value into an OpenSSL public key: the trimmed, ASCII-only text is wrapped in a
 * memory BIO, its first PEM block is read into a PemBlock that owns the buffers, and decode_body
 * builds a key only for the two accepted block names. Every failure path yields null.
 */
#include "auth/pem_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/unicode.h"

namespace korvane {
namespace {

// Frees the name, header and body that PEM_read_bio allocates, on every return path.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// Decodes the DER body of a block; the whole body must be one key.
PkeyPtr decode_body(const PemBlock& block) {
  const unsigned char* p = block.data;
  EVP_PKEY* key = nullptr;
  if (std::strcmp(block.name, PEM_STRING_PUBLIC) == 0) {
    key = d2i_PUBKEY(nullptr, &p, block.length);
  } else if (std::strcmp(block.name, PEM_STRING_RSA_PUBLIC) == 0) {
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, block.length);
  }
  PkeyPtr out(key);
  // d2i advances p past what it parsed; leftover bytes mean the body holds more than one key, so
  // the key is dropped.
  if (out && p != block.data + block.length) out.reset();
  return out;
}

}  // namespace

PkeyPtr parse_pem_public_key(const Value& pem) {
  if (!pem.is_text()) return nullptr;
  std::string text = unicode::strip(pem.as_text());
  // BIO_new_mem_buf takes an int length, so a longer text is refused.
  if (!is_ascii(text) || text.size() > INT32_MAX) return nullptr;
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  PemBlock block;
  PkeyPtr key;
  // An encrypted block carries headers; a public key never does.
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data,
                   &block.length) == 1 &&
      block.header[0] == '\0') {
    key = decode_body(block);
  }
  // A failed read or decode leaves entries on this thread's OpenSSL error queue; clearing it keeps
  // them out of later calls.
  ERR_clear_error();
  return key;
}

bool _load_pem_public_key(const Value& pem) {
  return parse_pem_public_key(pem) != nullptr;
}

}  // namespace korvane
