// Signed requests to the cloud's mail services, against the stand-in cloud on loopback, which checks every
// signature itself.
#include "accounts/cloud_services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "base/http/client.h"
#include "base/log.h"
#include "base/text/base64.h"
#include "fakes/fake_cloud.h"
#include "fakes/scoped_env.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using testing::CloudCall;
using testing::FakeCloud;

class CloudServices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : cloud.env()) env.set(k, v);
  }
  std::vector<CloudCall> callsOf(const std::string& service) {
    std::vector<CloudCall> out;
    for (const auto& c : cloud.calls())
      if (c.service == service) out.push_back(c);
    return out;
  }
  // What the log got while fn ran.
  template <class F>
  std::string logged(F fn) {
    FILE* f = tmpfile();
    setLogSink(f);
    fn();
    setLogSink(stderr);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  FakeCloud cloud;
  testing::ScopedEnv env;
};

TEST_F(CloudServices, InstanceKeysComeWithASessionToken) {
  auto keys = instanceKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_EQ(keys->accessKeyId, cloud.accessKeyId());
  EXPECT_EQ(keys->secretAccessKey, cloud.secretKey());
  EXPECT_EQ(keys->token, cloud.sessionToken());
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method + " " + calls[0].target, "PUT /latest/api/token");
  EXPECT_EQ(calls[0].headers["x-aws-ec2-metadata-token-ttl-seconds"], "300");
  EXPECT_EQ(calls[1].method + " " + calls[1].target, "GET /latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(calls[2].method + " " + calls[2].target,
            "GET /latest/meta-data/iam/security-credentials/torvane-mail-role");
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(calls[i].status, 200);
    EXPECT_FALSE(calls[i].headers["x-aws-ec2-metadata-token"].empty());
  }
}

TEST_F(CloudServices, MetadataRefusalsAreErrorsAndNothingIsSent) {
  cloud.refuseTokens(true);
  auto keys = instanceKeys();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().text(), "instance metadata api/token: 401 Unauthorized");
  auto asked = awsAsk("GET", cloud.mailServiceURL(), "ses", "/v2/email/identities/example.org", "");
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().text(), "instance metadata api/token: 401 Unauthorized");

  // A session token that has already run out: the role is refused.
  cloud.refuseTokens(false);
  cloud.tokenLife(0);
  keys = instanceKeys();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().text(), "instance metadata meta-data/iam/security-credentials/: 401 Unauthorized");

  env.set("TORVANE_METADATA_URL", "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/latest/");
  asked = awsAsk("GET", cloud.mailServiceURL(), "ses", "/v2/email/identities/example.org", "");
  ASSERT_FALSE(asked.ok());
  EXPECT_TRUE(callsOf("ses").empty());
}

TEST_F(CloudServices, EveryCallFetchesFreshCredentials) {
  auto first = awsAsk("GET", cloud.mailServiceURL(), "ses", "/v2/email/identities/example.org", "");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->status, 404) << first->body;
  std::string before = cloud.accessKeyId();
  // The old keys stop working, as they do when the machine's role credentials turn over.
  cloud.rotate();
  auto second = awsAsk("GET", cloud.mailServiceURL(), "ses", "/v2/email/identities/example.org", "");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, 404) << second->body;
  EXPECT_EQ(cloud.count("metadata", "PUT"), 2u);
  EXPECT_EQ(cloud.count("metadata", "GET"), 4u);
  auto ses = callsOf("ses");
  ASSERT_EQ(ses.size(), 2u);
  EXPECT_EQ(ses[0].accessKeyId, before);
  EXPECT_EQ(ses[1].accessKeyId, cloud.accessKeyId());
  EXPECT_NE(ses[0].accessKeyId, ses[1].accessKeyId);
  EXPECT_TRUE(cloud.refusals().empty());
}

