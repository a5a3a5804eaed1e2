/*
 * Receives signed mail notifications over HTTP and acts on them. handleLetters reads the outer
 * record, compares its topic and has the signature checked against a fetched certificate; only
 * then is the Message field, itself JSON text, parsed as a second record. Bounces and complaints
 * end subscriptions through turnedAway, other notifications go to landLetter, and a subscription
 * request is confirmed by fetching its URL. The JSON helpers return false for a field of the wrong
 * kind, which discards the whole record. Fetches take their target from snsTarget, and the
 * certificates are shared between threads in a cache behind a mutex.
 */
#include "accounts/mail_in.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "accounts/join_leave.h"
#include "accounts/landing.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "places/account_files.h"

namespace torvane {
namespace {

// Limits in bytes: 1 MiB for a posted record and for the answer to a confirmation, 64 KiB for a
// certificate.
constexpr size_t kNoteMost = 1048576;
constexpr size_t kCertMost = 65536;
constexpr size_t kConfirmMost = 1048576;

using Json = nlohmann::json;

// A text field of a JSON object: absent or null is empty; any other kind makes the whole record unreadable.
bool textAt(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // out is left untouched here, so it is empty only if the caller passed it in empty, as the fresh
  // records below do.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An object field: absent or null gives nullptr; a field of another kind is an error.
bool objectAt(const Json& obj, const char* key, const Json*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // The pointer leads into obj and is good only as long as obj lives unchanged.
  out = &*it;
  return true;
}

// An array of objects, each given to each; false when anything has the wrong kind.
template <class F>
bool eachAt(const Json& obj, const char* key, F each) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Items before a bad one have already been handed over, so on false the caller has to drop what
  // it gathered.
  for (const Json& item : *it)
    if (!each(item)) return false;
  return true;
}

// The addresses of an array of recipient objects ({"emailAddress": ...}).
bool addressesAt(const Json& obj, const char* key, std::vector<std::string>& out) {
  return eachAt(obj, key, [&](const Json& item) {
    if (!item.is_object()) return false;
    std::string address;
    if (!textAt(item, "emailAddress", address)) return false;
    // A recipient without an address is kept as an empty string; turnedAway matches no link
    // against it.
    out.push_back(std::move(address));
    return true;
  });
}

// Reads the status inside a verdict object. A missing verdict is no error and leaves out as it
// was.
bool verdictAt(const Json& obj, const char* key, std::string& out) {
  const Json* verdict;
  if (!objectAt(obj, key, verdict)) return false;
  return !verdict || textAt(*verdict, "status", out);
}

// Where a notification service URL is fetched from: the checked host's own https endpoint, or the one the
// setting maps it to, with the URL's path and query. The URL is built again from what was checked, so no other
// parser's reading of the original text can take the fetch elsewhere.
std::optional<std::string> snsTarget(const std::string& url) {
  // The pattern allows no dot in the region, so "sns.a.b" before the suffix is refused, and so is
  // a host with upper-case letters.
  static const RE2 hostPattern(R"(^sns\.[a-z0-9-]+\.amazonaws\.com$)");
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  // IP addresses and explicit ports are refused. User info and a fragment are not refused, but
  // they do not get into the result, which is built from host, path and query alone.
  if (u->host_type() != boost::urls::host_type::name || u->has_port()) return std::nullopt;
  std::string host(u->encoded_host());
  if (!RE2::FullMatch(host, hostPattern)) return std::nullopt;
  std::string rest(u->encoded_path());
  if (rest.empty()) rest = "/";
  if (u->has_query()) rest += "?" + std::string(u->encoded_query());
  return snsEndpoint(host) + rest;
}

// One GET with a connect limit, a total limit and a size limit; no redirect is followed (the client never
// does), so the host that was checked is the host that answers. Anything but 200 is its status line.
Result<std::string> fetched(const std::string& url, size_t most) {
  ClientLimits limits;
  limits.connect = std::chrono::seconds(10);
  limits.total = std::chrono::seconds(30);
  limits.maxAnswer = most;
  ClientRequest req;
  req.url = url;
  auto got = HttpClient(limits).ask(req);
  if (!got) return got.error();
  if (got->status != 200) return Error(got->statusLine);
  // An answer cut off at the limit is an error, so that half a document is not used as if it were
  // whole.
  if (got->cut) return Error("more than " + std::to_string(most) + " bytes");
  return std::move(got->body);
}

// Parsed certificates by the URL they were asked for. Failures are not stored, so the next record
// with that URL tries again. The shared pointer lets a caller go on using a certificate after the
// lock is released.
struct CertCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<X509>> byURL;
};
CertCache& certCache() {
  static CertCache cache;
  return cache;
}

// Reads the first PEM block as a certificate. block tells whether there was a PEM block at all, so
// that snsCert can report a missing certificate and an unreadable one differently.
std::shared_ptr<X509> certOf(const std::string& pem, bool& block) {
  block = false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::shared_ptr<X509> cert;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    block = true;
    // d2i_X509 moves p past what it read, so data keeps the start for freeing, and p == data + len
    // shows that nothing follows the certificate in the block.
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, len);
    if (x && p == data + len) cert.reset(x, X509_free);
    else if (x) X509_free(x);
  }
  // These take null, so they also run when no block was read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // OpenSSL keeps errors in a queue per thread; left there, they could be taken for the failure of
  // a later, unrelated call.
  ERR_clear_error();
  return cert;
}

