#pragma once
// Roles at a place: "" < see < view < edit < own. Every permission is a rank compared
// with a level.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace torvane {

enum RoleLevel { levelNone = 0, levelSee = 1, levelView = 2, levelEdit = 3, levelOwn = 4 };

// The rank of a role word; a word off the ladder ranks 0.
int roleRank(const std::string& word);
const char* roleWord(int rank);

// The place's people, name to role word (the "*" line keeps its whole rest), with the
// account space's edit and own lines laid over a place's.
std::map<std::string, std::string> peopleOf(const std::string& owner, const std::string& name);
// A person's role at a place (an empty name asks about the account space; empty
// owner and name about the instance place).
std::string roleAt(const std::string& owner, const std::string& name, const std::string& person);
bool mayAt(const std::string& owner, const std::string& name, const std::string& person, int level);
// A person's role among a place's people, as roleAt reads it.
std::string roleAmong(const std::map<std::string, std::string>& people, const std::string& person);
// The people of a place as told when something names it: its people now (shared, never changed), or, for a place
// deleted or renamed away lately that has no folder under the name, the people it had when it went.
std::shared_ptr<const std::map<std::string, std::string>> peopleAsTold(const std::string& owner,
                                                                       const std::string& name);
// Keeps the people of a place that is about to be deleted or renamed, for what is told of its old name after.
void keepPeopleOf(const std::string& owner, const std::string& name);
// The edit and own lines of an account space, which every place in it inherits.
std::map<std::string, std::string> handedDown(const std::string& owner);
// The place's word: the words of its "*" line after the role.
std::string wordOf(const std::string& owner, const std::string& name);
// 16 hex digits proving the word for this address; "" without a word.
std::string wordProof(const std::string& owner, const std::string& name);

// The names of the place's people, "*" left out, whose role ranks at least the level; byte order.
std::vector<std::string> membersOf(const std::string& owner, const std::string& name, int level);

}  // namespace torvane
