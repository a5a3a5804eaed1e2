// The hand through `torvane window`: with no app page to take it, a line is refused; with the page's stream open,
// the ask arrives on it and the page's answer goes back to the caller, the window's picture saved as a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/base64.h"
#include "e2e/window_fixture.h"
#include "support/files.h"
#include "support/git.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

class WindowHand : public testing::WindowServed {
 protected:
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(serveSiteAndMachine("1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d"));
    looks = dir.path() + "/tmp";
    std::filesystem::create_directories(looks);
    extraWindowEnv["TMPDIR"] = looks;
    ASSERT_NO_FATAL_FAILURE(startWindow());
  }
  std::string looks;
};

TEST_F(WindowHand, ALineReachesTheAppPageAndItsAnswerComesBack) {
  testing::Answer none = asThePage("POST", "/hand", "", "look");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no zull window is open to take a hand\n");
  EXPECT_EQ(asThePage("GET", "/hand/site").status, 204) << "no site is in front";

  testing::SseClient page(windowPort, "/hand?w=x", "Sec-Fetch-Site: same-origin\r\n");
  ASSERT_EQ(page.status(), 200) << page.headers();
  ASSERT_EQ(page.next(), ": here");
  EXPECT_EQ(asThePage("POST", "/hand/front", "", "x").status, 204);
  // The command line's call: no page headers at all.
  auto caller =
      std::async(std::launch::async, [&] { return testing::fetch(windowPort, "POST", "/hand", "", "look\n"); });
  auto ask = nlohmann::json::parse(page.next(20000), nullptr, false);
  ASSERT_TRUE(ask.is_object());
  EXPECT_EQ(ask.value("line", ""), "look");
  std::string id = ask.value("id", "");
  ASSERT_EQ(id.size(), 36u) << id;

  nlohmann::json answer = {{"text", "what can be pressed, by its number in the picture:\n1 button \"send\"\n"},
                           {"image", "data:image/jpeg;base64," + base64Encode("\xff\xd8\xff the window")}};
  EXPECT_EQ(asThePage("POST", "/hand/" + id, "", answer.dump()).status, 204);
  testing::Answer said = caller.get();
  ASSERT_EQ(said.status, 200) << said.body;
  std::string lead = "the window as it looks: " + looks + "/zull-looks/";
  ASSERT_EQ(said.body.rfind(lead, 0), 0u) << said.body;
  size_t nl = said.body.find('\n');
  std::string picture = said.body.substr(24, nl - 24);
  EXPECT_EQ(picture.substr(picture.size() - 13), "-" + id.substr(0, 8) + ".jpg");
  EXPECT_EQ(testing::slurp(picture), "\xff\xd8\xff the window");
  EXPECT_EQ(testing::modeOf(picture), 0600u);
  EXPECT_EQ(said.body.substr(nl + 1), "what can be pressed, by its number in the picture:\n1 button \"send\"\n");
}

}  // namespace
}  // namespace torvane
