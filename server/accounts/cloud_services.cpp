/*
 * Reaches Amazon's mail and storage services with the keys of the machine it runs on. Each request
 * fetches the keys from the instance metadata service, signs the request with them, sends it and
 * cuts the secrets out of a failed answer. Fetching a stored letter and looking up a sending
 * domain are built on that one path, and the decision whether mail may go out from a domain rests
 * on the lookup. No keys are kept between requests.
 */
#include "accounts/cloud_services.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text/base64.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

constexpr size_t kMetadataMost = 65536;
// This is 40 MiB, far above the metadata limit, since a whole letter from the bucket comes back
// through it.
constexpr size_t kAnswerMost = 41943040;

// One metadata request on its own client; its answer trimmed.
Result<std::string> metadata(const std::string& method, const std::string& path, const std::string& tokenHeader,
                             const std::string& tokenValue) {
  ClientLimits limits;
  // Where nothing answers at the metadata address, each request fails within three seconds instead
  // of holding up the caller.
  limits.connect = std::chrono::seconds(3);
  limits.total = std::chrono::seconds(3);
  limits.maxAnswer = kMetadataMost;
  ClientRequest req;
  req.method = method;
  req.url = metadataURL() + path;
  req.header.set(tokenHeader, tokenValue);
  auto got = HttpClient(limits).ask(req);
  if (!got) return got.error();
  if (got->status != 200) return Error("instance metadata " + path + ": " + got->statusLine);
  return trimSpace(got->body);
}

// The host and port of an endpoint, as its Host header carries them.
std::string hostOf(const std::string& endpoint) {
  // Drops the scheme and everything from the first slash but keeps a port: h:9000/x gives h:9000.
  // An endpoint without a scheme is read from its start.
  size_t at = endpoint.find("://");
  std::string rest = at == std::string::npos ? endpoint : endpoint.substr(at + 3);
  return rest.substr(0, rest.find('/'));
}

// Paths are joined with their own leading slash, so one left on the endpoint would be doubled and
// the path sent would differ from the path signed.
std::string withoutSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void hide(std::string& text, const std::string& secret) {
  // An empty secret would be found at every position and the loop would never end.
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[hidden]");
}

}  // namespace

// Unlike the other endpoints this one must end in a slash, because metadata() appends paths such
// as api/token without a leading one.
std::string metadataURL() { return setting("TORVANE_METADATA_URL", "http://169.254.169.254/latest/"); }
std::string awsRegion() { return setting("TORVANE_AWS_REGION", "us-east-1"); }
std::string mailServiceURL() {
  return withoutSlash(setting("TORVANE_MAIL_SERVICE_URL", "https://email." + awsRegion() + ".amazonaws.com"));
}
std::string mailBucket() { return setting("TORVANE_MAIL_BUCKET", "torvane-mail"); }
std::string mailBucketURL() {
  return withoutSlash(setting("TORVANE_MAIL_BUCKET_URL", "https://" + mailBucket() + ".s3.amazonaws.com"));
}
std::string mailDkimDomain() { return setting("TORVANE_MAIL_DKIM_DOMAIN", "dkim.amazonses.com"); }

