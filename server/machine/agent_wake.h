#pragma once
// Waking the agent from a chat: which new messages wake it, the prompt made of them, and one run at a time per
// chat, later prompts joined for the next.
#include <functional>
#include <string>
#include <vector>

#include "places/records.h"

namespace torvane {

// Considers one new message file of a chat kept in the folder. local: written through this machine; otherwise
// heard from the service, where only this machine's own person's messages count.
void wakeBy(const std::string& folder, const std::string& chat, const std::string& file, const std::string& json,
            bool local);
// The agents the message wakes, given the chat's messages.
std::vector<std::string> whoIsWoken(const std::vector<ChatMessage>& messages, const ChatMessage& message);
// What the prompt adds for a message said with two or more points.
std::string saidWith(const ChatMessage& message);
// The chat's messages as the service lists them, oldest first.
std::vector<ChatMessage> chatSaid(const std::string& folder, const std::string& chat);
// Runs the agent for the chat with the prompt, or, while it runs there, keeps the prompt for its next run.
void wakeAgent(const std::string& folder, const std::string& chat, const std::string& prompt);

// What waking asks of the rest of the machine: the signed-in person's name, the chat's messages at the service,
// and the run itself. Unset parts are the machine's own.
struct WakeWays {
  std::function<std::string()> person;
  std::function<std::vector<ChatMessage>(const std::string& folder, const std::string& chat)> said;
  std::function<void(const std::string& folder, const std::string& chat, const std::string& prompt)> run;
};
void setWakeWays(WakeWays ways);

// Gives the place protocol the wake decision and the seats their machine; the window process calls it as it wakes.
void startAgents();

}  // namespace torvane
