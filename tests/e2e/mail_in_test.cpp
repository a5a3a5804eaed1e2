// POST /api/mail on the real program: records of the notification service signed by a stand-in publisher, whose
// certificate and subscription page the stand-in cloud serves at the service's host, mapped to loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "e2e/served.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_sns.h"
#include "places/lines.h"

namespace torvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeCloud;
using testing::FakeSns;
using testing::fetch;
using testing::slurp;

class MailOverHTTP : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    place("ann", "notes");
    share("ann", "notes", "bob view");
    share("ann", "notes", "dora@else.example view");
    extraEnv = cloud.env();
    extraEnv["TORVANE_MAIL_TOPIC"] = FakeSns::kTopic;
    extraEnv["TORVANE_SERVICE_DOMAIN"] = "torvane.test";
  }
  // The type header is copied from the record's own Type field, so the two agree; a record without
  // that field sends an empty header value.
  Answer post(const json& record) {
    return fetch(port, "POST", "/api/mail",
                 "Content-Type: text/plain; charset=UTF-8\r\nx-amz-sns-message-type: " +
                     record.value("Type", std::string()) + "\r\n",
                 record.dump());
  }
  // who is the name as shared: "bob" for a user, the full address for dora.
  std::string link(const std::string& who) {
    return "<https://torvane.test/api/leave/" + signedToken("leave", {"ann", "notes", who}) + ">";
  }
  std::string people() { return slurp(lineFile(PlaceLoc{"ann", "notes"}, ".people")); }

  FakeCloud cloud;
};

TEST_F(MailOverHTTP, AForgedNotificationIsRefusedAndChangesNothing) {
  start();
  FakeSns sns(cloud);
  std::string was = people();
  json forged = sns.notification(FakeSns::bounce("Permanent", "bob@mail.example.org", link("bob")));
  // Message is JSON kept as a string inside the record, so it is parsed, altered and dumped back.
  // The signature still covers the old text.
  json changed = json::parse(forged["Message"].get<std::string>());
  changed["bounce"]["bouncedRecipients"][0]["emailAddress"] = "dora@else.example";
  changed["mail"]["headers"].back()["value"] = link("dora@else.example");
  forged["Message"] = changed.dump();
  Answer a = post(forged);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "bad signature\n");
  json foreign = sns.notification(FakeSns::complaint("bob@mail.example.org", link("bob")));
  // Signed again after the change, so the signature fits and the topic alone is wrong. The answer
  // is the same as for a forgery.
  foreign["TopicArn"] = "arn:aws:sns:us-east-1:123456789012:another";
  sns.sign(foreign);
  a = post(foreign);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "bad signature\n");
  json plain = sns.notification(FakeSns::complaint("bob@mail.example.org", link("bob")), "2");
  plain["SigningCertURL"] = "http://sns.us-east-1.amazonaws.com/SimpleNotificationService-plain.pem";
  EXPECT_EQ(post(plain).status, 400);
  EXPECT_EQ(people(), was);
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
  EXPECT_EQ(cloud.count("sns", "GET"), 1u);  // the one certificate of the forged record
}

TEST_F(MailOverHTTP, ASignedBounceOrComplaintStopsLettersToTheAddress) {
  start();
  FakeSns sns(cloud);
  Answer a = post(sns.notification(FakeSns::bounce("Permanent", "dora@else.example", link("dora@else.example")), "1"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  // Dora was shared by address, and her whole line goes, while bob's stays.
  EXPECT_EQ(people().find("dora@else.example"), std::string::npos) << people();
  EXPECT_NE(people().find("bob view"), std::string::npos);

  a = post(sns.notification(FakeSns::complaint("bob@mail.example.org", link("bob")), "2", "Amazon SES Email Event"));
  EXPECT_EQ(a.status, 200) << a.body;
  // Parsing without exceptions turns a missing or broken file into a discarded value, which the
  // next check reports along with the text.
  json stopped = json::parse(slurp(stoppedFile("ann", "notes")), nullptr, false);
  ASSERT_TRUE(stopped.is_object()) << slurp(stoppedFile("ann", "notes"));
  // The key is the name from the link, "bob", not the address that complained.
  EXPECT_TRUE(stopped.contains("bob")) << stopped.dump();
  EXPECT_EQ(stopped.size(), 1u);
  // Fetched once, for both.
  EXPECT_EQ(cloud.count("sns", "GET"), 1u);
}

TEST_F(MailOverHTTP, ASubscriptionConfirmationIsFetchedFromTheService) {
  start();
  FakeSns sns(cloud);
  Answer a = post(sns.confirmation());
  EXPECT_EQ(a.status, 200) << a.body;
  auto confirmed = cloud.confirmations();
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_NE(confirmed[0].find("Action=ConfirmSubscription"), std::string::npos);
  // A confirmation address on another host is still answered with 200, but the count stays at one
  // because nothing was fetched.
  a = post(sns.confirmation("https://evil.test/?Action=ConfirmSubscription&Token=t"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(cloud.confirmations().size(), 1u);
}

}  // namespace
}  // namespace torvane
