/*
 * Computes AWS Signature Version 4 values from a request and a set of keys, without sending
 * anything. awsSign builds one canonical text from the method, path, query, headers and payload
 * hash, hashes it, and signs the result with a key derived from the secret, the date, the region
 * and the service. The caller must send the same query text and headers that were signed, so
 * awsQuery can be called by itself and the added headers come back in amzHeaders.
 */
#include "base/http/aws_sign.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/http/request.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

// Gives the 32 raw bytes, not hex, because awsSign feeds each result in as the next key.
std::string hmacSha256(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0), OSSL_PARAM_END};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MAC_final(ctx, out, &outLen, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), outLen);
}

// Only the unreserved characters stay as they are.
std::string awsEscape(std::string_view s) { return escapeKeeping(s, "-._~"); }

// A header value as the signature takes it: trimmed, with each run of blanks inside made one blank.
std::string squeezed(std::string_view v) {
  std::string out;
  for (const std::string& word : fieldsOf(v)) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return hexOf(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string awsQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Escaped before sorting, since the order is that of the escaped text. The pairs b=2, a=9, a=1
  // come out as "a=1&a=9&b=2", and an empty value still gets its "=".
  for (const auto& [k, v] : query) pairs.emplace_back(awsEscape(k), awsEscape(v));
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

AwsSigned awsSign(const AwsRequest& req, const AwsKeys& keys) {
  AwsSigned s;
  std::tm t{};
  gmtime_r(&req.when, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  s.stamp = stamp;
  // The first 8 characters, 20130524 of 20130524T000000Z. The scope and the first key step must
  // use the same day as the stamp.
  std::string date = s.stamp.substr(0, 8);
  s.scope = date + "/" + req.region + "/" + req.service + "/aws4_request";

  s.amzHeaders = {{"x-amz-content-sha256", req.payloadHash}, {"x-amz-date", s.stamp}};
  if (!keys.token.empty()) s.amzHeaders.emplace_back("x-amz-security-token", keys.token);

  // Names lower-cased and sorted; the values of a name given twice joined by ",".
  std::map<std::string, std::string> canon;
  auto put = [&](const std::string& name, std::string_view value) {
    std::string key = lowerASCII(trimSpace(name));
    std::string v = squeezed(value);
    // emplace leaves an existing entry alone, so a repeated name is appended to: "X-A: 1" and
    // "x-a: 2" become "x-a:1,2".
    auto [it, fresh] = canon.emplace(key, v);
    if (!fresh) it->second += "," + v;
  };
  put("host", req.host);
  for (const auto& [k, v] : s.amzHeaders) put(k, v);
  for (const auto& [k, v] : req.headers) put(k, v);

  std::string headerLines;
  // Both texts come from one walk over the sorted map, so the names are listed in the same order
  // as the lines.
  for (const auto& [k, v] : canon) {
    headerLines += k + ":" + v + "\n";
    s.signedHeaders += (s.signedHeaders.empty() ? "" : ";") + k;
  }
  // Each header line already ends in a newline, so the "\n" after them makes the blank line the
  // format wants before the list of names.
  std::string canonical = req.method + "\n" + req.path + "\n" + awsQuery(req.query) + "\n" + headerLines + "\n" +
                          s.signedHeaders + "\n" + req.payloadHash;
  std::string toSign = "AWS4-HMAC-SHA256\n" + s.stamp + "\n" + s.scope + "\n" + sha256Hex(canonical);

  // Each step's result is the key of the next, so the order date, region, service, "aws4_request"
  // is fixed and matches the scope.
  std::string key = hmacSha256("AWS4" + keys.secretAccessKey, date);
  key = hmacSha256(key, req.region);
  key = hmacSha256(key, req.service);
  key = hmacSha256(key, "aws4_request");
  s.signature = hexOf(hmacSha256(key, toSign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + s.scope +
                    ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature;
  return s;
}

}  // namespace torvane
