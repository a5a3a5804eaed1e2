/*
 * Makes and checks signed tokens with one process-wide key, which loadFileKeySecret or setFileKey
 * has to set first. signedToken writes the fields as JSON and appends a MAC over the kind and
 * those bytes; signedOf recomputes it from the decoded bytes and parses the JSON only after a
 * match. The kind is not in the token, so the checker must name it. Replacing the key makes
 * earlier tokens fail.
 */
#include "accounts/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs/atomic.h"
#include "base/json/json.h"
#include "base/text/base64.h"
#include "base/text/strings.h"

namespace torvane {
namespace {
// Never freed, so destructors at exit cannot take the string from a thread still reading it. No
// lock guards it: set it before other threads use it.
std::string& key = *new std::string();  // read by request threads until the process ends
constexpr size_t kKeyBytes = 32;
}  // namespace

void loadFileKeySecret() {
  const std::string path = "./data/secret";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    // The whole file becomes the key, so 40 bytes give a 40-byte key; a file of 31 bytes counts as
    // absent and is replaced.
    if (s.str().size() >= kKeyBytes) {
      key = s.str();
      return;
    }
  }
  std::string fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), int(fresh.size())) != 1) abort();
  std::error_code ec;
  std::filesystem::create_directories("./data", ec);
  std::filesystem::permissions("./data", std::filesystem::perms::owner_all, ec);
  writeAtomic(path, fresh, 0600);  // a failure leaves a key that lasts as long as the process
  key = fresh;
}

const std::string& fileKey() { return key; }
void setFileKey(std::string k) { key = std::move(k); }

// Texts run together unmarked: "ab", "c" and "a", "bc" give the same MAC, so callers add their own
// separator, as tokenMac does.
std::string hmacOf(std::string_view k, const std::vector<std::string_view>& texts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // One pass over the texts without joining them.
  // Fetched once for the process: a fetch looks through the providers under their locks on every call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0), OSSL_PARAM_END};
  size_t outLen = 0;
  EVP_MAC_init(mctx, reinterpret_cast<const unsigned char*>(k.data()), k.size(), params);
  for (auto t : texts) EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(t.data()), t.size());
  EVP_MAC_final(mctx, out, &outLen, sizeof out);
  EVP_MAC_CTX_free(mctx);
  return std::string(reinterpret_cast<char*>(out), outLen);
}

std::string tokenMac(const std::string& kind, std::string_view payload) {
  return hmacOf(key, {kind, "\n", payload}).substr(0, 16);
}

std::string signedToken(const std::string& kind, const std::vector<std::string>& fields) {
  std::string json = toWire(nlohmann::json(fields));
  return base64URLEncode(json) + "." + base64URLEncode(tokenMac(kind, json));
}

std::optional<std::vector<std::string>> signedOf(const std::string& kind, std::string_view token,
                                                 const std::optional<std::string>& scope) {
  // Neither separator is in the URL-safe Base64 alphabet, so the first one found ends the payload.
  size_t cut = token.find(scope ? '~' : '.');
  if (cut == std::string_view::npos) return std::nullopt;
  auto payload = base64URLDecode(token.substr(0, cut));
  if (!payload) return std::nullopt;
  std::string mac = tokenMac(kind, *payload);
  if (scope) {
    // The scoped MAC is a hash of the plain one, a NUL and the scope, so it can be derived from a
    // plain token without the key, but not turned back.
    std::string scoped = mac + std::string(1, '\0') + *scope;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(scoped.data()), scoped.size(), digest);
    mac.assign(reinterpret_cast<char*>(digest), sizeof digest);
  }
  if (!sameText(base64URLEncode(mac), token.substr(cut + 1))) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*payload);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : j) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool young(std::string_view text) {
  if (text.empty()) return false;
  std::string t(text);
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(t.c_str(), &end, 10);
  // strtoll skips leading blanks, so " 12" is refused by its first character, and "12x" by what is
  // left over.
  if (errno != 0 || *end != '\0' || !(isdigit((unsigned char)t[0]) || t[0] == '-' || t[0] == '+')) return false;
  return v >= (long long)time(nullptr);
}

std::string wordKey(const std::string& person, const std::string& proof) {
  // signedOf does not look at this expiry; the reader of the token has to pass the third field to
  // young.
  return signedToken("key", {person, proof, std::to_string((long long)time(nullptr) + 43200)});
}

}  // namespace torvane
