// Notifications posted to POST /api/mail, in the process: records signed by a stand-in publisher whose certificate
// the stand-in cloud serves at the notification service's host, checked for topic, certificate and signature;
// subscriptions confirmed; bounces and complaints stopping the letters their leave link names.
#include "accounts/mail_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "accounts/tokens.h"
#include "base/text/base64.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_sns.h"
#include "fakes/scoped_env.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::FakeSns;
using testing::slurp;

class MailIn : public testing::PlaceFixture {
 protected:
  // The topic setting matches the one FakeSns signs for; with another, its records would be
  // refused before their certificate is fetched.
  void SetUp() override {
    PlaceFixture::SetUp();
    for (const auto& [k, v] : cloud.env()) env.set(k, v);
    env.set("TORVANE_MAIL_TOPIC", FakeSns::kTopic);
  }
  testing::Recorder post(const std::string& body) {
    Request r = testing::makeRequest("POST", "/api/mail", body);
    testing::Recorder w;
    handleLetters(w, r);
    return w;
  }
  size_t snsGets() { return cloud.count("sns", "GET"); }
  // Goes through JSON text and snsNoteOf. A record that does not parse fails the test here, so a
  // later EXPECT_FALSE(snsSigned(...)) cannot pass just because the note came out empty.
  static SnsNote noteOf(const json& record) {
    auto n = snsNoteOf(record.dump());
    EXPECT_TRUE(n.has_value());
    return n.value_or(SnsNote{});
  }

  FakeCloud cloud;
  testing::ScopedEnv env;
};

// The signed text is each field's name and value on lines of their own, names in byte order.
// Subject is there for a notification that has one, while the two confirmations take SubscribeURL
// and Token and leave a subject out even when it is set. Signature and certificate URL are in none
// of the texts, and a line break inside the message goes in as it is.
TEST_F(MailIn, SigningTextTable) {
  SnsNote n;
  n.messageId = "m-1";
  n.token = "tok";
  n.topicArn = "arn:t";
  n.message = "hello\nthere";
  n.timestamp = "2026-01-02T03:04:05.000Z";
  n.subscribeURL = "https://sns.x.amazonaws.com/?a=b";
  n.signature = "ignored";
  n.signingCertURL = "ignored";
  struct Case {
    std::string type, subject, text;
  } cases[] = {
      {"Notification", "",
       "Message\nhello\nthere\nMessageId\nm-1\nTimestamp\n2026-01-02T03:04:05.000Z\nTopicArn\narn:t\nType\n"
       "Notification\n"},
      {"Notification", "bounced",
       "Message\nhello\nthere\nMessageId\nm-1\nSubject\nbounced\nTimestamp\n2026-01-02T03:04:05.000Z\nTopicArn\narn:"
       "t\nType\nNotification\n"},
      {"SubscriptionConfirmation", "not signed",
       "Message\nhello\nthere\nMessageId\nm-1\nSubscribeURL\nhttps://sns.x.amazonaws.com/?a=b\nTimestamp\n"
       "2026-01-02T03:04:05.000Z\nToken\ntok\nTopicArn\narn:t\nType\nSubscriptionConfirmation\n"},
      {"UnsubscribeConfirmation", "",
       "Message\nhello\nthere\nMessageId\nm-1\nSubscribeURL\nhttps://sns.x.amazonaws.com/?a=b\nTimestamp\n"
       "2026-01-02T03:04:05.000Z\nToken\ntok\nTopicArn\narn:t\nType\nUnsubscribeConfirmation\n"},
  };
  for (const auto& c : cases) {
    n.type = c.type;
    n.subject = c.subject;
    EXPECT_EQ(snsSigningText(n), c.text) << c.type << " " << c.subject;
  }
}

