// Signature Version 4: golden signatures for each kind of request, and the same requests signed by botocore.
#include "base/http/aws_sign.h"

#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/proc/child.h"

namespace torvane {
namespace {

std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

const AwsKeys kDocKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const AwsKeys kSessionKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                           "IQoJb3JpZ2luX2VjEXAMPLE//TOKEN+/=="};
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kIdentityBody = R"({"EmailIdentity":"example.org"})";

struct Golden {
  const char* name;
  AwsRequest req;
  AwsKeys keys;
  std::string signedHeaders, signature;
};

std::vector<Golden> goldens() {
  std::time_t docDay = utc(2013, 5, 24, 0, 0, 0), day = utc(2024, 1, 2, 3, 4, 5);
  return {
      // The examples of the storage service's own documentation of this signature.
      {"s3 get object with its payload hash and a range",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"Range", "bytes=0-9"}},
        kEmpty,
        "us-east-1",
        "s3",
        docDay},
       kDocKeys,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"get with a query, given out of order",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {},
        kEmpty,
        "us-east-1",
        "s3",
        docDay},
       kDocKeys,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      // The program's own requests, with a session token, as botocore signs them.
      {"post to the mail service with a JSON body",
       {"POST",
        "email.us-east-1.amazonaws.com",
        "/v2/email/identities",
        {},
        {},
        sha256Hex(kIdentityBody),
        "us-east-1",
        "ses",
        day},
       kSessionKeys,
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "b4f4b6b7596d4c58d1455b856adf4d34d8b3e2dfe3c0bd44e415e07588dfdf94"},
      {"get of the mail service with a session token",
       {"GET",
        "email.us-east-1.amazonaws.com",
        "/v2/email/identities/example.org",
        {},
        {},
        kEmpty,
        "us-east-1",
        "ses",
        day},
       kSessionKeys,
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "fcbf8637d867efba877b14bf2e7eb654dfc53b7db47918909645ed27bacae20e"},
      {"s3 get unsigned with a session token",
       {"GET",
        "torvane-mail.s3.amazonaws.com",
        "/0abc-letter_1.eml",
        {},
        {},
        "UNSIGNED-PAYLOAD",
        "us-east-1",
        "s3",
        day},
       kSessionKeys,
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "50644522d194c6f20a031a02d938bdf57a60c1ac816cd26e9699a7c488177976"},
  };
}

TEST(AwsSign, GoldenSignatures) {
  for (const Golden& g : goldens()) {
    AwsSigned s = awsSign(g.req, g.keys);
    EXPECT_EQ(s.signedHeaders, g.signedHeaders) << g.name;
    EXPECT_EQ(s.signature, g.signature) << g.name;
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=" + g.keys.accessKeyId + "/" + s.scope +
                                   ", SignedHeaders=" + g.signedHeaders + ", Signature=" + g.signature)
        << g.name;
  }
}