// The GET itself is the confirmation; the answer's body is dropped. A URL that snsTarget refuses
// is ignored without a log line.
void confirmSubscription(const std::string& url) {
  auto target = snsTarget(url);
  if (!target) return;
  auto got = fetched(*target, kConfirmMost);
  if (!got) logf("mail notifications: confirming the subscription at %s: %s", url.c_str(), got.error().text().c_str());
  else logf("mail notifications: subscription confirmed at %s", url.c_str());
}

}  // namespace

std::string mailTopic() { return setting("TORVANE_MAIL_TOPIC", "arn:aws:sns:us-east-1:000000000000:torvane-mail"); }

// The setting holds host=endpoint pairs parted by commas or blanks, and the first match wins. Only
// the pair's host is lowered, so the argument must be in lower case already, which the pattern in
// snsTarget ensures. A pair with an empty endpoint is skipped.
std::string snsEndpoint(const std::string& host) {
  std::string map = envText("TORVANE_SNS_HOSTS");
  for (char& c : map)
    if (c == ',') c = ' ';
  for (const std::string& pair : fieldsOf(map)) {
    auto [from, to] = cutFirst(pair, '=');
    if (lowerASCII(from) != host || to.empty()) continue;
    while (!to.empty() && to.back() == '/') to.pop_back();
    // The closing slashes are gone by now, as the path that snsTarget appends brings its own.
    return to;
  }
  return "https://" + host;
}

std::optional<SnsNote> snsNoteOf(std::string_view json) {
  // The false turns exceptions off, so bad JSON comes back as a discarded value.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SnsNote n;
  for (auto [key, field] :
       {std::pair{"Type", &n.type}, std::pair{"MessageId", &n.messageId}, std::pair{"Token", &n.token},
        std::pair{"TopicArn", &n.topicArn}, std::pair{"Subject", &n.subject}, std::pair{"Message", &n.message},
        std::pair{"Timestamp", &n.timestamp}, std::pair{"SignatureVersion", &n.signatureVersion},
        std::pair{"Signature", &n.signature}, std::pair{"SigningCertURL", &n.signingCertURL},
        std::pair{"SubscribeURL", &n.subscribeURL}})
    if (!textAt(j, key, *field)) return std::nullopt;
  return n;
}