// The version picks the hash under the RSA signature: SHA-1 for 1, SHA-256 for 2.
TEST_F(MailIn, BothSignatureVersionsHoldForBothKindsOfRecord) {
  FakeSns sns(cloud);
  for (std::string v : {"1", "2"}) {
    EXPECT_TRUE(snsSigned(noteOf(sns.notification("{}", v)))) << v;
    EXPECT_TRUE(snsSigned(noteOf(sns.notification("{}", v, "with a subject")))) << v;
    EXPECT_TRUE(snsSigned(noteOf(sns.confirmation("", v)))) << v;
  }
  // The certificate was fetched once, at its own path, and kept.
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, sns.certURL().substr(sns.certURL().find(".com/") + 4));
}

TEST_F(MailIn, TamperingBreaksTheSignature) {
  FakeSns sns(cloud);
  json good = sns.notification("{\"notificationType\":\"Received\"}", "2", "a subject");
  // The record holds before it is touched, so a refusal below comes from the change made there.
  ASSERT_TRUE(snsSigned(noteOf(good)));
  // Flips the lowest bit of one byte in a copy. At 5 the message's "i" becomes "h", so the text
  // stays valid UTF-8 and can still be written as JSON.
  auto flipped = [](std::string s, size_t at) {
    s[at] ^= 1;
    return s;
  };
  // Decoded first, so that the flip hits a byte of the signature itself and the result is still
  // proper Base64.
  auto sig = *base64Decode(good["Signature"].get<std::string>());
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    // Set for the version cases: with a fresh signature, the version is what is left to refuse.
    // 10, 21 and "2 " begin with a valid version and show that the whole text has to match.
    bool resign;  // signed again after the change, by the same key
  } cases[] = {
      {"a byte of the message", [&](json& n) { n["Message"] = flipped(n["Message"], 5); }, false},
      {"the last byte of the message", [&](json& n) { n["Message"] = n["Message"].get<std::string>() + " "; }, false},
      {"the subject", [&](json& n) { n["Subject"] = "another"; }, false},
      {"no subject", [&](json& n) { n.erase("Subject"); }, false},
      {"the message id", [&](json& n) { n["MessageId"] = flipped(n["MessageId"], 0); }, false},
      {"the topic", [&](json& n) { n["TopicArn"] = std::string(FakeSns::kTopic) + "x"; }, false},
      {"the type", [&](json& n) { n["Type"] = "SubscriptionConfirmation"; }, false},
      {"a byte of the signature", [&](json& n) { n["Signature"] = base64Encode(flipped(sig, sig.size() / 2)); }, false},
      {"the signature's fill dropped",
       [&](json& n) {
         // Takes the fill off. A signature of 256 bytes, for example, makes 344 characters with
         // two = at the end, so 342 stay. Had there been no fill, one more character goes, so that
         // the length is no multiple of four either way.
         std::string s = n["Signature"];
         while (!s.empty() && s.back() == '=') s.pop_back();
         if (s.size() % 4 == 0) s.pop_back();
         n["Signature"] = s;
       },
       false},
      {"the signature with a line break",
       [&](json& n) { n["Signature"] = n["Signature"].get<std::string>().insert(8, "\n"); }, false},
      {"no signature", [&](json& n) { n.erase("Signature"); }, false},
      {"version 1 on a version 2 signature", [&](json& n) { n["SignatureVersion"] = "1"; }, false},
      {"version 3", [&](json& n) { n["SignatureVersion"] = "3"; }, true},
      {"version 10", [&](json& n) { n["SignatureVersion"] = "10"; }, true},
      {"version 21", [&](json& n) { n["SignatureVersion"] = "21"; }, true},
      {"version 2 and a blank", [&](json& n) { n["SignatureVersion"] = "2 "; }, true},
      {"no version", [&](json& n) { n.erase("SignatureVersion"); }, true},
  };
  for (const auto& c : cases) {
    json n = good;
    c.change(n);
    if (c.resign) sns.sign(n);
    EXPECT_FALSE(snsSigned(noteOf(n))) << c.what;
  }
  // Signed by another key whose certificate is served too: not this certificate's.
  FakeSns other(cloud);
  json forged = other.notification(good["Message"], "2", "a subject");
  // The certificate URL is not in the signed text, so it can be swapped without breaking the
  // signature: the same record is refused against the first key's certificate and holds against
  // its own.
  forged["SigningCertURL"] = sns.certURL();
  EXPECT_FALSE(snsSigned(noteOf(forged)));
  forged["SigningCertURL"] = other.certURL();
  EXPECT_TRUE(snsSigned(noteOf(forged)));
}