TEST_F(CloudServices, RequestsAreSignedForTheirService) {
  std::string body = R"({"EmailIdentity":"example.org"})";
  auto made = awsAsk("POST", cloud.mailServiceURL(), "ses", "/v2/email/identities", body);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->status, 200) << made->body;
  cloud.putObject("letter-1", "From: a@b.example\r\n\r\nhi\r\n");
  auto got = awsAsk("GET", cloud.bucketURL(), "s3", "/letter-1", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->body, "From: a@b.example\r\n\r\nhi\r\n");
  EXPECT_TRUE(cloud.refusals().empty());

  CloudCall post = callsOf("ses").at(0), s3 = callsOf("s3").at(0);
  EXPECT_EQ(post.headers["content-type"], "application/json");
  EXPECT_EQ(post.headers["x-amz-content-sha256"], sha256Hex(body));
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(s3.headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
  EXPECT_EQ(s3.headers.count("content-type"), 0u);
  for (CloudCall c : {post, s3}) {
    EXPECT_EQ(c.headers["x-amz-security-token"], cloud.sessionToken());
    std::smatch m;
    std::string date = c.headers["x-amz-date"];
    ASSERT_TRUE(std::regex_match(date, std::regex("[0-9]{8}T[0-9]{6}Z"))) << date;
    std::string want = "AWS4-HMAC-SHA256 Credential=" + cloud.accessKeyId() + "/" + date.substr(0, 8) + "/us-east-1/" +
                       c.service +
                       "/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
                       "Signature=";
    EXPECT_EQ(c.headers["authorization"].substr(0, want.size()), want);
  }
}

TEST_F(CloudServices, AWrongSignatureIsRefusedAndTheEchoHidesTheCredentials) {
  cloud.skewSecret(true);
  auto got = awsAsk("GET", cloud.mailServiceURL(), "ses", "/v2/email/identities/example.org", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 403);
  ASSERT_EQ(cloud.refusals().size(), 1u);
  EXPECT_EQ(cloud.refusals()[0].rfind("SignatureDoesNotMatch", 0), 0u);
  // The service echoes the canonical request, token and all; the program keeps only the words before it.
  EXPECT_NE(got->body.find("The request signature we calculated does not match"), std::string::npos) << got->body;
  EXPECT_EQ(got->body.find("Canonical String"), std::string::npos) << got->body;
  EXPECT_EQ(got->body.find("x-amz-"), std::string::npos) << got->body;
  EXPECT_EQ(got->body.find(cloud.sessionToken()), std::string::npos);
  EXPECT_EQ(got->body.find(cloud.secretKey()), std::string::npos);
}

// The stand-in's own check: what was signed is what must arrive.
TEST_F(CloudServices, TheStandInRefusesWhatWasNotSigned) {
  AwsKeys keys{cloud.accessKeyId(), cloud.secretKey(), cloud.sessionToken()};
  std::string host = cloud.mailServiceURL().substr(std::string("http://").size());
  auto send = [&](const std::string& signedPath, const std::string& sentPath, const std::string& signedBody,
                  const std::string& sentBody, bool withAuth) {
    AwsSigned s = awsSign(
        {"POST", host, signedPath, {}, {}, sha256Hex(signedBody), "us-east-1", "ses", std::time(nullptr)}, keys);
    ClientRequest req;
    req.method = "POST";
    req.url = cloud.mailServiceURL() + sentPath;
    req.body = sentBody;
    req.header.set("Content-Type", "application/json");
    for (const auto& [k, v] : s.amzHeaders) req.header.set(k, v);
    if (withAuth) req.header.set("Authorization", s.authorization);
    auto got = HttpClient().ask(req);
    return got.ok() ? got->status : -1;
  };
  const std::string path = "/v2/email/identities", body = R"({"EmailIdentity":"a.example"})";
  EXPECT_EQ(send(path, path, body, body, true), 200);
  EXPECT_EQ(send(path, path, body, body, false), 403);
  EXPECT_EQ(send(path, path, body, R"({"EmailIdentity":"b.example"})", true), 400);
  EXPECT_EQ(send(path + "/", path, body, body, true), 403);
  EXPECT_EQ(cloud.refusals().size(), 3u);
  EXPECT_FALSE(cloud.knows("b.example"));
}