// A section that is absent leaves its fields empty and the note is still given; a section or field
// of the wrong kind gives nullopt.
std::optional<SesNote> sesNoteOf(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SesNote n;
  if (!textAt(j, "notificationType", n.notificationType) || !textAt(j, "content", n.content)) return std::nullopt;
  // One pointer serves all the sections: objectAt sets it to null first, so a missing section
  // cannot show the one before it.
  const Json* part;
  if (!objectAt(j, "mail", part)) return std::nullopt;
  if (part) {
    bool ok = textAt(*part, "messageId", n.mail.messageId) && textAt(*part, "timestamp", n.mail.timestamp) &&
              eachAt(*part, "headers", [&](const Json& h) {
                SesHeader header;
                if (!h.is_object() || !textAt(h, "name", header.name) || !textAt(h, "value", header.value))
                  return false;
                n.mail.headers.push_back(std::move(header));
                return true;
              });
    if (!ok) return std::nullopt;
  }
  if (!objectAt(j, "bounce", part)) return std::nullopt;
  if (part && !(textAt(*part, "bounceType", n.bounce.bounceType) &&
                addressesAt(*part, "bouncedRecipients", n.bounce.bouncedRecipients)))
    return std::nullopt;
  if (!objectAt(j, "complaint", part)) return std::nullopt;
  if (part && !addressesAt(*part, "complainedRecipients", n.complaint.complainedRecipients)) return std::nullopt;
  if (!objectAt(j, "receipt", part)) return std::nullopt;
  if (part) {
    auto& r = n.receipt;
    // These recipients are plain strings, unlike the objects that addressesAt reads.
    bool ok = eachAt(*part, "recipients",
                     [&](const Json& a) {
                       if (!a.is_string()) return false;
                       r.recipients.push_back(a.get<std::string>());
                       return true;
                     }) &&
              verdictAt(*part, "spamVerdict", r.spamVerdict) && verdictAt(*part, "dmarcVerdict", r.dmarcVerdict) &&
              verdictAt(*part, "virusVerdict", r.virusVerdict);
    const Json* action;
    // action has no value until objectAt sets it, so it may be read only after that call in this
    // chain.
    ok = ok && objectAt(*part, "action", action) &&
         (!action ||
          (textAt(*action, "bucketName", r.action.bucketName) && textAt(*action, "objectKey", r.action.objectKey)));
    if (!ok) return std::nullopt;
  }
  return n;
}

// Rebuilds the text the signature was made over, which must match byte for byte: each name and
// each value on a line of its own, names in alphabetical order. A notification with message "hi"
// and id "7" begins with the lines Message, hi, MessageId, 7.
std::string snsSigningText(const SnsNote& n) {
  std::string out;
  auto line = [&](const char* name, const std::string& value) {
    out += name;
    out += '\n';
    out += value;
    out += '\n';
  };
  line("Message", n.message);
  line("MessageId", n.messageId);
  if (n.type == "Notification") {
    // An empty subject is left out together with its name; a line for it would change the text and
    // the signature would fail.
    if (!n.subject.empty()) line("Subject", n.subject);
    line("Timestamp", n.timestamp);
  } else {
    // The signature covers SubscribeURL here, so the address that confirmSubscription fetches
    // cannot be changed without breaking it.
    line("SubscribeURL", n.subscribeURL);
    line("Timestamp", n.timestamp);
    line("Token", n.token);
  }
  line("TopicArn", n.topicArn);
  line("Type", n.type);
  return out;
}

Result<std::shared_ptr<X509>> snsCert(const std::string& url) {
  auto& cache = certCache();
  {
    // The lock is held for the lookup and again for the store, but not during the fetch, so a slow
    // download does not hold up other threads. Two threads may then fetch the same URL, and the
    // later one overwrites the entry.
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.byURL.find(url);
    if (it != cache.byURL.end()) return it->second;
  }
  auto target = snsTarget(url);
  if (!target) return Error("not an sns certificate: " + url);
  auto pem = fetched(*target, kCertMost);
  if (!pem) return pem.error();
  bool block = false;
  auto cert = certOf(*pem, block);
  if (!block) return Error("no certificate at " + url);
  if (!cert) return Error("the certificate at " + url + " does not parse");
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.byURL[url] = cert;
  return cert;
}

