#pragma once
// The cloud's own mail services: sending identities of custom mail domains and the bucket received letters land in.
// Every call is one request signed with the machine's instance credentials, fetched fresh for it.
#include <string>
#include <vector>

#include "base/http/aws_sign.h"
#include "base/result.h"

namespace torvane {

// Whether a place may send from a mailbox at its custom domain: none when the mail service has verified the
// domain, else the refusal that says what to set up.
Err mayWriteFrom(const std::string& domain);

// The settings, each with the deployment's value as its default; an endpoint carries its scheme.
std::string metadataURL();     // TORVANE_METADATA_URL: http://169.254.169.254/latest/
std::string awsRegion();       // TORVANE_AWS_REGION: us-east-1
std::string mailServiceURL();  // TORVANE_MAIL_SERVICE_URL: https://email.REGION.amazonaws.com
std::string mailBucket();      // TORVANE_MAIL_BUCKET: torvane-mail
std::string mailBucketURL();   // TORVANE_MAIL_BUCKET_URL: https://BUCKET.s3.amazonaws.com
std::string mailDkimDomain();  // TORVANE_MAIL_DKIM_DOMAIN: dkim.amazonses.com

// The machine's temporary credentials from the instance metadata service (its session-token form): a token, the
// role's name, then the role's credentials. Any status but 200 is "instance metadata PATH: STATUS LINE".
Result<AwsKeys> instanceKeys();

struct AwsAnswer {
  std::string body;  // at most 40 MiB
  int status = 0;
};
// One signed request to endpoint + path for the service ("s3", "ses"): credentials first (their failure sends
// nothing), the body's SHA-256 signed (UNSIGNED-PAYLOAD for s3), Content-Type application/json with a body. The
// caller judges the status. An answer that refuses has the credentials, and any echo of the text that was signed,
// cut out of its body, since the services echo what they were sent.
Result<AwsAnswer> awsAsk(const std::string& method, const std::string& endpoint, const std::string& service,
                         const std::string& path, const std::string& body);

// The mail service's notification, carried as JSON text in the Message of a "Notification".
struct SesHeader {
  std::string name, value;
};
struct SesNote {
  std::string notificationType;  // "Bounce", "Complaint", or anything else: a received letter
  struct {
    std::string messageId;
    std::string timestamp;  // as sent, an ISO 8601 time
    std::vector<SesHeader> headers;
  } mail;
  struct {
    std::string bounceType;
    std::vector<std::string> bouncedRecipients;  // their emailAddress
  } bounce;
  struct {
    std::vector<std::string> complainedRecipients;  // their emailAddress
  } complaint;
  struct {
    std::vector<std::string> recipients;
    std::string spamVerdict, dmarcVerdict, virusVerdict;  // each verdict's status
    struct {
      std::string bucketName, objectKey;
    } action;
  } receipt;
  std::string content;  // the raw letter in Base64, when the rule put it inline
};
// The raw letter: the inline content decoded, else the object that the note names in the mail bucket.
Result<std::string> rawLetter(const SesNote& note);

struct SesIdentity {
  bool verified = false;            // verified for sending, with DKIM signing that succeeds
  std::vector<std::string> tokens;  // the DKIM tokens to publish as CNAME records
};
// The domain's sending identity at the mail service, made there when the service does not know it yet.
Result<SesIdentity> sesIdentity(const std::string& domain);

}  // namespace torvane