TEST_F(MailIn, OnlyAnRsaKeyCounts) {
  FakeSns ec(cloud, FakeSns::Key::ec);
  // The certificate itself loads, so it is the kind of key that gets the signatures refused.
  ASSERT_TRUE(snsCert(ec.certURL()).ok());
  EXPECT_FALSE(snsSigned(noteOf(ec.notification("{}", "2"))));
  EXPECT_FALSE(snsSigned(noteOf(ec.notification("{}", "1"))));
}

TEST_F(MailIn, CertificateURLsMustBeTheServicesOwn) {
  FakeSns sns(cloud);
  std::string path = sns.certURL().substr(sns.certURL().find(".com/") + 4);
  // The first few the mapping would carry to the stand-in if the check let them by.
  std::string cases[] = {
      "http://sns.us-east-1.amazonaws.com" + path,
      "ftp://sns.us-east-1.amazonaws.com" + path,
      "https://SNS.us-east-1.amazonaws.com" + path,
      "https://sns.us-east-1.amazonaws.com.evil.test" + path,
      "https://evil.test/sns.us-east-1.amazonaws.com" + path,
      "https://evil.test" + path + "?host=sns.us-east-1.amazonaws.com",
      "https://sns.us-east-1.amazonaws.com@evil.test" + path,
      "https://sns.amazonaws.com" + path,
      "https://sns..amazonaws.com" + path,
      "https://sns.us_east_1.amazonaws.com" + path,
      "https://xsns.us-east-1.amazonaws.com" + path,
      "https://sns.us-east-1.amazonaws.com:8443" + path,
      "https://sns.us-east-1.amazonaws%2Ecom" + path,
      "https://sns.us-east-1.amazonaws.com\\@evil.test" + path,
      "https://sns.us-east-1.amazonaws.com" + path + " x",
      "sns.us-east-1.amazonaws.com" + path,
      "",
  };
  // The host has to be sns., a region and .amazonaws.com, in lower case, over https and with no
  // port. The cases with an @, a backslash or a query put the right name in a place where it is
  // not the whole host. The error repeats the URL as given.
  for (const auto& url : cases) {
    auto got = snsCert(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text(), "not an sns certificate: " + url);
  }
  EXPECT_EQ(snsGets(), 0u);

  // The path and query go as given; only where the host is reached is mapped.
  auto odd = snsCert(std::string("https://") + FakeCloud::kSnsHost + "/keys/a%20b.pem?v=1#part");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "404 Not Found");
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/keys/a%20b.pem?v=1");
}

