#include <gtest/gtest.h>

#include "base/app_files.h"
#include "machine/machine_files.h"

namespace torvane {
namespace {

// The app's own prompt: the agent's notes stop short of the voice, the voice agent gets all of it.
TEST(AgentPrompt, TheNotesEndBeforeTheVoiceAndTheVoiceHasBoth) {
  auto app = embeddedApp();
  std::string whole = voicePrompt(*app);
  size_t voice = whole.find("\n# the voice\n");
  ASSERT_NE(voice, std::string::npos);
  std::string voicePart = whole.substr(voice + 1);
  std::string notes = localPrompt("/opt/torvane", *app);
  EXPECT_EQ(notes, "Here `zull` is `\"/opt/torvane\" zull`.\n\n" + whole.substr(0, voice));
  EXPECT_EQ(notes.find("# the voice"), std::string::npos);
  EXPECT_EQ(notes.find("You have no hands"), std::string::npos);
  EXPECT_NE(voicePart.find("You have no hands"), std::string::npos);
  EXPECT_NE(whole.find("\n# zull\n"), std::string::npos);
  // It teaches the agent the rules it is held to: its words post themselves, and how a chat wakes it.
  for (const char* rule : {"never `zull say` into that chat", "## chats", "## what only a person decides",
                           "`zull put PATH`", "## addresses"}) {
    EXPECT_NE(notes.find(rule), std::string::npos) << rule;
  }
  EXPECT_EQ(voicePart.find("## "), std::string::npos);  // the voice has no sections of its own
}

}  // namespace
}  // namespace torvane
