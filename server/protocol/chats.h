#pragma once
// The gate before a place's chats: it lists the chats the caller may see, keeps each reader to the part of a chat
// they hear, refuses an answer from someone who only overheard, and rewrites chat writes (author, branch, `to`,
// text) before the router stores them. A chat write kept on this machine may also wake the agent.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "places/place.h"
#include "places/records.h"

namespace torvane {

// Changes a decoded JSON object given with the raw bytes it came from; true when it changed it.
using Rewrite = std::function<bool(std::string_view raw, nlohmann::json& object)>;

// The body after the rewrite: a JSON object that the function changed comes out again compact, keys sorted, its
// numbers through a double; anything else stays the bytes as sent.
std::string rewriteJSON(std::string body, const Rewrite& change);
// Replaces the request's whole body by its rewrite. A read error keeps what was read. False when the body is past
// the most a chat file may hold: the body is then what was read of it, not rewritten.
bool rewriteBody(Request& r, const Rewrite& change);

// Sets the author (when who is not empty) and, for a message or draft that names none, the branch.
Rewrite authored(std::string who, bool notMeta, std::string branch);
// Adds the receivers the text names to `to`; a leading address of one of the names makes "*". A "*" stays only
// for a person's message with names to say it to everyone.
Rewrite forWhom(std::vector<std::string> names);
// A person's message also goes to every editor of the place.
Rewrite toEditors(std::string owner, std::string name);

// The answers for a reader who hears only part of a chat; true when it answered.
bool heardPart(ResponseWriter& w, Request& r, const std::string& chat, std::string file, Place& place,
               const std::vector<ChatMessage>& heard);

// The mount on ".chats" ("" rest) and ".chats/REST"; true when it answered. False hands the request back to the
// router, whose body may be a rewrite by then.
bool chatsMount(Place& place, ResponseWriter& w, Request& r, const std::string& rest);

// Decides, away from the request, whether a message written on this machine wakes the agent: the folder's root,
// the chat, the message's file name, its bytes, and whether it was written through this machine.
using WakeBy = std::function<void(const std::string& root, const std::string& chat, const std::string& file,
                                  const std::string& bytes, bool here)>;
// The agent's side installs its decision; without one the decision is only logged.
void setWakeBy(WakeBy decide);
// For a message write into a chat of a local folder: the rewrite for everyone, the body cut at 1 MiB, and the
// decision started on a task of its own.
void wakes(const std::string& root, Request& r, const std::string& rest);

}  // namespace torvane
