#pragma once
// A stand-in for the cloud's services on loopback, inside the test process, each on a port of its own as each has a
// host of its own: the instance metadata service (session tokens, the role, its credentials), the mail identity
// service, the mail bucket and the notification service (its signing certificates and subscription confirmations,
// reached through a setting that maps its host here). The mail identity service and the bucket check every
// Signature Version 4 signature with a verifier of their own and refuse a wrong one, as the real services do,
// echoing what they expected.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvane {
class HttpServer;
}

namespace torvane::testing {

struct CloudCall {
  std::string service;  // "metadata", "ses", "s3" or "sns"
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased, the first value
  std::string body;
  int status = 0;
  std::string accessKeyId;  // whose credential signed it ("" for the metadata service)
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // The program's settings that point at this stand-in.
  std::map<std::string, std::string> env() const;
  std::string metadataURL() const;     // http://127.0.0.1:P/latest/
  std::string mailServiceURL() const;  // http://127.0.0.1:P
  std::string bucketURL() const;       // http://127.0.0.1:P
  std::string snsURL() const;          // http://127.0.0.1:P
  static constexpr const char* kBucket = "mail-in";
  static constexpr const char* kDkimDomain = "dkim.fake.test";
  // The notification service's host as the URLs it hands out name it; fetches of it come here.
  static constexpr const char* kSnsHost = "sns.us-east-1.amazonaws.com";

  // New credentials in place of the old, which the services no longer take.
  void rotate();
  // The credentials the metadata service hands out now.
  std::string accessKeyId();
  std::string secretKey();
  std::string sessionToken();
  // Session tokens of the metadata service live this long (capped by the TTL asked for).
  void tokenLife(int seconds);
  // The token request is answered 401.
  void refuseTokens(bool on);

  // The mail identity service: a domain's identity is pending until verified.
  void verify(const std::string& domain);
  std::vector<std::string> dkimTokens(const std::string& domain);
  bool knows(const std::string& domain);
  // Every identity request is answered with this status (0: served normally).
  void identityStatus(int status);
  // The services check signatures with a secret other than the one handed out, as after a botched rotation.
  void skewSecret(bool on);

  // The bucket.
  void putObject(const std::string& key, const std::string& bytes);
  void denyBucket(bool on);  // 403 AccessDenied for every object

  // The notification service answers a GET of the path (a signing certificate) with the status, the bytes and,
  // when given, a Location. A GET of "/?Action=ConfirmSubscription..." confirms a subscription.
  void putSnsFile(const std::string& path, const std::string& bytes, int status = 200,
                  const std::string& location = "");
  // The subscription confirmations so far: the targets of those GETs.
  std::vector<std::string> confirmations();

  // Every call so far, in order.
  std::vector<CloudCall> calls();
  size_t count(const std::string& service, const std::string& method);
  // The refusals of the signature checks: why each was refused.
  std::vector<std::string> refusals();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> metadata_, ses_, s3_, sns_;
};

}  // namespace torvane::testing
