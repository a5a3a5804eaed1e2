#pragma once
// A repositories root of its own, the start-up tables, and a mail sender that keeps
// every letter instead of sending it.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "accounts/letters.h"
#include "accounts/signin.h"
#include "accounts/tokens.h"
#include "fakes/scoped_env.h"
#include "places/indexes.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tables.h"

namespace torvane::testing {

struct Sent {
  std::string from, to, message;
};

class MailedAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TORVANE_REPOS_DIR", dir.path() + "/repos");
    env.unset("TORVANE_SRC");
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    ASSERT_TRUE(startTables(dir.path() + "/repos"));
    setFileKey(std::string(32, 'k'));
    {
      std::lock_guard<std::mutex> lock(pendingCodes().mu);
      pendingCodes().byEmail.clear();
    }
    signinLimits().letters.clear();
    signinLimits().asks.clear();
    platform.parts.mail = [this](const std::string& from, const std::string& to, const std::string& message) -> Err {
      if (failMail) return Error("the mail server said no");
      sent.push_back({from, to, message});
      return std::nullopt;
    };
    platform.use();
  }
  void TearDown() override {
    // The indexes outlive the test's root.
    for (const auto& s : sent) emailIndex().erase(s.to);
    tokenIndex().clear();
  }

  TestPlatform platform;
  TempDir dir;
  ScopedEnv env;
  std::vector<Sent> sent;
  bool failMail = false;
};

}  // namespace torvane::testing
