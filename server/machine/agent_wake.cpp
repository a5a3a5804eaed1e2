/*
 * Decides whether a new chat message should start an agent run, and runs the agent one prompt at a
 * time per chat. wakeBy drops blank, foreign, old and repeated messages, offers a person's message
 * to a live agent, and otherwise asks whoIsWoken before handing a prompt to wakeAgent. wakeMu
 * guards the seen files and the waiting prompts, while waysMu guards the replaceable callbacks.
 * Neither lock is held during a run or a request to the service. startAgents connects all this to
 * the seats and the place protocol.
 */
#include "machine/agent_wake.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "live/chat_files.h"
#include "live/seats.h"
#include "machine/agent_runner.h"
#include "machine/agent_seat.h"
#include "machine/service_client.h"
#include "protocol/chats.h"

namespace torvane {
namespace {

constexpr int64_t kHourMs = 60 * 60 * 1000;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex wakeMu;  // over both tables
// The chat id, a NUL and the message file -> when it was considered (ms).
std::map<std::string, int64_t>& wakeSeen() {
  // Never destroyed, so a task still running while the process exits can use it; pending and ways
  // do the same.
  static auto* m = new std::map<std::string, int64_t>();
  return *m;
}
// chat id -> the prompts waiting for its next run; an entry exists exactly while the chat has a runner task.
std::map<std::string, std::string>& pending() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

std::mutex waysMu;
WakeWays& ways() {
  static auto* w = new WakeWays();
  return *w;
}
// Returns a copy, so the callbacks are called without waysMu held.
WakeWays currentWays() {
  std::lock_guard lock(waysMu);
  return ways();
}

// Not signed in, no answer, broken JSON and a username that isn't text all give "", which wakeBy
// takes as nobody and so ignores the message.
std::string machinePerson() {
  std::string token = signedIn();
  if (token.empty()) return "";
  auto me = meOf(token);
  if (!me) return "";
  try {
    auto j = nlohmann::json::parse(*me);
    auto it = j.find("username");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

// The service's listing of the chat folder: its rows with their texts.
std::vector<ChatMessage> serviceSaid(const std::string& folder, const std::string& chat) {
  Headers h;
  h.set("Accept", "application/json");
  CloudAnswer a = cloudDo(folder, "GET", escapePathSegment(".chats") + "/" + escapePathSegment(chat) + "/", "", h);
  std::vector<ChatMessage> out;
  if (a.status != 200) return out;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(a.body);
  } catch (const std::exception&) {
    return out;
  }
  auto rows = j.find("rows");
  if (!j.is_object() || rows == j.end() || !rows->is_array()) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto dir = row.find("dir");
    if (dir != row.end() && dir->is_boolean() && dir->get<bool>()) continue;
    auto name = row.find("name");
    auto text = row.find("text");
    if (name == row.end() || !name->is_string() || !isMessageName(name->get<std::string>())) continue;
    if (text == row.end() || !text->is_string()) continue;
    if (auto m = parseChatMessage(text->get<std::string>())) out.push_back(std::move(*m));
  }
  // Stable, so messages with the same time keep the order of the listing.
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.ts < b.ts; });
  return out;
}

}  // namespace

void setWakeWays(WakeWays w) {
  std::lock_guard lock(waysMu);
  ways() = std::move(w);
}

std::string saidWith(const ChatMessage& message) {
  std::vector<std::string> ats;
  if (!message.point.at.empty()) ats.push_back(message.point.at);
  for (const auto& p : message.more)
    if (!p.at.empty()) ats.push_back(p.at);
  // One point adds nothing; "a.txt" and "b.txt" add "said with a.txt, b.txt" after a blank line.
  // Points with an empty at don't count.
  if (ats.size() < 2) return "";
  std::string out = "\n\nsaid with ";
  for (size_t i = 0; i < ats.size(); ++i) out += (i ? ", " : "") + ats[i];
  return out;
}

