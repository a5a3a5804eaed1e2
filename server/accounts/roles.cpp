/*
 * Answers what a person may do at a place. Roles form a ladder from 0 to 4, and comparisons go
 * through the rank, not the word. A place's own lines are merged with the stronger roles of its
 * owner's space, and the person's role is then read from that merged map.
 */
#include "accounts/roles.h"

#include "accounts/people.h"
#include "live/presence.h"

namespace torvane {

int roleRank(const std::string& word) {
  // Starts at 1, so the empty word and unknown words both end up as rank 0.
  for (int i = 1; i <= 4; i++)
    if (word == roleWord(i)) return i;
  return 0;
}

const char* roleWord(int rank) {
  static const char* ladder[] = {"", "see", "view", "edit", "own"};
  return rank >= 0 && rank <= 4 ? ladder[rank] : "";
}

std::map<std::string, std::string> handedDown(const std::string& owner) {
  std::map<std::string, std::string> out;
  for (const auto& [key, rest] : roles(PlaceLoc{owner, ""}))
    if (rest == "edit" || rest == "own") out[key] = rest;
  return out;
}

std::map<std::string, std::string> peopleOf(const std::string& owner, const std::string& name) {
  std::map<std::string, std::string> people;
  // The "*" line keeps its full text, because roleAt compares it whole; other lines are cut down
  // to a ladder word, or "" if unknown.
  for (const auto& [key, rest] : roles(PlaceLoc{owner, name}))
    people[key] = key == "*" ? rest : roleWord(roleRank(roleOf(rest).first));
  if (!name.empty()) {
    for (const auto& [key, word] : handedDown(owner)) {
      auto it = people.find(key);
      // A role from the space can raise a person but not lower them: "edit" there lifts "view"
      // here, while "own" here stays. An existing "*" line is left alone.
      if (it == people.end() || (key != "*" && roleRank(word) > roleRank(it->second))) people[key] = word;
    }
  }
  return people;
}

std::string roleAt(const std::string& owner, const std::string& name, const std::string& person) {
  auto people = peopleOf(owner, name);
  auto star = people.find("*");
  // Only a "*" line of exactly "view" opens the place to everyone, and then with just "see"; with
  // a further word after it, it grants nothing here.
  std::string base = star != people.end() && star->second == "view" ? "see" : "";
  if (!person.empty()) {
    std::string lowered = person;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    auto it = people.find(lowered);
    if (it != people.end() && lowered != "*" && roleRank(it->second) > roleRank(base)) return it->second;
  }
  return base;
}

bool mayAt(const std::string& owner, const std::string& name, const std::string& person, int level) {
  return roleRank(roleAt(owner, name, person)) >= level;
}

std::string wordOf(const std::string& owner, const std::string& name) {
  auto rs = roles(PlaceLoc{owner, name});
  auto it = rs.find("*");
  return it == rs.end() ? "" : roleOf(it->second).second;
}

std::string wordProof(const std::string& owner, const std::string& name) {
  std::string word = wordOf(owner, name);
  if (word.empty()) return "";
  // Owner and name go into the hash, so a proof depends on the place as well as on the word.
  return shortHash(owner + "/" + name + "\n" + word, 8);
}

}  // namespace torvane
