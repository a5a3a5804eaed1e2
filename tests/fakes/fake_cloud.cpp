/*
 * Runs four HTTP servers inside the test process that imitate AWS endpoints, so a test can drive a
 * client and then look at what it sent. The handlers and the public methods share one State behind
 * one mutex: a test changes it through a setter, and later requests see the change. The mail
 * identity and bucket handlers first recompute a request's Signature Version 4 from the current
 * credentials. Handlers log the call before they write the reply, so a test that has its reply
 * also finds the call.
 */
#include "fakes/fake_cloud.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/http/server.h"

namespace torvane::testing {
namespace {

// The stand-in's own crypto, apart from the program's signer: OpenSSL's one-shot calls.
std::string rawHmac(const std::string& key, const std::string& msg) {
  // Returns the raw bytes of the MAC, not hex, because checkSignature uses each result as the key
  // of the next step.
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, sizeof out, &len))
    throw std::runtime_error("hmac");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& bytes) {
  std::ostringstream o;
  // The unsigned char matters: a signed one would give a negative index for bytes above 127. Byte
  // 0xAF gives "af".
  for (unsigned char c : bytes) o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return o.str();
}

std::string sha256(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_digest(nullptr, "SHA256", nullptr, bytes.data(), bytes.size(), out, &len))
    throw std::runtime_error("sha256");
  return hex(std::string(reinterpret_cast<char*>(out), len));
}

std::string randomWord(size_t n, const char* letters) {
  std::string out;
  unsigned char b[64];
  // Each round draws 64 bytes, so a 120-letter word takes two. The alphabets used here have 16, 32
  // or 64 letters, which divide 256 evenly, so the remainder favours no letter.
  while (out.size() < n) {
    RAND_bytes(b, sizeof b);
    for (unsigned char c : b)
      if (out.size() < n) out += letters[c % std::char_traits<char>::length(letters)];
  }
  return out;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both characters after the percent sign must exist and be hex digits, or the sign is kept as
    // it stands; without the test std::stoi would throw on "%zz". A plus sign is not turned into a
    // space.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Uses upper-case hex, as Signature Version 4 requires. A slash is encoded too, to "%2F", which is
// why canonicalPath splits on slashes first.
std::string uriEncode(const std::string& s) {
  std::ostringstream o;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      o << c;
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      o << buf;
    }
  }
  return o.str();
}