TEST_F(MailIn, CertificateFetchesFollowNoRedirectAndStopAtTheirLimit) {
  FakeSns sns(cloud);
  std::string base = std::string("https://") + FakeCloud::kSnsHost;
  std::string realPath = sns.certURL().substr(base.size());
  // Points at the real certificate, so following the redirect would make the fetch succeed and the
  // case fail.
  cloud.putSnsFile("/moved.pem", "", 302, cloud.snsURL() + realPath);
  cloud.putSnsFile("/big.pem", std::string(70000, '#') + "\n" + sns.certPEM());
  cloud.putSnsFile("/text.pem", "no pem here");
  cloud.putSnsFile("/key.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/moved.pem", "302 Found"},
      {"/big.pem", "more than 65536 bytes"},
      {"/text.pem", "no certificate at " + base + "/text.pem"},
      {"/key.pem", "the certificate at " + base + "/key.pem does not parse"},
  };
  for (const auto& c : cases) {
    auto got = snsCert(base + c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(snsGets(), 4u);  // the redirect was not followed
  // Just under the limit is read whole.
  cloud.putSnsFile("/padded.pem", std::string(65536 - 1 - sns.certPEM().size(), '#') + "\n" + sns.certPEM());
  EXPECT_TRUE(snsCert(base + "/padded.pem").ok());
}

TEST_F(MailIn, CertificatesAreKeptOnceFetchedAndFailuresAreNot) {
  FakeSns sns(cloud);
  std::string base = std::string("https://") + FakeCloud::kSnsHost;
  std::string path = sns.certURL().substr(base.size());
  // Two checks against the 503 fetch twice, as a failure is not kept. The third fetch gets the
  // certificate, and after it the 404 put at the same path does not matter: the count stays at 3.
  cloud.putSnsFile(path, "", 503);
  json n = sns.notification("{}");
  EXPECT_FALSE(snsSigned(noteOf(n)));
  EXPECT_FALSE(snsSigned(noteOf(n)));
  EXPECT_EQ(snsGets(), 2u);
  cloud.putSnsFile(path, sns.certPEM());
  EXPECT_TRUE(snsSigned(noteOf(n)));
  cloud.putSnsFile(path, "", 404);
  EXPECT_TRUE(snsSigned(noteOf(n)));
  EXPECT_EQ(snsGets(), 3u);
}

TEST_F(MailIn, WhatIsNotASignedRecordOfTheTopicIsRefused) {
  FakeSns sns(cloud);
  // The message inside need not be JSON for the record to be accepted, as the 200 at the end
  // shows.
  json good = sns.notification("not json either");
  json foreign = good;
  // Signed again for its new topic, so the signature is good and the topic is the reason for the
  // refusal.
  foreign["TopicArn"] = "arn:aws:sns:us-east-1:123456789012:someone-else";
  sns.sign(foreign);
  json numbered = good;
  numbered["Timestamp"] = 12;
  std::string big = good.dump();
  // Put in before the last brace, so the body is still valid JSON and its size, over 1048576
  // bytes, is what gets it refused.
  big.insert(big.size() - 1, ",\"Padding\":\"" + std::string(1048576, 'x') + "\"");
  std::string cases[] = {"",  "not json",    "[]", "\"text\"", good.dump() + " trailing", numbered.dump(),
                         big, foreign.dump()};
  for (const auto& body : cases) {
    auto w = post(body);
    EXPECT_EQ(w.code, 400) << body.substr(0, 80);
    EXPECT_EQ(w.body, "bad signature\n");
  }
  // None of them got as far as the certificate.
  EXPECT_EQ(snsGets(), 0u);
  auto w = post(good.dump());
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
}

TEST_F(MailIn, ASubscriptionIsConfirmedOnlyAtTheServicesOwnHost) {
  FakeSns sns(cloud);
  auto w = post(sns.confirmation().dump());
  EXPECT_EQ(w.code, 200);
  auto confirmed = cloud.confirmations();
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].rfind("/?Action=ConfirmSubscription&TopicArn=" + std::string(FakeSns::kTopic) + "&Token=", 0),
            0u)
      << confirmed[0];
  // Not recorded: the same confirmation again fetches again.
  json again = sns.confirmation("", "1");
  EXPECT_EQ(post(again.dump()).code, 200);
  EXPECT_EQ(cloud.confirmations().size(), 2u);

  // These records are signed properly and get a 200, but no request follows, as the unchanged
  // count of confirmations below shows.
  std::string elsewhere[] = {
      "http://sns.us-east-1.amazonaws.com/?Action=ConfirmSubscription&Token=t",
      "https://evil.test/?Action=ConfirmSubscription&Token=t",
      "https://sns.us-east-1.amazonaws.com.evil.test/?Action=ConfirmSubscription&Token=t",
      "not a url",
  };
  for (const auto& url : elsewhere) {
    auto c = post(sns.confirmation(url).dump());
    EXPECT_EQ(c.code, 200) << url;
    EXPECT_EQ(c.body, "");
  }
  json forged = sns.confirmation();
  // SubscribeURL is part of the signed text of a confirmation, so one added letter breaks the
  // signature and the answer is 400 instead.
  forged["SubscribeURL"] = forged["SubscribeURL"].get<std::string>() + "x";
  EXPECT_EQ(post(forged.dump()).code, 400);
  EXPECT_EQ(cloud.confirmations().size(), 2u);
}

