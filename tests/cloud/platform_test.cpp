// The platform hands each of its parts to the layer that uses it, and the service's is the real one.
#include <gtest/gtest.h>

#include "accounts/smtp.h"
#include "places/repos.h"
#include "support/platform.h"

namespace torvane {
namespace {

TEST(Platform, EachPartReachesItsLayer) {
  {
    testing::TestPlatform platform;
    std::vector<std::string> sent;
    platform.parts.mail = [&](const std::string& from, const std::string& to, const std::string& message) -> Err {
      sent.push_back(from + ">" + to + ":" + message);
      return std::nullopt;
    };
    platform.parts.local.cloudBase = "https://cloud.test";
    platform.use();
    EXPECT_FALSE(mailSender()("a@x.test", "b@x.test", "hi"));
    EXPECT_EQ(sent, std::vector<std::string>{"a@x.test>b@x.test:hi"});
    EXPECT_EQ(cloudBase(), "https://cloud.test");
  }
  // Gone, it leaves the service's: letters over SMTP and no local folders.
  using Send = Err (*)(const std::string&, const std::string&, const std::string&);
  auto* send = mailSender().target<Send>();
  ASSERT_TRUE(send);
  EXPECT_EQ(*send, &smtpSend);
  EXPECT_EQ(cloudBase(), "https://" + serviceDomain());
}

}  // namespace
}  // namespace torvane
