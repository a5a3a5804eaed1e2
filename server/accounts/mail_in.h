#pragma once
// Notifications from the cloud's mail service, posted by its notification service to POST /api/mail: received
// letters, bounces and complaints, and the confirmation of the subscription itself. Only a record from the one
// configured topic, signed by the notification service, is looked at.
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/cloud_services.h"
#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

// POST /api/mail
void handleLetters(ResponseWriter& w, Request& r);

// The notification service's record; on the wire its keys are these names capitalised (Type, MessageId, ...,
// SigningCertURL, SubscribeURL).
struct SnsNote {
  std::string type, messageId, token, topicArn, subject, message, timestamp, signatureVersion, signature,
      signingCertURL, subscribeURL;
};
// A JSON object whose known keys hold texts (or null); nothing when it is not one.
std::optional<SnsNote> snsNoteOf(std::string_view json);
// The mail service's notification, the Message of a "Notification"; nothing when it does not parse.
std::optional<SesNote> sesNoteOf(std::string_view json);

// TORVANE_MAIL_TOPIC: the ARN of the one topic notifications must come from.
std::string mailTopic();
// TORVANE_SNS_HOSTS: "HOST=URL" pairs, split by blanks or commas, that send fetches meant for a notification
// service host to another endpoint (a stand-in on loopback). The host checks still run on the URL as given.
std::string snsEndpoint(const std::string& host);

// The text a record's signature covers: name and value lines, each ended by "\n".
std::string snsSigningText(const SnsNote& note);
// The signing certificate at the URL, which must be https on a notification service host: cached by URL for the
// life of the process once it was fetched and parsed.
Result<std::shared_ptr<X509>> snsCert(const std::string& url);
// The record's signature holds: an RSA key, strict Base64, version "1" (SHA-1) or "2" (SHA-256).
bool snsSigned(const SnsNote& note);
// A permanent bounce or a complaint stops the letters whose leave link the letter carried.
void turnedAway(const SesNote& note);

}  // namespace torvane