// Takes three requests in order: a session token good for 300 seconds, the name of the machine's
// role, then that role's keys. The token from the first goes into the header of the other two.
Result<AwsKeys> instanceKeys() {
  auto token = metadata("PUT", "api/token", "X-aws-ec2-metadata-token-ttl-seconds", "300");
  if (!token) return token.error();
  const std::string roles = "meta-data/iam/security-credentials/";
  auto role = metadata("GET", roles, "X-aws-ec2-metadata-token", *token);
  if (!role) return role.error();
  auto creds = metadata("GET", roles + *role, "X-aws-ec2-metadata-token", *token);
  if (!creds) return creds.error();
  nlohmann::json j = nlohmann::json::parse(*creds, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("instance metadata " + roles + *role + ": not credentials");
  AwsKeys keys;
  for (auto [name, field] : {std::pair{"AccessKeyId", &keys.accessKeyId},
                             std::pair{"SecretAccessKey", &keys.secretAccessKey}, std::pair{"Token", &keys.token}}) {
    auto it = j.find(name);
    // A missing field leaves that key empty and is no error here; a field of another type is one,
    // and the message names the field without its value.
    if (it == j.end()) continue;
    if (!it->is_string()) return Error("instance metadata " + roles + *role + ": " + name + " is not text");
    *field = it->get<std::string>();
  }
  return keys;
}

// An error means that no keys or no answer could be had. An answer with a failing status is
// returned as a normal result, so callers must check the status themselves.
Result<AwsAnswer> awsAsk(const std::string& method, const std::string& endpoint, const std::string& service,
                         const std::string& path, const std::string& body) {
  auto keys = instanceKeys();
  if (!keys) return keys.error();
  AwsRequest sign;
  sign.method = method;
  sign.host = hostOf(endpoint);
  sign.path = path;
  // For S3 this fixed word is signed in place of a hash, so the signature does not cover the body;
  // for other services it does.
  sign.payloadHash = service == "s3" ? "UNSIGNED-PAYLOAD" : sha256Hex(body);
  sign.region = awsRegion();
  sign.service = service;
  sign.when = std::time(nullptr);
  AwsSigned s = awsSign(sign, *keys);

  ClientRequest req;
  req.method = method;
  req.url = withoutSlash(endpoint) + path;
  req.body = body;
  if (!body.empty()) req.header.set("Content-Type", "application/json");
  // These headers are part of what was signed and must be sent unchanged, or the service refuses
  // the signature.
  for (const auto& [name, value] : s.amzHeaders) req.header.set(name, value);
  req.header.set("Authorization", s.authorization);
  ClientLimits limits;
  limits.total = std::chrono::seconds(60);
  limits.maxAnswer = kAnswerMost;
  auto got = HttpClient(limits).ask(req);
  if (!got) return got.error();
  AwsAnswer out{std::move(got->body), got->status};
  if (out.status < 200 || out.status > 299) {
    // A refused signature comes back with the text the service signed: the token is in it.
    size_t echo = std::string::npos;
    // npos is the largest value, so the minimum is the earliest mark found, and it stays npos when
    // none is there.
    for (const char* mark : {"The Canonical String", "<CanonicalRequest", "The String-to-Sign", "<StringToSign"})
      echo = std::min(echo, out.body.find(mark));
    if (echo != std::string::npos) out.body = out.body.substr(0, echo) + "[the echo of what was signed is cut]";
    // The cut handles only the known marks, so both secrets are also replaced wherever else they
    // stand in the text.
    hide(out.body, keys->token);
    hide(out.body, keys->secretAccessKey);
  }
  return out;
}

// A note either carries its letter as Base64 or names the object in the bucket that holds it; the
// inline letter wins.
Result<std::string> rawLetter(const SesNote& note) {
  if (!note.content.empty()) {
    auto letter = base64Decode(note.content);
    if (!letter) return Error("the note's letter is not Base64");
    return *letter;
  }
  static const RE2 keyPattern("^[A-Za-z0-9_-][A-Za-z0-9._-]*$");
  const auto& action = note.receipt.action;
  // The note chooses what is fetched with the machine's keys, so it may name only our own bucket
  // and a key without slashes. The key goes straight into the request path, where a key like a/b
  // or a?b would change its meaning.
  if (action.bucketName != mailBucket() || !RE2::FullMatch(action.objectKey, keyPattern))
    return Error("no letter in the note");
  auto got = awsAsk("GET", mailBucketURL(), "s3", "/" + action.objectKey, "");
  if (!got) return got.error();
  if (got->status != 200) return Error("s3 " + action.objectKey + ": " + std::to_string(got->status) + " " + got->body);
  return std::move(got->body);
}

Result<SesIdentity> sesIdentity(const std::string& domain) {
  auto got = awsAsk("GET", mailServiceURL(), "ses", "/v2/email/identities/" + domain, "");
  // A domain the service does not know yet is registered on the spot, and the answer to that is
  // read by the same code as a lookup.
  if (got && got->status == 404)
    got = awsAsk("POST", mailServiceURL(), "ses", "/v2/email/identities",
                 nlohmann::json{{"EmailIdentity", domain}}.dump());
  if (!got) return got.error();
  if (got->status != 200) return Error("amazon's mail: " + std::to_string(got->status) + " " + got->body);
  nlohmann::json j = nlohmann::json::parse(got->body, nullptr, false);
  if (j.is_discarded()) return Error("amazon's mail: the answer is not JSON");
  SesIdentity out;
  std::string status;
  // A field of an unexpected type makes the library throw; that becomes an ordinary error here and
  // does not leave the function.
  try {
    if (j.contains("VerifiedForSendingStatus")) out.verified = j.at("VerifiedForSendingStatus").get<bool>();
    if (j.contains("DkimAttributes")) {
      const auto& dkim = j.at("DkimAttributes");
      if (dkim.contains("Status")) status = dkim.at("Status").get<std::string>();
      if (dkim.contains("Tokens")) out.tokens = dkim.at("Tokens").get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("amazon's mail: ") + e.what());
  }
  // Both signs are required: a domain reported as verified whose DKIM status is anything but
  // SUCCESS counts as not verified.
  out.verified = out.verified && status == "SUCCESS";
  return out;
}

// No error means mail may be sent. A failed lookup gives a 503 whose cause goes only to the log;
// an unverified domain gives a 409 with the DNS lines to add.
Err mayWriteFrom(const std::string& domain) {
  auto identity = sesIdentity(domain);
  if (!identity) {
    logf("mail from %s: %s", domain.c_str(), identity.error().text().c_str());
    return Error(Refusal{503, "mail from " + domain + " can't be set up right now"});
  }
  if (identity->verified) return std::nullopt;
  std::string words = "to write from " + domain +
                      ", add at its DNS, then put the line again once Amazon sees them, within hours, at most three "
                      "days:";
  // One line for each token: t1 at domain d gives "t1._domainkey.d CNAME t1." followed by the DKIM
  // domain.
  for (const std::string& token : identity->tokens)
    words += "\n" + token + "._domainkey." + domain + " CNAME " + token + "." + mailDkimDomain();
  return Error(Refusal{409, words});
}

}  // namespace torvane
