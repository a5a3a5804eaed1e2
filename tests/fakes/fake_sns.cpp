#include "fakes/fake_sns.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>

namespace torvane::testing {
namespace {

// Gives two digits for each random byte, so 16 bytes make 32 characters.
std::string hexOfRandom(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n));
  std::string out;
  for (unsigned char c : bytes) out += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
  return out;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the one extra byte, which its returned count
  // leaves out. A 256-byte RSA signature needs 4 * 86 = 344 characters, so 345 are set aside and
  // 344 kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(n);
  return out;
}

std::string now() {
  time_t t = std::time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  // UTC in whole seconds; the milliseconds are a fixed ".000" to keep the form of the timestamp.
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &g);
  return buf;
}

std::string uuid() {
  std::string h = hexOfRandom(16);
  // Digits 12 and 16 of the 32 are skipped and replaced by "4" and "a", the version and variant
  // marks of a random UUID. The groups come out as 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20);
}

}  // namespace

struct FakeSns::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  // Both free functions accept null, so this also works when the constructor throws before the
  // certificate exists.
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

FakeSns::FakeSns(FakeCloud& cloud, Key kind) : keys_(std::make_unique<Keys>()) {
  keys_->key = kind == Key::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!keys_->key) throw std::runtime_error("fake sns: no key");
  // keys_ owns the certificate from the moment it is made, so a throw further down still frees it.
  X509* x = keys_->cert = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_set_pubkey(x, keys_->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sns.amazonaws.com"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  if (!X509_sign(x, keys_->key, EVP_sha256())) throw std::runtime_error("fake sns: no certificate");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text has to be copied before the BIO is
  // freed.
  keys_->pem.assign(data, len);
  BIO_free(bio);
  // The random part keeps the certificates of two publishers on one cloud from overwriting each
  // other.
  certPath_ = "/SimpleNotificationService-" + hexOfRandom(16) + ".pem";
  cloud.putSnsFile(certPath_, keys_->pem);
}

// Defined here and not in the header, because unique_ptr can only destroy Keys where the type is
// complete.
FakeSns::~FakeSns() = default;

std::string FakeSns::certURL() const { return std::string("https://") + FakeCloud::kSnsHost + certPath_; }
std::string FakeSns::certPEM() const { return keys_->pem; }

std::string FakeSns::signingText(const nlohmann::json& record) {
  // A missing field reads as empty; a field that is there but not a string makes get throw.
  auto text = [&](const char* key) { return record.contains(key) ? record[key].get<std::string>() : std::string(); };
  std::vector<const char*> keys;
  // The two kinds of record sign different fields, and in just this order; a changed order would
  // change the signature.
  if (text("Type") == "Notification") {
    keys = {"Message", "MessageId", "Subject", "Timestamp", "TopicArn", "Type"};
  } else {
    keys = {"Message", "MessageId", "SubscribeURL", "Timestamp", "Token", "TopicArn", "Type"};
  }
  std::string out;
  for (const char* key : keys) {
    // Subject alone is left out when empty. Another missing field still adds its name and an empty
    // line, so Message "hi" gives "Message\nhi\n" and a missing one "Message\n\n".
    if (std::string(key) == "Subject" && text(key).empty()) continue;
    out += std::string(key) + "\n" + text(key) + "\n";
  }
  return out;
}

// Signature, SignatureVersion and SigningCertURL are not part of the text, so a record can be
// signed again after a change and the old signature is simply replaced. A signed field changed
// without a new call leaves a signature that no longer fits.
void FakeSns::sign(nlohmann::json& record) const {
  std::string version = record.value("SignatureVersion", "");
  std::string text = signingText(record);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The first EVP_DigestSign call, without a buffer, only asks for the largest possible length. An
  // EC signature may turn out shorter, so the string is cut to the real length after the second
  // call.
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, version == "1" ? EVP_sha1() : EVP_sha256(), nullptr, keys_->key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    throw std::runtime_error("fake sns: no signature");
  sig.resize(len);
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    throw std::runtime_error("fake sns: no signature");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  record["Signature"] = base64(sig);
}