// One place with three people: bob and carl listed by name, dora by address; bob and dora view,
// carl edits. Letters stop in two ways: dora's line is taken out of .people, while bob's line
// stays and his name goes into stoppedLetters.
class TurnedAway : public MailIn {
 protected:
  void SetUp() override {
    MailIn::SetUp();
    place("ann", "notes");
    share("ann", "notes", "bob view");
    share("ann", "notes", "carl edit");
    share("ann", "notes", "dora@else.example view");
  }
  // The header value as a letter carries it: the URL in angle brackets, its token signed for
  // "leave" over ann, notes and the person.
  std::string link(const std::string& who) {
    return "<https://torvane.test/api/leave/" + signedToken("leave", {"ann", "notes", who}) + ">";
  }
  std::string people() { return slurp(lineFile(PlaceLoc{"ann", "notes"}, ".people")); }
  bool stopped(const std::string& who) { return stoppedLetters("ann", "notes").count(who) > 0; }
};

TEST_F(TurnedAway, PermanentBouncesAndComplaintsStopTheLetterOfTheirLeaveLink) {
  FakeSns sns(cloud);
  // One after another on the same place: what each case leaves behind.
  struct Case {
    std::string what, message;
    // The state expected after the case, with what earlier ones left in place: bobStopped stays
    // true in the last row because the complaint before it set it. So the order of the rows
    // matters.
    bool doraListed, bobStopped;
  } cases[] = {
      {"a transient bounce", FakeSns::bounce("Transient", "dora@else.example", link("dora@else.example")), true, false},
      {"an undetermined bounce", FakeSns::bounce("Undetermined", "bob@mail.example.org", link("bob")), true, false},
      {"a bounce without the header", FakeSns::bounce("Permanent", "dora@else.example", ""), true, false},
      {"a header without a leave link",
       FakeSns::bounce("Permanent", "dora@else.example", "<mailto:leave@torvane.test>"), true, false},
      {"a link for someone else", FakeSns::bounce("Permanent", "dora@else.example", link("bob")), true, false},
      {"a join token for a leave link",
       FakeSns::bounce(
           "Permanent", "dora@else.example",
           "<https://torvane.test/api/leave/" + signedToken("join", {"ann", "notes", "dora@else.example"}) + ">"),
       true, false},
      {"an editor's link", FakeSns::bounce("Permanent", "carl@mail.example.org", link("carl")), true, false},
      {"a complaint", FakeSns::complaint("bob@mail.example.org", link("bob")), true, true},
      {"a permanent bounce", FakeSns::bounce("Permanent", "Dora@Else.Example", link("dora@else.example")), false, true},
  };
  for (const auto& c : cases) {
    std::string was = people();
    auto w = post(sns.notification(c.message).dump());
    EXPECT_EQ(w.code, 200) << c.what;
    std::string now = people();
    EXPECT_EQ(now.find("dora@else.example view") != std::string::npos, c.doraListed) << c.what << "\n" << now;
    EXPECT_EQ(stopped("bob"), c.bobStopped) << c.what;
    EXPECT_NE(now.find("bob view"), std::string::npos) << c.what;
    EXPECT_NE(now.find("carl edit"), std::string::npos) << c.what;
    if (c.doraListed) {
      EXPECT_EQ(now, was) << c.what;
    }
  }
  EXPECT_FALSE(stopped("carl"));
}

TEST_F(TurnedAway, AComplaintReadsTheHeaderByAnyCaseAndSkipsTheOthers) {
  json note = json::parse(FakeSns::complaint("dora@else.example", ""));
  // The first header of that name has no leave link and must not end the search; the second,
  // written in capitals, has it.
  note["mail"]["headers"].push_back({{"name", "list-unsubscribe"}, {"value", "<https://x.test/nothing>"}});
  note["mail"]["headers"].push_back({{"name", "LIST-UNSUBSCRIBE"}, {"value", link("dora@else.example")}});
  turnedAway(*sesNoteOf(note.dump()));
  EXPECT_EQ(people().find("dora@else.example"), std::string::npos);
}

