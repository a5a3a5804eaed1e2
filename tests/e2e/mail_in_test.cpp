// POST /api/mail on the real program: records of the notification service signed by a stand-in publisher, whose
// certificate and subscription page the stand-in cloud serves at the service's host, mapped to loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "base/text/base64.h"
#include "base/text/hashes.h"
#include "e2e/served.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_sns.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/lines.h"
#include "places/repos.h"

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
  Answer post(const json& record) {
    return fetch(port, "POST", "/api/mail",
                 "Content-Type: text/plain; charset=UTF-8\r\nx-amz-sns-message-type: " +
                     record.value("Type", std::string()) + "\r\n",
                 record.dump());
  }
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
  json changed = json::parse(forged["Message"].get<std::string>());
  changed["bounce"]["bouncedRecipients"][0]["emailAddress"] = "dora@else.example";
  changed["mail"]["headers"].back()["value"] = link("dora@else.example");
  forged["Message"] = changed.dump();
  Answer a = post(forged);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "bad signature\n");
  json foreign = sns.notification(FakeSns::complaint("bob@mail.example.org", link("bob")));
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
  EXPECT_EQ(people().find("dora@else.example"), std::string::npos) << people();
  EXPECT_NE(people().find("bob view"), std::string::npos);

  a = post(sns.notification(FakeSns::complaint("bob@mail.example.org", link("bob")), "2", "Amazon SES Email Event"));
  EXPECT_EQ(a.status, 200) << a.body;
  json stopped = json::parse(slurp(stoppedFile("ann", "notes")), nullptr, false);
  ASSERT_TRUE(stopped.is_object()) << slurp(stoppedFile("ann", "notes"));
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
  a = post(sns.confirmation("https://evil.test/?Action=ConfirmSubscription&Token=t"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(cloud.confirmations().size(), 1u);
}

// A received letter, its raw text inline, lands once as a chat of the place its mailbox names; the same delivery
// again lands nothing new, and a forged one lands nothing at all.
TEST_F(MailOverHTTP, ASignedLetterLandsInANewChatOfThePlaceItsMailboxNames) {
  start();
  FakeSns sns(cloud);
  std::string letter =
      "From: Zed Outsider <Zed@Outside.Example>\r\n"
      "To: notes.ann+spring@torvane.test\r\n"
      "Subject: =?UTF-8?Q?plans_for_spr=C3=AFng?=\r\n"
      "Message-ID: <spring-1@outside.example>\r\n"
      "Date: Fri, 02 Jan 2026 03:04:05 +0000\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Shall we plant the beans in March?\r\n"
      "\r\n"
      "On Thu, Jan 1, 2026 Ann wrote:\r\n"
      "> the garden\r\n";
  json received{{"notificationType", "Received"},
                {"mail",
                 {{"timestamp", "2026-01-02T03:04:06.000Z"},
                  {"messageId", "o3v9lqkd0spring0001"},
                  {"headers", {{{"name", "Message-ID"}, {"value", "<spring-1@outside.example>"}}}}}},
                {"receipt",
                 {{"recipients", {"notes.ann+spring@torvane.test"}},
                  {"spamVerdict", {{"status", "PASS"}}},
                  {"virusVerdict", {{"status", "PASS"}}},
                  {"dmarcVerdict", {{"status", "PASS"}}},
                  {"action", {{"type", "SNS"}, {"encoding", "BASE64"}}}}},
                {"content", base64Encode(letter)}};

  json forged = sns.notification(received.dump());
  forged["Message"] = forged["Message"].get<std::string>() + " ";
  EXPECT_EQ(post(forged).status, 400);
  std::string chats = chatsDir("ann", "notes");
  EXPECT_TRUE(listChats(chats).empty());

  Answer a = post(sns.notification(received.dump()));
  EXPECT_EQ(a.status, 200) << a.body;
  auto list = listChats(chats);
  ASSERT_EQ(list.size(), 1u) << chats;
  auto meta = readChatMeta(chats, list[0].id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "plans for spr\u00efng");
  EXPECT_EQ(meta->mailbox, "notes.ann@torvane.test");
  auto messages = readChatMessages(chats, list[0].id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].author, "zed@outside.example");
  EXPECT_EQ(messages[0].text, "Shall we plant the beans in March?");
  EXPECT_EQ(messages[0].letter, "<spring-1@outside.example>");
  EXPECT_EQ(messages[0].id, shortHash("<spring-1@outside.example>", 16));

  EXPECT_EQ(post(sns.notification(received.dump())).status, 200);
  EXPECT_EQ(listChats(chats).size(), 1u);
  EXPECT_EQ(readChatMessages(chats, list[0].id).size(), 1u);
}

}  // namespace
}  // namespace torvane