TEST_F(CloudServices, RawLetters) {
  std::string letter = "From: x@y.example\r\nSubject: hi\r\n\r\nbody\r\n";
  cloud.putObject("AbC-1_2.x", letter);
  SesNote inline_;
  inline_.content = base64Encode(letter);
  auto got = rawLetter(inline_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, letter);
  EXPECT_TRUE(cloud.calls().empty());
  inline_.content = "not base64!";
  EXPECT_FALSE(rawLetter(inline_).ok());

  auto noteOf = [](const std::string& bucket, const std::string& key) {
    SesNote n;
    n.receipt.action.bucketName = bucket;
    n.receipt.action.objectKey = key;
    return n;
  };
  for (const SesNote& n : {noteOf("other-bucket", "AbC-1_2.x"), noteOf(FakeCloud::kBucket, "a/b"),
                           noteOf(FakeCloud::kBucket, ".hidden"), noteOf(FakeCloud::kBucket, ""), noteOf("", "")}) {
    auto refused = rawLetter(n);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "no letter in the note") << n.receipt.action.objectKey;
  }
  EXPECT_TRUE(cloud.calls().empty());

  got = rawLetter(noteOf(FakeCloud::kBucket, "AbC-1_2.x"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, letter);
  EXPECT_EQ(callsOf("s3").at(0).target, "/AbC-1_2.x");

  got = rawLetter(noteOf(FakeCloud::kBucket, "missing"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("s3 missing: 404 <?xml", 0), 0u) << got.error().text();
  EXPECT_NE(got.error().text().find("<Code>NoSuchKey</Code>"), std::string::npos);
  cloud.denyBucket(true);
  got = rawLetter(noteOf(FakeCloud::kBucket, "AbC-1_2.x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "s3 AbC-1_2.x: 403 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
            "<Message>Access Denied</Message></Error>");
  EXPECT_TRUE(cloud.refusals().empty());
}

TEST_F(CloudServices, ANewIdentityIsMadeAndReadAfter) {
  auto first = sesIdentity("example.org");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->verified);
  EXPECT_EQ(first->tokens.size(), 3u);
  EXPECT_EQ(first->tokens, cloud.dkimTokens("example.org"));
  auto ses = callsOf("ses");
  ASSERT_EQ(ses.size(), 2u);
  EXPECT_EQ(ses[0].method + " " + ses[0].target + " " + std::to_string(ses[0].status),
            "GET /v2/email/identities/example.org 404");
  EXPECT_EQ(ses[1].method + " " + ses[1].target + " " + std::to_string(ses[1].status), "POST /v2/email/identities 200");
  EXPECT_EQ(ses[1].body, R"({"EmailIdentity":"example.org"})");

  auto again = sesIdentity("example.org");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->verified);
  EXPECT_EQ(again->tokens, first->tokens);
  EXPECT_EQ(callsOf("ses").size(), 3u);
  cloud.verify("example.org");
  again = sesIdentity("example.org");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->verified);
  EXPECT_TRUE(cloud.refusals().empty());
}

TEST_F(CloudServices, MayWriteFromOnceTheServiceHasVerified) {
  Err before = mayWriteFrom("mail.example.org");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->refusal().has_value());
  EXPECT_EQ(before->refusal()->code, 409);
  std::string want =
      "to write from mail.example.org, add at its DNS, then put the line again once Amazon sees them, "
      "within hours, at most three days:";
  for (const std::string& t : cloud.dkimTokens("mail.example.org"))
    want += "\n" + t + "._domainkey.mail.example.org CNAME " + t + ".dkim.fake.test";
  EXPECT_EQ(before->refusal()->words, want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 3);

  // Still pending: the same words again, no second identity.
  Err still = mayWriteFrom("mail.example.org");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->refusal()->words, want);
  EXPECT_EQ(cloud.count("ses", "POST"), 1u);

  cloud.verify("mail.example.org");
  EXPECT_FALSE(mayWriteFrom("mail.example.org").has_value());
}

TEST_F(CloudServices, AServiceThatFailsIsLoggedAndRefused503WithoutSecrets) {
  cloud.identityStatus(500);
  Err err;
  std::string log = logged([&] { err = mayWriteFrom("example.org"); });
  ASSERT_TRUE(err.has_value() && err->refusal().has_value());
  EXPECT_EQ(err->refusal()->code, 503);
  EXPECT_EQ(err->refusal()->words, "mail from example.org can't be set up right now");
  EXPECT_NE(log.find("mail from example.org: amazon's mail: 500 {\"message\":\"Service unavailable\"}\n"),
            std::string::npos)
      << log;

  cloud.identityStatus(0);
  cloud.skewSecret(true);
  log = logged([&] { err = mayWriteFrom("example.org"); });
  ASSERT_TRUE(err.has_value() && err->refusal().has_value());
  EXPECT_EQ(err->refusal()->code, 503);
  EXPECT_NE(log.find("mail from example.org: amazon's mail: 403 "), std::string::npos) << log;
  EXPECT_EQ(log.find(cloud.sessionToken()), std::string::npos);
  EXPECT_EQ(log.find(cloud.secretKey()), std::string::npos);
  EXPECT_EQ(log.find(callsOf("ses").back().headers["authorization"]), std::string::npos);
  EXPECT_EQ(log.find("AWS4-HMAC-SHA256\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("x-amz-"), std::string::npos) << log;
}

}  // namespace
}  // namespace torvane