// Brings a query to one form whatever escapes and order the client used: decode, encode again,
// then sort. "b=2&a=x%2fy&c" becomes "a=x%2Fy&b=2&c="; a name without a value still gets its
// equals sign.
std::string canonicalQuery(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::stringstream in(raw);
  std::string part;
  while (std::getline(in, part, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    pairs.emplace_back(uriEncode(percentDecode(k)), uriEncode(percentDecode(v)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// S3 takes the path as sent; the other services encode each segment of it once more.
std::string canonicalPath(const std::string& service, const std::string& raw) {
  if (raw.empty()) return "/";
  if (service == "s3") return raw;
  // The segments are encoded as sent, so an escape is escaped again: "/a%20b" becomes "/a%2520b".
  std::string out;
  std::stringstream in(raw);
  std::string seg;
  bool first = true;
  while (std::getline(in, seg, '/')) {
    if (!first) out += "/";
    out += uriEncode(seg);
    first = false;
  }
  // std::getline yields no empty last segment after a final slash, so "/a/" would come out as "/a"
  // without this line.
  if (!raw.empty() && raw.back() == '/') out += "/";
  return out;
}

// Trims a header value and folds inner whitespace to single spaces, as canonical headers require:
// "  a   b " becomes "a b".
std::string squeeze(const std::string& v) {
  std::istringstream in(v);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// The mutex guards everything here except the four URLs, which the constructor sets once and no
// handler reads.
struct FakeCloud::State {
  std::mutex mu;
  std::string keyId, secret, token;
  // Caps a new session's life. 21600 is also the longest TTL the token request accepts, so by
  // default it cuts nothing.
  int tokenLifeSeconds = 21600;
  bool refuseTokens = false;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions;  // metadata token -> end of life
  struct Identity {
    bool verified = false;
    std::vector<std::string> tokens;
  };
  std::map<std::string, Identity> identities;
  int identityStatus = 0;
  bool skew = false;
  std::map<std::string, std::string> objects;
  bool deny = false;
  std::vector<CloudCall> calls;
  std::vector<std::string> refusals;
  struct SnsFile {
    int status = 200;
    std::string bytes, location;
  };
  std::map<std::string, SnsFile> snsFiles;
  std::string metadataURL, sesURL, s3URL, snsURL;

  // Takes no lock: the caller must hold it, since one thread cannot lock a std::mutex twice. The
  // constructor may call it bare because no server runs yet.
  void rotate() {
    keyId = "ASIA" + randomWord(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    secret = randomWord(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    token = "IQoJ" + randomWord(120, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") + "==";
  }
};

namespace {

// A reply gathered in full before it is sent, so that its status can go into the call log first.
// Handlers fill it by position: status, body, type.
struct Seen {
  int status = 0;
  std::string body, type;
};

CloudCall callOf(const std::string& service, Request& r, const std::string& body) {
  CloudCall c;
  c.service = service;
  c.method = r.method;
  c.target = r.escapedPath() + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  for (const auto& [k, v] : r.header) {
    std::string lower;
    for (char ch : k) lower += char(tolower((unsigned char)ch));
    // emplace does not overwrite, so when two names differ only in case, the one met first stays.
    c.headers.emplace(lower, v);
  }
  c.body = body;
  return c;
}

void answer(ResponseWriter& w, int status, const std::string& type, const std::string& body) {
  // An empty type means no Content-Type. Callers that add headers of their own must do so before
  // calling this.
  if (!type.empty()) w.header().set("Content-Type", type);
  w.writeHeader(status);
  w.write(body);
}

// The signature check of the signed services. "" when it holds; otherwise why not, and the refusal is written.
// Holds the state's lock.
std::string checkSignature(FakeCloud::State& s, const std::string& service, Request& r, const std::string& body,
                           CloudCall& call, Seen& refusal) {
  // Fills the refusal in the service's format, XML for s3 and JSON otherwise, and returns "code:
  // message", which is never empty and so tells the caller that the check failed.
  auto refuse = [&](int status, const std::string& code, const std::string& message) {
    refusal.status = status;
    if (service == "s3") {
      refusal.type = "application/xml";
      refusal.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                     "</Message></Error>";
    } else {
      refusal.type = "application/json";
      refusal.body = nlohmann::json{{"message", message}}.dump();
    }
    return code + ": " + message;
  };
  // The groups are the key id, date, region, service, signed header names and signature. The whole
  // header must fit, and the signature must be 64 lower-case hex digits, as hex() produces.
  static const std::regex authForm(
      "AWS4-HMAC-SHA256 Credential=([^/]+)/([0-9]{8})/([^/]+)/([^/]+)/aws4_request, ?"
      "SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})");
  std::smatch m;
  std::string auth = r.header.get("Authorization");
  if (!std::regex_match(auth, m, authForm)) return refuse(403, "MissingAuthenticationToken", "no signature");
  std::string keyId = m[1], date = m[2], region = m[3], scopeService = m[4], signedList = m[5], signature = m[6];
  // Set before the checks below, so a call they refuse still shows which key id it used.
  call.accessKeyId = keyId;
  // Credentials are compared before any hashing, so a request signed before rotate() is refused
  // for its key id and not as a bad signature.
  if (keyId != s.keyId)
    return refuse(403, "InvalidClientTokenId", "The security token included in the request is invalid.");
  if (r.header.get("X-Amz-Security-Token") != s.token)
    return refuse(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
  if (region != "us-east-1" || scopeService != service)
    return refuse(403, "SignatureDoesNotMatch", "Credential should be scoped to a valid region and service.");

  std::string stamp = r.header.get("X-Amz-Date");
  static const std::regex stampForm("([0-9]{4})([0-9]{2})([0-9]{2})T([0-9]{2})([0-9]{2})([0-9]{2})Z");
  std::smatch t;
  if (!std::regex_match(stamp, t, stampForm)) return refuse(403, "IncompleteSignature", "no x-amz-date");
  if (stamp.substr(0, 8) != date) return refuse(403, "SignatureDoesNotMatch", "the scope's date is not the request's");
  std::tm tm{};
  tm.tm_year = std::stoi(t[1]) - 1900;
  tm.tm_mon = std::stoi(t[2]) - 1;
  tm.tm_mday = std::stoi(t[3]);
  tm.tm_hour = std::stoi(t[4]);
  tm.tm_min = std::stoi(t[5]);
  tm.tm_sec = std::stoi(t[6]);
  // timegm reads the fields as UTC, which the stamp's Z means; mktime would shift them by the
  // local zone. A difference of exactly 900 seconds, early or late, still passes.
  if (std::abs(std::difftime(timegm(&tm), std::time(nullptr))) > 15 * 60)
    return refuse(403, "RequestTimeTooSkewed", "Signature expired.");

  std::vector<std::string> signedNames;
  {
    std::stringstream in(signedList);
    std::string n;
    while (std::getline(in, n, ';')) signedNames.push_back(n);
  }
  // The set serves lookups; the vector keeps the names as sent, which the canonical request must
  // repeat.
  std::set<std::string> names(signedNames.begin(), signedNames.end());
  if (!std::is_sorted(signedNames.begin(), signedNames.end()) || !names.count("host") || !names.count("x-amz-date") ||
      !names.count("x-amz-security-token"))
    return refuse(403, "SignatureDoesNotMatch", "the signed headers must hold host, x-amz-date and the token");

  std::string payload = r.header.get("X-Amz-Content-SHA256");
  // The bucket insists on a signed hash header, but it may hold UNSIGNED-PAYLOAD, which leaves the
  // body out of the signature.
  if (service == "s3") {
    if (payload.empty() || !names.count("x-amz-content-sha256"))
      return refuse(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
    if (payload != "UNSIGNED-PAYLOAD" && payload != sha256(body))
      return refuse(400, "XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match");
  } else {
    // Here the header is optional, but must match if sent. The hash used below is computed from
    // the body received, so a changed body breaks the signature.
    if (!payload.empty() && payload != sha256(body))
      return refuse(400, "InvalidSignatureException", "The payload hash is not the body's");
    payload = sha256(body);
  }

  std::string canonical =
      r.method + "\n" + canonicalPath(service, r.escapedPath()) + "\n" + canonicalQuery(r.rawQuery) + "\n";
  for (const std::string& n : signedNames) {
    // The host comes from the request's own field. Repeated headers are joined with commas, so
    // values "a" and "b  c" give "a,b c".
    std::vector<std::string> values = n == "host" ? std::vector<std::string>{r.host} : r.header.values(n);
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) joined += (i ? "," : "") + squeeze(values[i]);
    canonical += n + ":" + joined + "\n";
  }
  // Each header line already ends in a newline, so the one added here makes the blank line that
  // the canonical form needs before the list of names.
  canonical += "\n" + signedList + "\n" + payload;
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256(canonical);
  // The key is derived in steps: secret, date, region, service, fixed ending, each MAC being the
  // key of the next. With skew on, the extra letter changes the key, so a correctly signed request
  // passes the earlier checks and fails at the last comparison.
  std::string key = rawHmac("AWS4" + s.secret + (s.skew ? "x" : ""), date);
  for (const std::string& step : {region, service, std::string("aws4_request")}) key = rawHmac(key, step);
  if (hex(rawHmac(key, toSign)) != signature)
    return refuse(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.\n\nThe Canonical "
                  "String for this request should have been\n'" +
                      canonical + "'\n\nThe String-to-Sign should have been\n'" + toSign + "'\n");
  return "";
}

}  // namespace

FakeCloud::FakeCloud() : state_(std::make_shared<State>()) {
  state_->rotate();
  // The handlers capture this shared pointer and not the FakeCloud object, so the state lives as
  // long as they do.
  auto state = state_;
  auto listen = [](Handler h) {
    // Port 0 lets the system pick a free port, so several instances can run side by side.
    auto got = HttpServer::listen("127.0.0.1:0", std::move(h));
    if (!got) throw std::runtime_error("fake cloud: " + got.error().text());
    auto server = std::move(*got);
    server->serveInBackground();
    return server;
  };

  metadata_ = listen([state](ResponseWriter& w, Request& r) {
    // The body is read before the lock is taken, so a slow sender does not hold up the other
    // servers. A failed read counts as an empty body.
    std::string body = r.readUpTo(1 << 20).value_or("");
    std::lock_guard<std::mutex> lock(state->mu);
    CloudCall call = callOf("metadata", r, body);
    Seen a{200, "", "text/plain"};
    const std::string roles = "/latest/meta-data/iam/security-credentials/";
    if (r.method == "PUT" && r.path == "/latest/api/token") {
      std::string ttl = r.header.get("X-aws-ec2-metadata-token-ttl-seconds");
      char* end = nullptr;
      // end is left at the first character that is not part of the number, so "60s" is answered
      // 400.
      long seconds = std::strtol(ttl.c_str(), &end, 10);
      if (state->refuseTokens) {
        a = {401, "", ""};
      } else if (ttl.empty() || *end || seconds < 1 || seconds > 21600) {
        a = {400, "", ""};
      } else {
        std::string token = randomWord(56, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") + "==";
        // The shorter life wins: a TTL of 21600 after tokenLife(2) gives 2 seconds. A later
        // tokenLife() does not touch sessions already handed out.
        long life = std::min<long>(seconds, state->tokenLifeSeconds);
        state->sessions[token] = std::chrono::steady_clock::now() + std::chrono::seconds(life);
        a.body = token;
      }
    } else if (r.method != "GET") {
      a = {405, "", ""};
    } else {
      auto it = state->sessions.find(r.header.get("X-aws-ec2-metadata-token"));
      // The session is checked before the path, so an unknown path without one gets 401, not 404.
      // After tokenLife(0) new tokens are already expired.
      if (it == state->sessions.end() || it->second <= std::chrono::steady_clock::now()) {
        a = {401, "", ""};
      } else if (r.path == roles) {
        a.body = "torvane-mail-role";
      } else if (r.path == roles + "torvane-mail-role") {
        // The two times are constant text, so a rotation shows only in the key id, the secret and
        // the token.
        a.body = nlohmann::json{{"Code", "Success"},
                                {"LastUpdated", "2026-01-01T00:00:00Z"},
                                {"Type", "AWS-HMAC"},
                                {"AccessKeyId", state->keyId},
                                {"SecretAccessKey", state->secret},
                                {"Token", state->token},
                                {"Expiration", "2026-01-01T06:00:00Z"}}
                     .dump(2);
      } else {
        a = {404, "", ""};
      }
    }
    call.status = a.status;
    state->calls.push_back(call);
    answer(w, a.status, a.type, a.body);
  });

  ses_ = listen([state](ResponseWriter& w, Request& r) {
    std::string body = r.readUpTo(1 << 20).value_or("");
    std::lock_guard<std::mutex> lock(state->mu);
    CloudCall call = callOf("ses", r, body);
    Seen a;
    // On failure the refusal is already in the reply, so the first branch below only records the
    // reason. A forced identityStatus comes second and does not hide a bad signature.
    std::string why = checkSignature(*state, "ses", r, body, call, a);
    auto identityJSON = [](const State::Identity& id) {
      return nlohmann::json{{"IdentityType", "DOMAIN"},
                            {"VerifiedForSendingStatus", id.verified},
                            {"DkimAttributes",
                             {{"SigningEnabled", true},
                              {"Status", id.verified ? "SUCCESS" : "PENDING"},
                              {"Tokens", id.tokens},
                              {"SigningAttributesOrigin", "AWS_SES"}}}}
          .dump();
    };
    const std::string prefix = "/v2/email/identities";
    if (!why.empty()) {
      state->refusals.push_back(why);
    } else if (state->identityStatus) {
      a = {state->identityStatus, nlohmann::json{{"message", "Service unavailable"}}.dump(), "application/json"};
    } else if (r.method == "GET" && r.path.rfind(prefix + "/", 0) == 0) {
      std::string domain = r.path.substr(prefix.size() + 1);
      auto it = state->identities.find(domain);
      if (it == state->identities.end())
        a = {404, nlohmann::json{{"message", "Email identity " + domain + " does not exist."}}.dump(),
             "application/json"};
      else a = {200, identityJSON(it->second), "application/json"};
    } else if (r.method == "POST" && r.path == prefix) {
      // The false argument makes parse return a discarded value for bad JSON instead of throwing;
      // that is not an object, so it ends in the 400 below.
      nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
      if (r.header.get("Content-Type") != "application/json" || !j.is_object() || !j.contains("EmailIdentity") ||
          !j["EmailIdentity"].is_string()) {
        a = {400, nlohmann::json{{"message", "bad request"}}.dump(), "application/json"};
      } else {
        std::string domain = j["EmailIdentity"];
        if (state->identities.count(domain)) {
          a = {409, nlohmann::json{{"message", "Email identity " + domain + " already exist."}}.dump(),
               "application/json"};
        } else {
          // operator[] creates the entry, unverified. Its tokens are made once, so later GETs and
          // dkimTokens() return the same three.
          State::Identity& id = state->identities[domain];
          for (int i = 0; i < 3; i++) id.tokens.push_back(randomWord(32, "abcdefghijklmnopqrstuvwxyz234567"));
          a = {200, identityJSON(id), "application/json"};
        }
      }
    } else {
      a = {404, nlohmann::json{{"message", "no such operation"}}.dump(), "application/json"};
    }
    call.status = a.status;
    state->calls.push_back(call);
    if (a.type == "application/json" && a.status != 200) w.header().set("x-amzn-ErrorType", "Error");
    answer(w, a.status, a.type, a.body);
  });

  s3_ = listen([state](ResponseWriter& w, Request& r) {
    std::string body = r.readUpTo(1 << 20).value_or("");
    std::lock_guard<std::mutex> lock(state->mu);
    CloudCall call = callOf("s3", r, body);
    Seen a;
    std::string why = checkSignature(*state, "s3", r, body, call, a);
    auto error = [](const std::string& code, const std::string& message) {
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
             "</Message></Error>";
    };
    if (!why.empty()) {
      state->refusals.push_back(why);
    } else if (r.method != "GET") {
      a = {405, error("MethodNotAllowed", "The specified method is not allowed against this resource."),
           "application/xml"};
    } else if (state->deny) {
      // Comes before the lookup, so with the bucket denied even a missing key gets 403 and not
      // 404.
      a = {403, error("AccessDenied", "Access Denied"), "application/xml"};
    } else if (auto it = state->objects.find(r.path.substr(1)); it != state->objects.end()) {
      // The key is the whole path without its leading slash: "/in/1" finds "in/1". The bucket's
      // name is not part of the path.
      a = {200, it->second, "application/octet-stream"};
    } else {
      a = {404, error("NoSuchKey", "The specified key does not exist."), "application/xml"};
    }
    call.status = a.status;
    state->calls.push_back(call);
    answer(w, a.status, a.type, a.body);
  });

  sns_ = listen([state](ResponseWriter& w, Request& r) {
    std::string body = r.readUpTo(1 << 20).value_or("");
    std::lock_guard<std::mutex> lock(state->mu);
    CloudCall call = callOf("sns", r, body);
    // No signature is checked here, and the 404 stands unless a branch below replaces it.
    Seen a{404, "", "text/plain"};
    if (r.method != "GET") {
      a = {405, "", "text/plain"};
    } else if (r.path == "/" && r.query("Action") == "ConfirmSubscription" && !r.query("Token").empty()) {
      a = {200,
           "<ConfirmSubscriptionResponse xmlns=\"http://sns.amazonaws.com/doc/2010-03-31/\"><ConfirmSubscriptionResult>"
           "<SubscriptionArn>" +
               r.query("TopicArn") + ":" + randomWord(8, "0123456789abcdef") +
               "</SubscriptionArn></ConfirmSubscriptionResult></ConfirmSubscriptionResponse>",
           "text/xml"};
    } else if (auto it = state->snsFiles.find(r.escapedPath()); it != state->snsFiles.end()) {
      // Files are found by the escaped path without its query, so putSnsFile needs the leading
      // slash and the escapes as the client sends them.
      a = {it->second.status, it->second.bytes, "application/x-x509-ca-cert"};
      if (!it->second.location.empty()) w.header().set("Location", it->second.location);
    }
    call.status = a.status;
    state->calls.push_back(call);
    answer(w, a.status, a.type, a.body);
  });

  // The ports are known only once the servers listen, so the URLs are built last.
  state_->metadataURL = "http://127.0.0.1:" + std::to_string(metadata_->port()) + "/latest/";
  state_->sesURL = "http://127.0.0.1:" + std::to_string(ses_->port());
  state_->s3URL = "http://127.0.0.1:" + std::to_string(s3_->port());
  state_->snsURL = "http://127.0.0.1:" + std::to_string(sns_->port());
}

FakeCloud::~FakeCloud() {
  metadata_->close();
  ses_->close();
  s3_->close();
  sns_->close();
}

std::map<std::string, std::string> FakeCloud::env() const {
  // The region must be the one checkSignature accepts, or signed requests are refused.
  return {{"TORVANE_METADATA_URL", metadataURL()},  {"TORVANE_MAIL_SERVICE_URL", mailServiceURL()},
          {"TORVANE_MAIL_BUCKET_URL", bucketURL()}, {"TORVANE_MAIL_BUCKET", kBucket},
          {"TORVANE_AWS_REGION", "us-east-1"},      {"TORVANE_MAIL_DKIM_DOMAIN", kDkimDomain},
          {"TORVANE_SNS_HOSTS", std::string(kSnsHost) + "=" + snsURL()}};
}
// These four read without the lock because the URLs do not change after construction.
std::string FakeCloud::metadataURL() const { return state_->metadataURL; }
std::string FakeCloud::mailServiceURL() const { return state_->sesURL; }
std::string FakeCloud::bucketURL() const { return state_->s3URL; }
std::string FakeCloud::snsURL() const { return state_->snsURL; }

void FakeCloud::rotate() {
  // One lock covers all three values, so a metadata reply never mixes old and new. Metadata
  // sessions survive, so a client can fetch the new credentials with the token it has.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->rotate();
}
// This getter and the next two lock separately, so a rotate() between them yields parts of
// different credentials.
std::string FakeCloud::accessKeyId() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->keyId;
}
std::string FakeCloud::secretKey() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->secret;
}
std::string FakeCloud::sessionToken() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->token;
}
void FakeCloud::tokenLife(int seconds) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->tokenLifeSeconds = seconds;
}
void FakeCloud::refuseTokens(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->refuseTokens = on;
}
void FakeCloud::verify(const std::string& domain) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // An unknown domain gets an entry here, verified but without tokens, and a later POST for it is
  // answered 409.
  state_->identities[domain].verified = true;
}
std::vector<std::string> FakeCloud::dkimTokens(const std::string& domain) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // find is used because operator[] would create the domain and change what knows() returns.
  auto it = state_->identities.find(domain);
  return it == state_->identities.end() ? std::vector<std::string>{} : it->second.tokens;
}
bool FakeCloud::knows(const std::string& domain) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->identities.count(domain) > 0;
}
void FakeCloud::identityStatus(int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->identityStatus = status;
}
void FakeCloud::skewSecret(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->skew = on;
}
void FakeCloud::putObject(const std::string& key, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->objects[key] = bytes;
}
void FakeCloud::denyBucket(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->deny = on;
}
void FakeCloud::putSnsFile(const std::string& path, const std::string& bytes, int status, const std::string& location) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->snsFiles[path] = {status, bytes, location};
}
std::vector<std::string> FakeCloud::confirmations() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  // A target starting with "/?" is the root path with a query; the status test drops those turned
  // away, such as a confirmation without a Token.
  for (const auto& c : state_->calls)
    if (c.service == "sns" && c.status == 200 && c.target.rfind("/?", 0) == 0) out.push_back(c.target);
  return out;
}
std::vector<CloudCall> FakeCloud::calls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The copy is made under the lock, so a test can walk it while the servers go on adding calls.
  return state_->calls;
}
size_t FakeCloud::count(const std::string& service, const std::string& method) {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  // Each comparison adds 0 or 1. Refused calls count too.
  for (const auto& c : state_->calls) n += c.service == service && c.method == method;
  return n;
}
// Each entry begins with the error code, as in "InvalidToken: ...", so a test can tell causes
// apart. The metadata and notification handlers add none.
std::vector<std::string> FakeCloud::refusals() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refusals;
}

}  // namespace torvane::testing
