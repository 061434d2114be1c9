/*
 * Builds test material with OpenSSL: keys generated once per program, their PEM forms, self-signed
 * certificates, and JWTs signed by RSA, ECDSA or HMAC. The PEM writers go through pem_of, which
 * writes into a memory BIO and copies the text out. Signing goes through sign, which also converts
 * ECDSA's DER signature into the fixed-width r||s form that tokens carry. header_map adapts a
 * std::map into the case-insensitive HeaderLookup that Auth expects.
 */
#include "auth/auth_testutil.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/unicode.h"
#include "core/util.h"

namespace korvane::testing {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Turns a reported OpenSSL failure into a runtime_error naming the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// BIO_get_mem_data's pointer belongs to the BIO, so its contents are copied before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

template <typename Write>
std::string pem_of(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()) == 1, "PEM write");
  return bio_text(bio.get());
}

std::string lower(std::string_view text) { return unicode::to_lower(text); }

std::string sign(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first EVP_DigestSign call, with a null buffer, only sets len to the largest possible
  // signature size.
  check(EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key,
                              nullptr) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data, input.size()) == 1,
        "sign init");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       data, input.size()) == 1,
        "sign");
  EVP_MD_CTX_free(ctx);
  // The real signature can be shorter than that maximum, as DER-encoded ECDSA signatures often
  // are.
  sig.resize(len);
  if (!EVP_PKEY_is_a(key, "EC")) return sig;
  // JOSE wants r||s, each padded to the field size.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(len));
  check(ecdsa != nullptr, "ECDSA DER");
  // The field size in bytes: P-256 gives (256+7)/8 = 32, so raw is 64 bytes, and P-384 gives 48
  // and 96. Each of r and s is left-padded with zeros to that width.
  int size = (EVP_PKEY_get_bits(key) + 7) / 8;
  std::string raw(2 * size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), out, size);
  BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), out + size, size);
  ECDSA_SIG_free(ecdsa);
  return raw;
}

}  // namespace

const TestKeys& test_keys() {
  // A static initialiser builds the keys once, and they are never deleted, so references to them
  // stay valid until the program ends.
  static const TestKeys* keys = [] {
    auto* k = new TestKeys;
    k->rsa.reset(EVP_RSA_gen(2048));
    k->rsa2.reset(EVP_RSA_gen(2048));
    k->ec.reset(EVP_EC_gen("P-256"));
    k->ec2.reset(EVP_EC_gen("P-256"));
    k->ec384.reset(EVP_EC_gen("P-384"));
    k->ed25519.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    check(k->rsa && k->rsa2 && k->ec && k->ec2 && k->ec384 && k->ed25519,
          "key generation");
    return k;
  }();
  return *keys;
}

std::string public_pem(EVP_PKEY* key) {
  return pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

std::string rsa_pkcs1_pem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For an RSA key, i2d_PublicKey yields PKCS#1 DER in a buffer OpenSSL allocates, which is freed
  // once the PEM is written.
  int len = i2d_PublicKey(key, &der);
  check(len > 0, "PKCS#1 DER");
  std::string pem = pem_of([&](BIO* b) {
    // PEM_write_bio returns a byte count, which is mapped here to pem_of's 1 or 0.
    return PEM_write_bio(b, "RSA PUBLIC KEY", "", der, len) > 0 ? 1 : 0;
  });
  OPENSSL_free(der);
  return pem;
}

std::string private_pem(EVP_PKEY* key) {
  return pem_of([&](BIO* b) {
    // No cipher and no pass phrase are given, so the key is written unencrypted.
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

// Self-signed: the subject name doubles as issuer, and the same key signs. Serial 1, valid from
// now for one hour.
std::string certificate_pem(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("korvane test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signing");
  std::string pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  X509_free(cert);
  return pem;
}

// Indents each PEM line by four spaces under a YAML block scalar, so the text keeps its line
// breaks when read back.
std::string key_item(const std::string& pem) {
  std::string out = "- public_key: |\n";
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    out += "    " + line + "\n";
  }
  return out;
}

// Standard base64 made URL-safe: + becomes -, / becomes _, and trailing '=' padding is removed.
std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string signed_token(EVP_PKEY* key, const std::string& header_json,
                         const std::string& payload_json) {
  std::string input = base64url(header_json) + "." + base64url(payload_json);
  return input + "." + base64url(sign(key, input));
}

std::string signed_token(EVP_PKEY* key, const std::string& payload_json) {
  // EC keys are labelled ES256, and every other key RS256.
  const char* alg = EVP_PKEY_is_a(key, "EC") ? "ES256" : "RS256";
  return signed_token(key,
                      std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})",
                      payload_json);
}

std::string hs256_token(std::string_view secret, const std::string& header_json,
                        const std::string& payload_json) {
  std::string input = base64url(header_json) + "." + base64url(payload_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
       &len);
  return input + "." +
         base64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string hs256_token(std::string_view secret,
                        const std::string& payload_json) {
  return hs256_token(secret, R"({"alg":"HS256","typ":"JWT"})", payload_json);
}

HeaderLookup header_map(std::map<std::string, std::string> headers) {
  // Names are lowered once when copied in, and a later name that lowers to the same text replaces
  // the earlier one. The shared_ptr lets every copy of the function share one map.
  auto lowered = std::make_shared<std::map<std::string, std::string>>();
  for (auto& [name, value] : headers) (*lowered)[lower(name)] = value;
  return [lowered](std::string_view name) -> std::optional<std::string_view> {
    auto it = lowered->find(lower(name));
    if (it == lowered->end()) return std::nullopt;
    // The view points into the shared map and stays valid while any copy of the returned function
    // lives.
    return std::string_view(it->second);
  };
}

}  // namespace korvane::testing
