/*
 * Turns a notice into a new one-message chat on disk: invite words the subject and text, then tell
 * picks the space, builds the message and gives say a callback that writes each path through a
 * store living only as long as the call.
 */
#include "accounts/telling.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "live/chat_files.h"
#include "live/chat_store.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/repos.h"

namespace torvane {

std::pair<std::string, int64_t> tell(const std::string& person, const std::string& author, const std::string& subject,
                                     const std::string& text, const std::vector<std::string>& further) {
  ChatMessage m;
  m.id = newID();
  m.author = author;
  m.role = "user";
  m.text = text;
  m.ts = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count();
  m.to = {person};
  m.to.insert(m.to.end(), further.begin(), further.end());
  // Someone without an account has no space of their own: the chat waits in the author's, addressed to them.
  std::string space = isEmail(person) ? author : person;
  std::string chat = newID();
  ChatStore store(DiskStore(placeDir(space, ""), "@" + space, space));
  say(
      [&](const std::string& path, std::string_view bytes) {
        StringBody body{std::string(bytes)};
        return store.put(path, body);
      },
      chat, nlohmann::json{{"author", author}, {"name", subject}}, m);
  return {chat, m.ts};
}

void invite(const std::string& person, const std::string& owner, const std::string& name, const std::string& inviter) {
  // An empty name falls back to the owner. Owner "ann" with name "garden" gives "garden on
  // torvane", with no name "ann on torvane", and with both empty just "torvane".
  std::string place = name.empty() ? owner : name;
  std::string phrase = place.empty() ? "torvane" : place + " on torvane";
  bool outsider = isEmail(person);
  std::string subject = knownAs(inviter) + " " + (outsider ? "invited you to" : "added you to") + " " + phrase;
  std::string text = subject + ".\n\nhttps://" + apexAt({owner, name});
  // Only someone addressed by e-mail needs this line, since the chat waits in the inviter's space
  // until they sign in.
  if (outsider) text += "\n\nsign in with this email address.";
  tell(person, inviter, subject, text);
}

}  // namespace torvane
