/*
 * Works out what role a person has at a place from the role lines of the place and of its account
 * space. peopleKept merges the two into one map and keeps it; the role, level and member questions
 * are answered from that map. For a place that is gone, peopleAsTold turns to a second map, which
 * keepPeopleOf must fill while the place's lines can still be read. Each of the two has its own
 * mutex, while the people maps inside are const and are read without a lock.
 */
#include "places/roles.h"

#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "places/lines.h"
#include "places/repos.h"

#include <mutex>

namespace torvane {

int roleRank(const std::string& word) {
  // Starts at 1, as rank 0 is the empty word and also the answer for unknown words.
  for (int i = 1; i <= 4; i++)
    if (word == roleWord(i)) return i;
  return 0;
}

const char* roleWord(int rank) {
  static const char* ladder[] = {"", "see", "view", "edit", "own"};
  return rank >= 0 && rank <= 4 ? ladder[rank] : "";
}

namespace {

std::map<std::string, std::string> handedDownFrom(const Lines& account) {
  std::map<std::string, std::string> out;
  for (const auto& [key, rest] : account)
    if (rest == "edit" || rest == "own") out[key] = rest;
  return out;
}

std::map<std::string, std::string> peopleFrom(const Lines& place, const Lines* account) {
  std::map<std::string, std::string> people;
  // Reduces each person's line to its role, "" when the role is off the ladder; the "*" line stays
  // whole because its words are needed later.
  for (const auto& [key, rest] : place) people[key] = key == "*" ? rest : roleWord(roleRank(roleOf(rest).first));
  if (account) {
    for (const auto& [key, word] : handedDownFrom(*account)) {
      auto it = people.find(key);
      // The higher role wins: "view" at the place and "edit" at the account give "edit", while
      // "own" at the place stays. A "*" line of the place is not replaced.
      if (it == people.end() || (key != "*" && roleRank(word) > roleRank(it->second))) people[key] = word;
    }
  }
  return people;
}

// Every request asks the roles at its place: the people are kept while both line files stay the same files.
struct KeptPeople {
  // Holding the lines keeps them alive, so a newer set can't turn up at the same address and pass
  // for the old one when pointers are compared.
  std::shared_ptr<const Lines> place, account;
  std::shared_ptr<const std::map<std::string, std::string>> people;
};
std::mutex peopleMu;
std::map<std::string, KeptPeople>* keptPeople = new std::map<std::string, KeptPeople>();

std::shared_ptr<const std::map<std::string, std::string>> peopleKept(const std::string& owner,
                                                                     const std::string& name) {
  auto place = rolesKept(PlaceLoc{owner, name});
  std::shared_ptr<const Lines> account;
  // An account space has nothing above it, so its account stays null and no lines are laid over
  // it.
  if (!name.empty()) account = rolesKept(PlaceLoc{owner, ""});
  // The NUL keeps owner "ab" with name "c" apart from owner "a" with name "bc".
  std::string key = owner + '\0' + name;
  {
    std::lock_guard lock(peopleMu);
    auto it = keptPeople->find(key);
    if (it != keptPeople->end() && it->second.place == place && it->second.account == account) return it->second.people;
  }
  // Built outside the lock, so that a slow merge holds up no one. Two threads may both build it;
  // the later one is kept and each answer is good.
  auto people = std::make_shared<const std::map<std::string, std::string>>(peopleFrom(*place, account.get()));
  std::lock_guard lock(peopleMu);
  // A bound on memory. Maps already handed out live on through their shared pointers.
  if (keptPeople->size() > 20000) keptPeople->clear();
  (*keptPeople)[key] = KeptPeople{place, account, people};
  return people;
}

}  // namespace

std::map<std::string, std::string> handedDown(const std::string& owner) {
  return handedDownFrom(*rolesKept(PlaceLoc{owner, ""}));
}

std::map<std::string, std::string> peopleOf(const std::string& owner, const std::string& name) {
  return *peopleKept(owner, name);
}

std::string roleAt(const std::string& owner, const std::string& name, const std::string& person) {
  return roleAmong(*peopleKept(owner, name), person);
}

std::string roleAmong(const std::map<std::string, std::string>& people, const std::string& person) {
  auto star = people.find("*");
  // An open place, whose "*" line is exactly "view", gives everyone "see". With words after the
  // role it gives nothing here.
  std::string base = star != people.end() && star->second == "view" ? "see" : "";
  if (!person.empty()) {
    std::string lowered = lowerASCII(person);
    auto it = people.find(lowered);
    // The "*" check keeps a person who goes by that name from getting the role of the line for
    // everyone.
    if (it != people.end() && lowered != "*" && roleRank(it->second) > roleRank(base)) return it->second;
  }
  return base;
}

bool mayAt(const std::string& owner, const std::string& name, const std::string& person, int level) {
  // Level 0 holds for everyone, as an unknown person ranks 0.
  return roleRank(roleAt(owner, name, person)) >= level;
}

namespace {

// The people of places gone from their names, kept a while: what streams tell of a deleted or renamed place comes
// after its folder went, and is judged as the place was.
std::mutex goneMu;
std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>>* gone =
    new std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>>();

}  // namespace

void keepPeopleOf(const std::string& owner, const std::string& name) {
  auto people = peopleKept(owner, name);
  std::lock_guard lock(goneMu);
  // Forgetting errs on the side of telling less: a name nobody remembers is judged by the account's lines alone.
  if (gone->size() > 4096) gone->clear();
  (*gone)[owner + '\0' + name] = std::move(people);
}

std::shared_ptr<const std::map<std::string, std::string>> peopleAsTold(const std::string& owner,
                                                                       const std::string& name) {
  // A folder under the name means a place lives there now, and its own people count, not those of
  // one that had the name before.
  if (!name.empty() && !placeExists(owner, name)) {
    std::lock_guard lock(goneMu);
    auto it = gone->find(owner + '\0' + name);
    if (it != gone->end()) return it->second;
  }
  return peopleKept(owner, name);
}

std::string wordOf(const std::string& owner, const std::string& name) {
  auto rs = roles(PlaceLoc{owner, name});
  auto it = rs.find("*");
  return it == rs.end() ? "" : roleOf(it->second).second;
}

std::string wordProof(const std::string& owner, const std::string& name) {
  std::string word = wordOf(owner, name);
  if (word.empty()) return "";
  // The address is hashed with the word, so the same word at two places has different proofs, and
  // a new word ends the old proof.
  return shortHash(owner + "/" + name + "\n" + word, 8);
}

std::vector<std::string> membersOf(const std::string& owner, const std::string& name, int level) {
  std::vector<std::string> out;
  for (const auto& [who, word] : peopleOf(owner, name))
    if (who != "*" && roleRank(word) >= level) out.push_back(who);
  return out;  // the map is already in byte order
}

}  // namespace torvane
