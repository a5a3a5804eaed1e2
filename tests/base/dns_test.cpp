/*
 * Checks name lookup from both ends. Most tests start a FakeDns, load it with records or a fault,
 * hand its address to a FixedResolver, and compare both the outcome of lookupHost and the queries
 * the server noted. The last test needs no server: it compares a built query byte for byte and
 * feeds hand-made answers to the parser.
 */
#include "base/dns/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fakes/fake_dns.h"

namespace torvane {
namespace {

using std::chrono::milliseconds;
using testing::FakeDns;

TEST(FixedResolver, AsksTheGivenServerForBothKindsOfAddress) {
  FakeDns dns;
  dns.set("site.example", {"203.0.113.7", "2001:db8::7", "198.51.100.2"});
  FixedResolver resolver(dns.address());
  auto got = resolver.lookupHost("Site.Example", std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().text();
  // IPv4 addresses come before IPv6 ones, and each kind keeps the order in which it was set.
  EXPECT_EQ(*got, (std::vector<std::string>{"203.0.113.7", "198.51.100.2", "2001:db8::7"}));
  auto asked = dns.asked();
  // Sorted because the test does not fix which of the two queries arrives first.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"site.example A", "site.example AAAA"}));
}

TEST(FixedResolver, FollowsAliasesAndKnowsWhatIsNotThere) {
  FakeDns dns;
  dns.set("target.example", {"203.0.113.9"});
  dns.alias("www.site.example", "edge.example");
  dns.alias("edge.example", "target.example");
  FixedResolver resolver(dns.address());
  auto aliased = resolver.lookupHost("www.site.example", std::chrono::seconds(2));
  ASSERT_TRUE(aliased) << aliased.error().text();
  EXPECT_EQ(*aliased, std::vector<std::string>{"203.0.113.9"});
  // A name that does not exist is an answer: no addresses, no failure.
  auto none = resolver.lookupHost("nowhere.example", std::chrono::seconds(2));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(FixedResolver, ASilentOrFailingServerIsAFailureWithinTheLimit) {
  FakeDns dns;
  dns.set("site.example", {"203.0.113.7"});
  FixedResolver resolver(dns.address());
  dns.silence(true);
  auto start = std::chrono::steady_clock::now();
  auto silent = resolver.lookupHost("site.example", milliseconds(400));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(silent);
  EXPECT_GE(took, milliseconds(380));
  EXPECT_LT(took, milliseconds(1500));
  // Asked again halfway, for a lost packet.
  EXPECT_EQ(dns.asked().size(), 4u);

  dns.silence(false);
  dns.failing(true);
  EXPECT_FALSE(resolver.lookupHost("site.example", milliseconds(400)));
}

TEST(FixedResolver, NoServerThereIsAFailureAndBadAddressesAreRefused) {
  int port;
  {
    // The inner scope destroys this server before the lookup, so only its port number outlives it.
    FakeDns gone;
    port = gone.port();
  }
  FixedResolver nobody("127.0.0.1:" + std::to_string(port));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nobody.lookupHost("site.example", std::chrono::seconds(2)));
  // The lookup was given two seconds, so an end within 500 ms shows that it did not just wait out
  // its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  for (std::string bad : {"resolver.example", "1.1.1.1:0", "1.1.1.1:x", "[::1", ""}) {
    auto got = FixedResolver(bad).lookupHost("site.example", milliseconds(100));
    EXPECT_FALSE(got) << bad;
  }
  FakeDns dns;
  for (std::string name :
       {std::string(), std::string("a..b"), std::string(64, 'x') + ".example", std::string(250, 'x') + ".example"})
    EXPECT_FALSE(FixedResolver(dns.address()).lookupHost(name, milliseconds(300))) << name;
  // No bad name reached the server: each is refused before a query is sent.
  EXPECT_TRUE(dns.asked().empty());
}

TEST(DnsMessages, QueriesAndCompressedAnswersRead) {
  std::string q = dns::query(0x1234, "a.example.", dns::typeAAAA);
  // The length is given because the bytes contain zeros: 12 of header, 11 of name (1+1+1+7+1), 4
  // of type and class. The literal is split after \x07 because the escape would otherwise swallow
  // the "e" as a hex digit.
  EXPECT_EQ(q, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                           "\x01"
                           "a\x07"
                           "example\x00\x00\x1c\x00\x01",
                           12 + 11 + 4));
  // An answer whose names point back at the question, as resolvers write them.
  std::string answer = q;
  answer[2] = char(0x81);
  answer[3] = char(0x80);
  answer[7] = 2;
  // This record starts at offset 27. Its name points to 12, the question's name; its data starts
  // at 27 + 12 = 39 and is the label "b" with a pointer to 14, "example", hence b.example. The
  // next record's name points to 39 (0x27).
  answer += std::string(
      "\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x04\x01"
      "b\xc0\x0e",
      16);
  answer += std::string("\xc0\x27\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10", 12) +
            std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
  auto m = dns::parse(answer);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->response);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->question, "a.example");
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].type, dns::typeCNAME);
  EXPECT_EQ(m->answers[0].data, "b.example");
  EXPECT_EQ(m->answers[1].name, "b.example");
  EXPECT_EQ(m->answers[1].data, "2001:db8::7");

  // A pointer to itself, or forward, would loop; a message cut short is no message.
  std::string loop = q;
  loop[7] = 1;
  // The record starts at offset 27, which is 0x1b, so its name points at itself.
  loop += std::string("\xc0\x1b\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 16);
  EXPECT_FALSE(dns::parse(loop));
  EXPECT_FALSE(dns::parse(answer.substr(0, answer.size() - 3)));
  EXPECT_FALSE(dns::parse("\x12\x34"));
}

}  // namespace
}  // namespace torvane
