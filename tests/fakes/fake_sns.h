#pragma once
// A stand-in publisher of the notification service: a key and a self-signed certificate made at test time, the
// certificate served by the stand-in cloud's notification service, and records of the topic signed with the key
// in signature versions 1 (SHA-1) and 2 (SHA-256). Its signing text and its signer are its own, apart from the
// program's.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"

namespace torvane::testing {

class FakeSns {
 public:
  enum class Key { rsa, ec };
  explicit FakeSns(FakeCloud& cloud, Key key = Key::rsa);
  ~FakeSns();
  FakeSns(const FakeSns&) = delete;
  FakeSns& operator=(const FakeSns&) = delete;

  static constexpr const char* kTopic = "arn:aws:sns:us-east-1:123456789012:torvane-mail-in";

  // https://sns.us-east-1.amazonaws.com/SimpleNotificationService-HEX.pem: a path of its own for each publisher.
  std::string certURL() const;
  std::string certPEM() const;

  // A signed "Notification" of the topic carrying the message.
  nlohmann::json notification(const std::string& message, const std::string& version = "2",
                              const std::string& subject = "") const;
  // A signed "SubscriptionConfirmation"; its SubscribeURL is the service's own unless one is given.
  nlohmann::json confirmation(const std::string& subscribeURL = "", const std::string& version = "2") const;
  // Signs the record's fields as they stand now, with its SignatureVersion ("1" SHA-1, anything else SHA-256).
  void sign(nlohmann::json& record) const;

  // The text a record's signature covers, made the fake's own way.
  static std::string signingText(const nlohmann::json& record);

  // The mail service's messages that a bounce or a complaint of a letter brings.
  static std::string bounce(const std::string& bounceType, const std::string& recipient,
                            const std::string& listUnsubscribe);
  static std::string complaint(const std::string& recipient, const std::string& listUnsubscribe);

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string certPath_;
};

}  // namespace torvane::testing