nlohmann::json FakeSns::notification(const std::string& message, const std::string& version,
                                     const std::string& subject) const {
  nlohmann::json n{{"Type", "Notification"},
                   {"MessageId", uuid()},
                   {"TopicArn", kTopic},
                   {"Message", message},
                   {"Timestamp", now()},
                   {"SignatureVersion", version},
                   {"SigningCertURL", certURL()},
                   {"UnsubscribeURL", std::string("https://") + FakeCloud::kSnsHost +
                                          "/?Action=Unsubscribe&SubscriptionArn=" + kTopic + ":" + uuid()}};
  // Subject is signed when present, so it has to be in the record before sign() runs.
  if (!subject.empty()) n["Subject"] = subject;
  sign(n);
  return n;
}

nlohmann::json FakeSns::confirmation(const std::string& subscribeURL, const std::string& version) const {
  // The same token goes into the Token field and into the default SubscribeURL, so the two agree;
  // 64 bytes make 128 digits.
  std::string token = hexOfRandom(64);
  nlohmann::json n{{"Type", "SubscriptionConfirmation"},
                   {"MessageId", uuid()},
                   {"Token", token},
                   {"TopicArn", kTopic},
                   {"Message", std::string("You have chosen to subscribe to the topic ") + kTopic +
                                   ".\nTo confirm the subscription, visit the SubscribeURL included in this message."},
                   {"SubscribeURL", !subscribeURL.empty()
                                        ? subscribeURL
                                        : std::string("https://") + FakeCloud::kSnsHost +
                                              "/?Action=ConfirmSubscription&TopicArn=" + kTopic + "&Token=" + token},
                   {"Timestamp", now()},
                   {"SignatureVersion", version},
                   {"SigningCertURL", certURL()}};
  sign(n);
  return n;
}

std::string FakeSns::bounce(const std::string& bounceType, const std::string& recipient,
                            const std::string& listUnsubscribe) {
  nlohmann::json headers = nlohmann::json::array({{{"name", "From"}, {"value", "ann/notes <notes@torvane.test>"}},
                                                  {{"name", "To"}, {"value", recipient}},
                                                  {{"name", "Subject"}, {"value", "news from notes"}}});
  // With an empty argument the header is absent altogether, not present with an empty value.
  if (!listUnsubscribe.empty()) headers.push_back({{"name", "List-Unsubscribe"}, {"value", listUnsubscribe}});
  // The doubled outer braces around a recipient make an array holding one object; with one pair
  // fewer the library would build a bare object.
  return nlohmann::json{{"notificationType", "Bounce"},
                        {"bounce",
                         {{"bounceType", bounceType},
                          {"bounceSubType", "General"},
                          {"bouncedRecipients", {{{"emailAddress", recipient}, {"status", "5.1.1"}}}},
                          {"timestamp", now()}}},
                        {"mail",
                         {{"timestamp", now()},
                          {"messageId", uuid()},
                          {"source", "notes@torvane.test"},
                          {"destination", {recipient}},
                          {"headersTruncated", false},
                          {"headers", headers}}}}
      .dump();
}

std::string FakeSns::complaint(const std::string& recipient, const std::string& listUnsubscribe) {
  // Starts from a bounce to get the same "mail" part, then swaps the "bounce" part for a
  // "complaint" one. The bounce type passed here goes away with it.
  nlohmann::json note = nlohmann::json::parse(bounce("Permanent", recipient, listUnsubscribe));
  note.erase("bounce");
  note["notificationType"] = "Complaint";
  note["complaint"] = {{"complainedRecipients", {{{"emailAddress", recipient}}}},
                       {"complaintFeedbackType", "abuse"},
                       {"timestamp", now()}};
  return note.dump();
}

}  // namespace torvane::testing
