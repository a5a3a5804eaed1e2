/*
 * Digests bytes with OpenSSL and hands the raw result to hexOf for the hex form. The SHA-256
 * algorithm handle is fetched on first use and kept for later calls.
 */
#include "base/text/hashes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/text/strings.h"

namespace torvane {

std::string shortHash(std::string_view text, size_t n) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Fetched once: the one-call SHA256 looks the algorithm up again every time, which costs more than a short text.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // When the fetch or the digest fails, the one-call form fills digest instead, so hexOf never
  // reads it unset.
  if (!sha256 || !EVP_Digest(text.data(), text.size(), digest, nullptr, sha256, nullptr))
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // An n of 40 is cut to 32, which keeps the view inside digest.
  n = std::min<size_t>(n, SHA256_DIGEST_LENGTH);
  return hexOf(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string blobID(std::string_view bytes) {
  std::string head = "blob " + std::to_string(bytes.size());
  // Added as a char, since a NUL inside the literal would end it there.
  head += '\0';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md), len));
}

void keepCryptoToExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace torvane
