/*
 * Keeps what the voice says and runs within bounds. One part rewrites a message so that it is
 * addressed to claude, another refuses chats that others hear, and the last decides which command
 * lines are allowed at all.
 */
#include "machine/zull_voice.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/text/names.h"
#include "base/text/strings.h"
#include "live/chat_lists.h"
#include "machine/zull_words.h"
#include "places/records.h"

namespace torvane {
namespace {

bool wordChar(unsigned char c) { return std::isalnum(c) || c == '_'; }

}  // namespace

std::string toClaude(const std::string& text) {
  static const std::string joiner = "\u2060";
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    // An "@" inside a word, as in "ann@home", or after "&" is left alone. For "@bob" an invisible
    // joiner goes between "@" and "bob", so it reads the same but no longer forms a mention;
    // "@claude" stays whole.
    if (text[i] != '@' || (i > 0 && (wordChar(text[i - 1]) || text[i - 1] == '&'))) continue;
    size_t end = i + 1;
    while (end < text.size() && (wordChar(text[end]) || text[end] == '-')) end++;
    if (end == i + 1 || lowerASCII(text.substr(i + 1, end - i - 1)) == "claude") continue;
    out += joiner;
  }
  std::string toAgent = "@claude " + out;
  // The finished text is parsed again as a check. If its opening is not read as addressing claude
  // alone, a dash separates the address from the words.
  Addressed a = addressed(toAgent, true, {"everyone"});
  if (a.names == std::vector<std::string>{"claude"}) return toAgent;
  return "@claude \u2014 " + out;
}

Err onlyClaudeHears(const std::string& base, const std::string& prefix, const std::string& chat) {
  nlohmann::json mine, chats;
  if (Err err = lookAt(base, "@/", mine)) return err;
  if (Err err = lookAt(base, prefix + ".chats", chats)) return err;
  std::string user;
  if (mine.is_object() && mine.contains("me") && mine["me"].is_object())
    user = mine["me"].value("username", std::string());
  if (chats.is_object() && chats.contains("rows") && chats["rows"].is_array()) {
    for (const auto& row : chats["rows"]) {
      ChatMeta c;
      if (!decodeChatMeta(row, c) || c.id != chat) continue;
      // A chat passes only if it isn't open to everyone, has no mailbox and each member is the
      // user, whatever the case. An empty member list passes too.
      bool theirs = !c.everyone && c.mailbox.empty();
      for (const auto& m : c.members) theirs = theirs && lowerText(m) == lowerText(user);
      if (theirs) return std::nullopt;
      return Error(
          "not said: others hear that chat. `zull write CHAT \"\u2026\"` puts the words in its field, and on their "
          "yes `zull lift` says them");
    }
  }
  return Error("no such chat: `zull say` alone begins one");
}

Err voiceMay(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "&&" || a == "||" || a == "|" || a == ";" || a == ">")
      return Error(Refusal{400, "one zull line at a time, with nothing around it"});
  if (args.empty()) return std::nullopt;
  // Upper-cased as the command line does it, so "go" and "GO" get the same verdict. A lone word
  // must look like a path: "notes.txt" may be read, while "notes" is refused.
  std::string verb = args[0];
  for (char& c : verb) c = char(std::toupper((unsigned char)c));
  if (verb == "GO" || verb == "SAY" || verb == "FIND" || verb == "WRITE") {
    if (args.size() >= 2) return std::nullopt;
  } else if (verb == "LIFT") {
    if (args.size() == 1) return std::nullopt;
  } else if (args.size() == 1 && args[0].find_first_of("/.@") != std::string::npos) {
    return std::nullopt;
  }
  return Error(Refusal{403,
                       "nothing was done: the voice goes, reads and says, and has no hands. a change is claude's: go "
                       "to where the thing is, then `zull say` alone says to claude what they asked"});
}

}  // namespace torvane