// Names decide first: a message naming claude wakes it unless claude wrote it, and one naming only
// others wakes nobody. An agent's message without names wakes nobody either. A person's message
// without names wakes claude only when the message just before it in the chat is claude's, so
// messages must come oldest first.
std::vector<std::string> whoIsWoken(const std::vector<ChatMessage>& messages, const ChatMessage& message) {
  bool own = message.agent == "claude";
  std::vector<std::string> names = namesIn(message);
  std::vector<std::string> woken;
  for (const auto& n : names)
    if (n == "claude" && !own && woken.empty()) woken.push_back("claude");
  if (!names.empty() || !message.agent.empty()) return woken;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The list may already hold the new message, which must not count as its own predecessor.
    if (it->id == message.id) continue;
    if (it->agent == "claude") return {"claude"};
    return {};
  }
  return {};
}

std::vector<ChatMessage> chatSaid(const std::string& folder, const std::string& chat) {
  WakeWays w = currentWays();
  return w.said ? w.said(folder, chat) : serviceSaid(folder, chat);
}

void wakeAgent(const std::string& folder, const std::string& chat, const std::string& prompt) {
  {
    std::lock_guard lock(wakeMu);
    auto it = pending().find(chat);
    if (it != pending().end()) {
      // Trimming removes the blank lines that joining to an empty entry leaves in front.
      it->second = trimSpace(it->second + "\n\n" + prompt);
      return;
    }
    // The empty entry marks the chat as running. It is made under the same lock as the check, so
    // two callers can't both start a runner.
    pending()[chat] = "";
  }
  WakeWays w = currentWays();
  auto run = w.run ? w.run : runAgent;
  // The runner keeps the folder and run function it started with, for the prompts that join later
  // too.
  go([folder, chat, prompt, run] {
    std::string next = prompt;
    for (;;) {
      run(folder, chat, next);
      std::lock_guard lock(wakeMu);
      auto it = pending().find(chat);
      // Taking the next prompt and erasing the entry share one lock: a prompt arriving now either
      // joins before this look or finds no entry and starts a new runner. The lock ends with the
      // loop round, before the next run.
      next = it == pending().end() ? "" : it->second;
      if (next.empty()) {
        pending().erase(chat);
        return;
      }
      it->second.clear();
    }
  });
}

void wakeBy(const std::string& folder, const std::string& chat, const std::string& file, const std::string& json,
            bool local) {
  auto message = parseChatMessage(json);
  if (!message || trimSpace(message->text).empty()) return;
  if (!local) {
    WakeWays w = currentWays();
    std::string person = w.person ? w.person() : machinePerson();
    if (person.empty() || !equalFold(person, message->author)) return;
  }
  std::string digits = cutFirst(file, '-').first;
  // The name's leading digits are read as milliseconds, and a message over an hour old wakes
  // nobody. Fewer than 19 digits always fit stoll; names with other beginnings skip the age check.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit) && digits.size() < 19) {
    if (std::stoll(digits) < nowMs() - kHourMs) return;
  }
  {
    std::lock_guard lock(wakeMu);
    int64_t now = nowMs();
    auto& seen = wakeSeen();
    std::string key = chat + '\0' + file;
    bool already = seen.count(key) > 0;
    // Marked before anything is sent, so the same file arriving again meanwhile stops here. Each
    // repeat renews the time, and entries untouched for an hour are swept out below.
    seen[key] = now;
    for (auto it = seen.begin(); it != seen.end();) {
      if (it->second < now - kHourMs) it = seen.erase(it);
      else ++it;
    }
    if (already) return;
  }
  bool taken = false;
  // Only a person's message is offered to a live agent; when it is taken, no new run starts.
  if (message->agent.empty()) taken = tellLiveAgent(chat, message->text + saidWith(*message));
  std::vector<std::string> woken = whoIsWoken(chatSaid(folder, chat), *message);
  if (woken.empty() || taken) return;
  wakeAgent(folder, chat, chat + " " + message->text + saidWith(*message) + "\n\n`zull` says where you are.");
}

void startAgents() {
  setSeatPlaces(machineSeats());
  setWakeBy([](const std::string& root, const std::string& chat, const std::string& file, const std::string& bytes,
               bool here) { wakeBy(root, chat, file, bytes, here); });
}

}  // namespace torvane
