#pragma once
// The agent runner: the agent command line run in a place's folder for one chat, spoken to in stream JSON, its tool
// calls shown as its seat's line and each block of its words posted into the chat.
#include <functional>
#include <string>
#include <vector>

#include "base/proc/child.h"
#include "base/task/task.h"

namespace torvane {

// One run for the chat, with everything it needs first: the command line found (or brought) and signed in, the
// chat's session resumed, and a word in the chat when the agent said nothing.
void runAgent(const std::string& folder, const std::string& chat, const std::string& prompt);

// The command line's path, brought and signed in first when it must be; "" when there is none.
std::string bringAgent(const std::string& folder, const std::string& chat);
// The install and sign-in step, within the limit; the path found, "" when there is still none.
std::string bringClaude(const Context& limit, const std::string& folder);
// "auth status" answers that it is signed in, within 10 seconds.
bool claudeSignedIn(const std::string& path, const std::string& folder);

// The child of the command line at the path with the arguments, in the folder, stopped when the limit ends. Its
// environment is ours without the marks of a running agent, with a PATH that finds the command line and git first.
ChildSpec agentCommand(const Context& limit, const std::string& path, const std::string& folder,
                       const std::vector<std::string>& args);

struct AgentRun {
  bool said = false;     // some words of the agent reached the chat
  bool started = false;  // the agent began a session
};
// One run of the agent for the chat: the prompt in, its records read until its output ends.
AgentRun claudeRun(const std::string& path, const std::string& folder, const std::string& chat,
                   const std::string& prompt, const std::string& session);

// Hands a text to the chat's running session; false when none takes it.
bool tellLiveAgent(const std::string& chat, const std::string& text);

// The file that keeps the chat's agent session id: 24 hex digits in the cache's "sessions" folder.
std::string claudeSessionFile(const std::string& folder, const std::string& chat);

// Posts the agent's words into the chat, piece by piece when they are too long for one message, each through the
// program's own command line; false when a piece did not reach the chat.
bool agentSays(const std::string& folder, const std::string& chat, const std::string& text);
// The pieces agentSays posts: the text trimmed, cut at line ends into pieces of at most `most` bytes (a line
// longer than that is cut where it must be, never inside a character).
std::vector<std::string> sayPieces(const std::string& text, size_t most);
// Most bytes of one said piece: each goes in one argument, and its message, even escaped, stays a chat write that
// the machine passes on whole.
constexpr size_t kSayMost = 100000;

// "claude" when this process was started by the agent, else "".
std::string agentRunning();

// The program that says the agent's words (this program, which as `zull say` writes the message); tests give a
// recorder of their own. "" restores this program.
void setSayProgram(const std::string& path);

// What the window lends the sign-in: the names of its open sites, and closing those not among the names given.
struct AgentSites {
  std::function<std::vector<std::string>()> names;
  std::function<void(const std::vector<std::string>& earlier)> closeSince;
};
void setAgentSites(AgentSites sites);

}  // namespace torvane
