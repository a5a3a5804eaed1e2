/*
 * Works out who gets a chat by mail and which messages each of them hears. Account holders come
 * first, then viewers listed by address, then outsiders found in the messages themselves.
 * Outsiders are known last, so members who share an address with one are taken out at the end,
 * which keeps one person from getting two letters.
 */
#include "accounts/readers.h"

#include <algorithm>

#include "accounts/kept.h"
#include "accounts/landing.h"
#include "accounts/mailboxes.h"
#include "base/text/strings.h"
#include "live/chat_lists.h"
#include "live/events.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {

std::vector<std::string> viewersByMail(const std::string& owner, const std::string& name) {
  std::vector<std::string> out;
  std::set<std::string> people;
  bool peopleRead = false;
  auto lines = listedKept(PlaceLoc{owner, name});
  for (const auto& [key, rest] : *lines) {
    std::string address = lowerASCII(trimSpace(key));
    if (!isEmail(address) || rest != "view" || !mailedElsewhere(address)) continue;
    // The members' addresses are looked up once, and only when a line has passed the cheaper
    // checks.
    if (!peopleRead) {
      people = memberEmails(owner, name);
      peopleRead = true;
    }
    if (!people.count(address)) out.push_back(address);
  }
  // Keys are trimmed and lower-cased above, so two lines can yield the same address; unique needs
  // equal ones side by side.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::set<std::string> memberEmails(const std::string& owner, const std::string& name) {
  std::set<std::string> out;
  for (const auto& [person, role] : peopleOf(owner, name)) {
    std::string mail = lowerASCII(trimSpace(emailOf(person)));
    if (!mail.empty()) out.insert(mail);
  }
  return out;
}

bool mailedElsewhere(const std::string& address) {
  if (address.empty()) return false;
  std::string tail = "@" + lowerASCII(serviceDomain());
  std::string a = lowerASCII(address);
  // The tail starts with "@", so an address on a subdomain of the service domain still counts as
  // elsewhere.
  return a.size() < tail.size() || a.compare(a.size() - tail.size(), tail.size(), tail) != 0;
}

bool byPerson(const ChatMessage& m) { return m.role == "user" && m.agent.empty(); }

bool Reader::counts(const ChatMessage& m) const { return !member || byPerson(m); }

std::vector<Reader> readersOf(const std::string& owner, const std::string& name,
                              const std::vector<ChatMessage>& messages) {
  std::vector<Reader> out;
  // Copied under the streams' own lock, never together with the kept lock.
  std::set<std::string> watchers = watching(locID(PlaceLoc{owner, name}));
  KeptMarks stopped = stoppedLetters(owner, name);
  // A stop mark of 0 counts as not stopped, the same as no mark at all.
  auto stoppedAt = [&](const std::string& who) {
    auto it = stopped.find(who);
    return it != stopped.end() && it->second != 0;
  };
  for (const auto& [person, word] : peopleOf(owner, name)) {
    // E-mail lines are the viewers below; "*" has no address.
    if (person == "*" || isEmail(person)) continue;
    if (!mailedElsewhere(mailOf(person)) || watchers.count(person) || stoppedAt(person)) continue;
    auto hears = heardBy(messages, person, roleRank(word) > levelSee);
    if (hears.empty()) continue;
    // Only people listed with "view" get the link that stops the letters; those with other roles
    // get theirs without it.
    out.push_back(Reader{person, std::move(hears), true, word == "view"});
  }
  // Account spaces and the instance place have an empty name and get no viewers by mail.
  if (!name.empty()) {
    for (const auto& address : viewersByMail(owner, name)) {
      auto hears = heardBy(messages, address, true);
      if (hears.empty() || stoppedAt(address)) continue;
      out.push_back(Reader{address, std::move(hears), true, true});
    }
  }
  // Without a mailbox the place has no address to write from, so outsiders are skipped altogether.
  if (!placeMailbox(owner, name).empty()) {
    std::set<std::string> outsiders;
    for (const auto& address : outsidersOf(owner, name, messages)) {
      outsiders.insert(address);
      out.push_back(Reader{address, heardBy(messages, address, false), false, false});
    }
    // Only member entries are removed, so the outsider entries just added stay even though their
    // addresses are in the set.
    if (!outsiders.empty())
      out.erase(std::remove_if(out.begin(), out.end(),
                               [&](const Reader& r) { return r.member && outsiders.count(lowerASCII(mailOf(r.who))); }),
                out.end());
  }
  return out;
}

}  // namespace torvane