bool snsSigned(const SnsNote& note) {
  // The version picks the digest; any other version is refused before a certificate is fetched.
  const char* digest = note.signatureVersion == "1" ? "SHA1" : note.signatureVersion == "2" ? "SHA256" : nullptr;
  if (!digest) return false;
  auto cert = snsCert(note.signingCertURL);
  if (!cert) {
    logf("mail notifications: %s", cert.error().text().c_str());
    return false;
  }
  // The key is borrowed from the certificate and must not be freed; cert keeps it alive until the
  // end of the check.
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (!key || !EVP_PKEY_is_a(key, "RSA")) return false;
  auto signature = base64Decode(note.signature);
  if (!signature) return false;
  std::string text = snsSigningText(note);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by the init call and owned by ctx, so it is not freed on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  // Each call is compared with 1 because OpenSSL may report an error as a negative number, which a
  // plain truth test would take for success.
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Stops letters to addresses that refused them. The subscription is found through the leave link
// in the returned copy of the letter's List-Unsubscribe header, the one composeLetter writes. A
// bounce counts only when permanent; a record of another type is read as a complaint.
void turnedAway(const SesNote& note) {
  const std::vector<std::string>* recipients = &note.complaint.complainedRecipients;
  if (note.notificationType == "Bounce") {
    if (note.bounce.bounceType != "Permanent") return;
    recipients = &note.bounce.bouncedRecipients;
  }
  const std::string mark = "/api/leave/";
  for (const SesHeader& h : note.mail.headers) {
    if (lowerASCII(h.name) != "list-unsubscribe") continue;
    std::string_view value = h.value;
    while (!value.empty() && (value.front() == '<' || value.front() == '>')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '<' || value.back() == '>')) value.remove_suffix(1);
    // What follows the mark is the link's token: a value ending in "/api/leave/abc>" has lost its
    // bracket by now and gives "abc".
    size_t at = value.find(mark);
    if (at == std::string_view::npos) continue;
    auto link = letterLink("leave", value.substr(at + mark.size()));
    if (!link) continue;
    std::string address = mailOf(link->who);
    // The letters stop only if the link's own address is among the recipients reported. The
    // recipient is lowered and address is not, so a match needs mailOf to give lower case.
    for (const std::string& to : *recipients) {
      if (address.empty() || lowerASCII(to) != address) continue;
      logf("mail to %s turned away: %s stops the letters of %s/%s", to.c_str(), link->who.c_str(), link->owner.c_str(),
           link->name.c_str());
      leave(link->owner, link->name, link->who);
      // One match is enough; without this, a recipient listed twice would call leave twice.
      break;
    }
  }
}

void handleLetters(ResponseWriter& w, Request& r) {
  bool tooLong = false;
  auto body = r.readUpTo(kNoteMost, &tooLong);
  std::optional<SnsNote> note;
  // The rest of the body is still unread and could be taken for the next request on this
  // connection. note stays empty, so the answer is 400.
  if (tooLong) w.closeAfterAnswer();
  else if (body) note = snsNoteOf(*body);
  // Nothing of a record is acted on, not even its certificate fetched, before its topic is ours.
  if (!note || note->topicArn != mailTopic() || !snsSigned(*note)) return httpError(w, "bad signature", 400);
  if (note->type == "Notification") {
    if (auto ses = sesNoteOf(note->message)) {
      if (ses->notificationType == "Bounce" || ses->notificationType == "Complaint") {
        turnedAway(*ses);
      } else {
        // A letter that fails to land is logged and goes no further, so the request still ends in
        // the 200 below.
        try {
          landLetter(*ses);
        } catch (const std::exception& e) {
          logf("mail notifications: letter %s not landed: %s", ses->mail.messageId.c_str(), e.what());
        }
      }
    }
  } else if (note->type == "SubscriptionConfirmation") {
    confirmSubscription(note->subscribeURL);
  }
  // Reached for every record with a good signature, even one of unknown type or with a message
  // that does not parse. An error status would make SNS deliver the same record again.
  w.writeHeader(200);
}

}  // namespace torvane