TEST_F(TurnedAway, AMessageThatDoesNotParseIsDroppedQuietly) {
  FakeSns sns(cloud);
  std::string was = people();
  json broken = json::parse(FakeSns::bounce("Permanent", "dora@else.example", link("dora@else.example")));
  // A string where a list belongs. Well formed, this bounce would have taken dora's line out, as
  // in the last row of the table above.
  broken["bounce"]["bouncedRecipients"] = "dora@else.example";
  for (std::string message : {std::string("{not json"), broken.dump()}) {
    auto w = post(sns.notification(message).dump());
    // The record is signed properly, so it is answered with 200; an error would make the service
    // deliver the same message again.
    EXPECT_EQ(w.code, 200);
  }
  EXPECT_EQ(people(), was);
}

TEST(SesNotes, TheWholeShapeIsRead) {
  // Holds all the kinds at once, which shows that the parts are read whatever notificationType
  // says.
  auto n = sesNoteOf(R"({
    "notificationType": "Received",
    "mail": {"messageId": "m1", "timestamp": "2026-01-02T03:04:05.000Z", "source": "x@y.z",
             "headers": [{"name": "Subject", "value": "hi"}, {"name": "To", "value": "notes@torvane.test"}]},
    "receipt": {"recipients": ["notes@torvane.test", "b@torvane.test"],
                "spamVerdict": {"status": "PASS"}, "virusVerdict": {"status": "FAIL"},
                "dmarcVerdict": {"status": "GRAY"},
                "action": {"type": "S3", "bucketName": "mail-in", "objectKey": "abc"}},
    "content": "aGk=",
    "bounce": {"bounceType": "Permanent", "bouncedRecipients": [{"emailAddress": "p@q.r"}]},
    "complaint": {"complainedRecipients": [{"emailAddress": "s@t.u"}, {"emailAddress": "v@w.x"}]}
  })");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->notificationType, "Received");
  EXPECT_EQ(n->mail.messageId, "m1");
  EXPECT_EQ(n->mail.timestamp, "2026-01-02T03:04:05.000Z");
  ASSERT_EQ(n->mail.headers.size(), 2u);
  EXPECT_EQ(n->mail.headers[1].name, "To");
  EXPECT_EQ(n->mail.headers[1].value, "notes@torvane.test");
  EXPECT_EQ(n->receipt.recipients, (std::vector<std::string>{"notes@torvane.test", "b@torvane.test"}));
  // A verdict is kept as its bare status, and a recipient of a bounce or complaint as its bare
  // address.
  EXPECT_EQ(n->receipt.spamVerdict, "PASS");
  EXPECT_EQ(n->receipt.virusVerdict, "FAIL");
  EXPECT_EQ(n->receipt.dmarcVerdict, "GRAY");
  EXPECT_EQ(n->receipt.action.bucketName, "mail-in");
  EXPECT_EQ(n->receipt.action.objectKey, "abc");
  EXPECT_EQ(n->content, "aGk=");
  EXPECT_EQ(n->bounce.bounceType, "Permanent");
  EXPECT_EQ(n->bounce.bouncedRecipients, (std::vector<std::string>{"p@q.r"}));
  EXPECT_EQ(n->complaint.complainedRecipients, (std::vector<std::string>{"s@t.u", "v@w.x"}));

  // A null counts as left out, and missing parts are fine; in the list below, one value of the
  // wrong type makes the whole note unreadable instead of leaving that field empty.
  EXPECT_TRUE(sesNoteOf(R"({"notificationType":"Received","mail":null})"));
  for (std::string bad : {"[]", "{", R"({"notificationType":1})", R"({"mail":[]})", R"({"mail":{"headers":{}}})",
                          R"({"mail":{"headers":[{"name":1}]}})", R"({"receipt":{"recipients":[1]}})",
                          R"({"receipt":{"spamVerdict":"PASS"}})", R"({"receipt":{"action":{"objectKey":2}}})",
                          R"({"bounce":{"bouncedRecipients":[{"emailAddress":false}]}})", R"({"content":{}})"})
    EXPECT_FALSE(sesNoteOf(bad)) << bad;
}

}  // namespace
}  // namespace torvane
