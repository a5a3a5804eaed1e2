#pragma once
// Who reads a place's chats by mail: its people's addresses, its e-mail viewers, and addresses off the service.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "places/records.h"

namespace torvane {

// The ".people" lines of the place that are an e-mail address listed with exactly "view", neither the address of
// one of its people nor on the service's mail domain; lower-cased, in byte order.
std::vector<std::string> viewersByMail(const std::string& owner, const std::string& name);
// The lower-cased e-mail addresses of the accounts among the place's people.
std::set<std::string> memberEmails(const std::string& owner, const std::string& name);
// The address is not empty and, lower-cased, not at the service domain.
bool mailedElsewhere(const std::string& address);

// A person's words: the role "user" and no agent.
bool byPerson(const ChatMessage& m);

// A person a chat letter goes to.
struct Reader {
  std::string who;  // an account name, or an e-mail address
  std::vector<ChatMessage> hears;
  bool member = false;  // listed at the place, by name or by e-mail line
  bool leaves = false;  // the letter carries a link that stops these letters
  int64_t was = 0;      // the told mark before this letter
  int64_t upTo = 0;     // the told mark this letter sets
  // What counts for the reader: every message for an outsider, a person's words for a member.
  bool counts(const ChatMessage& m) const;
};

// The readers of a chat by mail: its people off the service's mail domain who are not watching the place and did
// not stop its letters, its e-mail viewers, and, when the place has a mailbox, the chat's outsiders. A person who
// is also an outsider of the chat gets only the outsider's letter.
std::vector<Reader> readersOf(const std::string& owner, const std::string& name,
                              const std::vector<ChatMessage>& messages);

}  // namespace torvane