TEST(AwsSign, StampScopeAndHeaders) {
  AwsRequest req{"GET", "b.s3.amazonaws.com",    "/k", {}, {}, "UNSIGNED-PAYLOAD", "us-east-1",
                 "s3",  utc(2027, 1, 2, 3, 4, 5)};
  AwsSigned s = awsSign(req, kSessionKeys);
  EXPECT_EQ(s.stamp, "20270102T030405Z");
  EXPECT_EQ(s.scope, "20270102/us-east-1/s3/aws4_request");
  std::vector<std::pair<std::string, std::string>> want{{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                                        {"x-amz-date", "20270102T030405Z"},
                                                        {"x-amz-security-token", kSessionKeys.token}};
  EXPECT_EQ(s.amzHeaders, want);
  // Without a token nothing names one.
  s = awsSign(req, kDocKeys);
  EXPECT_EQ(s.amzHeaders.size(), 2u);
  EXPECT_EQ(s.signedHeaders, "host;x-amz-content-sha256;x-amz-date");
}

TEST(AwsSign, EveryPartIsCovered) {
  AwsRequest base{
      "POST", "email.us-east-1.amazonaws.com", "/v2/email/identities", {}, {}, sha256Hex(kIdentityBody), "us-east-1",
      "ses",  utc(2024, 1, 2, 3, 4, 5)};
  std::string sig = awsSign(base, kSessionKeys).signature;
  std::vector<AwsRequest> changed(8, base);
  changed[0].method = "PUT";
  changed[1].path = "/v2/email/identities/";
  changed[2].host = "email.us-west-2.amazonaws.com";
  changed[3].payloadHash = sha256Hex("{}");
  changed[4].region = "us-west-2";
  changed[5].service = "s3";
  changed[6].when += 1;
  changed[7].query = {{"a", "b"}};
  for (size_t i = 0; i < changed.size(); i++) EXPECT_NE(awsSign(changed[i], kSessionKeys).signature, sig) << i;
  AwsKeys other = kSessionKeys;
  other.token += "x";
  EXPECT_NE(awsSign(base, other).signature, sig);
  other = kSessionKeys;
  other.secretAccessKey += "x";
  EXPECT_NE(awsSign(base, other).signature, sig);
}

// Sorted by the escaped names, byte by byte.
TEST(AwsSign, QueryIsEscapedAndSorted) {
  EXPECT_EQ(awsQuery({}), "");
  EXPECT_EQ(awsQuery({{"b", "2"}, {"a", "x y/z~"}, {"a", "1"}, {"é", "+"}}), "%C3%A9=%2B&a=1&a=x%20y%2Fz~&b=2");
}

TEST(AwsSign, Sha256) {
  EXPECT_EQ(sha256Hex(""), kEmpty);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The same requests signed by botocore (Debian's python3-botocore), at the same time with the same keys.
nlohmann::json botocore(const nlohmann::json& ask) {
  ChildSpec job;
  job.program = "/usr/bin/python3";
  job.args = {std::string(TORVANE_SOURCE_DIR) + "/tests/base/botocore_sign.py"};
  job.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"};
  job.input = ask.dump();
  job.limit = std::chrono::seconds(60);
  auto ran = runChild(job);
  if (!ran || !ran->ok()) {
    ADD_FAILURE() << "botocore: " << (ran ? ran->describe() + " " + ran->err : ran.error().text());
    return nullptr;
  }
  return nlohmann::json::parse(ran->out);
}

TEST(AwsSign, AgreesWithBotocore) {
  struct Case {
    std::string method, scheme, host, path, body, service;
    bool unsignedPayload;
    std::vector<std::pair<std::string, std::string>> query, headers;
    AwsKeys keys;
  };
  AwsKeys odd{"ASIAQ2ODDKEY", "s3cr3t/with+plus=and/slash", "tok/en+with=odd//chars"};
  std::vector<Case> cases{
      {"GET",
       "https",
       "email.us-east-1.amazonaws.com",
       "/v2/email/identities/mail.example.org",
       "",
       "ses",
       false,
       {},
       {},
       kSessionKeys},
      {"POST",
       "https",
       "email.us-east-1.amazonaws.com",
       "/v2/email/identities",
       kIdentityBody,
       "ses",
       false,
       {},
       {},
       kSessionKeys},
      {"GET", "https", "mail-in.s3.amazonaws.com", "/AbC-12_x.y", "", "s3", true, {}, {}, odd},
      {"GET",
       "https",
       "mail-in.s3.amazonaws.com",
       "/",
       "",
       "s3",
       false,
       {{"list-type", "2"}, {"prefix", "a b/c"}},
       {},
       kDocKeys},
      {"PUT",
       "http",
       "127.0.0.1:8123",
       "/bucket/key.txt",
       "hello\n",
       "s3",
       false,
       {},
       {{"X-Amz-Meta-Note", "  two   words "}},
       odd},
  };
  std::time_t when = utc(2026, 12, 31, 23, 59, 58);
  for (const Case& c : cases) {
    AwsRequest req{c.method,    c.host,    c.path,
                   c.query,     c.headers, c.unsignedPayload ? "UNSIGNED-PAYLOAD" : sha256Hex(c.body),
                   "us-east-1", c.service, when};
    AwsSigned mine = awsSign(req, c.keys);
    std::string query = awsQuery(c.query);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : c.headers) headers.push_back({k, v});
    nlohmann::json theirs =
        botocore({{"method", c.method},
                  {"url", c.scheme + "://" + c.host + c.path + (query.empty() ? "" : "?" + query)},
                  {"headers", headers},
                  {"body", c.body},
                  {"service", c.service},
                  {"region", "us-east-1"},
                  {"stamp", mine.stamp},
                  {"unsigned", c.unsignedPayload},
                  {"keys", {{"id", c.keys.accessKeyId}, {"secret", c.keys.secretAccessKey}, {"token", c.keys.token}}}});
    ASSERT_TRUE(theirs.is_object());
    EXPECT_EQ(mine.authorization, theirs["authorization"].get<std::string>()) << c.method << " " << c.path;
    for (const auto& [k, v] : mine.amzHeaders) EXPECT_EQ(theirs["headers"].value(k, ""), v) << k;
  }
}

}  // namespace
}  // namespace torvane
