#pragma once
// The repositories root and where places, branches and their chats live in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "places/walks.h"

namespace torvane {

// Sets the root from TORVANE_REPOS_DIR (default "./data/repos"), made absolute, keeps
// TORVANE_PUBLIC_IP, and makes ROOT/.users. Failures are ignored.
void initPaths();
const std::string& reposRoot();
// An account's space rather than a place: no git folder, right inside the repositories root.
bool accountRoot(const std::string& folder);
const std::string& publicIP();
// The public service's own domain (TORVANE_SERVICE_DOMAIN).
std::string serviceDomain();

// Where a place lives. The zero value is the instance place, the root itself; an
// empty name is the owner's account space; a branch is "name@branch".
struct PlaceLoc {
  std::string owner, name;
  // The place's id from the id index ("" when it has none), or "@" and the owner for an account space.
  std::string id() const;
  bool operator==(const PlaceLoc&) const = default;
  bool operator<(const PlaceLoc& o) const { return owner != o.owner ? owner < o.owner : name < o.name; }
};

// A file's text trimmed at both ends; "" when it can't be read.
std::string fileText(const std::string& path);
// A new random id (UUID version 4, lower-case).
std::string newID();

// The parts of a name before and after its first "@".
std::string baseOf(const std::string& name);
std::string branchOf(const std::string& name);
// A branch lives at ROOT/OWNER/BASE/.git/trees/BRANCH, a place at ROOT/OWNER/NAME.
// An owner that is not a valid account name, or a name whose parts are not valid
// name parts, has no folder: the answer is "" and no path is built from it.
std::string placeDir(const std::string& owner, const std::string& name);
std::string placeGitDir(const std::string& owner, const std::string& name);
bool placeExists(const std::string& owner, const std::string& name);
// The branch of the name, else the one checked out; "main" when none is found.
std::string headBranch(const std::string& owner, const std::string& name);
// The name, with a branch that is the head branch dropped.
std::string placeName(const std::string& owner, const std::string& name);
// owner/base@branch, the head branch filled in.
std::string placeAddress(const std::string& owner, const std::string& name);

// The chats folder of a place or account space (an empty name): ".chats" in its backstage.
std::string chatsDir(const std::string& owner, const std::string& name);
std::string chatsDirAt(const std::string& folder);

// A chat id or draft name that names one entry of its folder: not empty, not "." or
// "..", no "/", "\" or NUL. Anything else never reaches the disk.
bool plainSegment(std::string_view name);

struct ChatPath {
  std::string chat;  // the chat id
  std::string rest;  // what follows the id and its "/"; "" when nothing does
  bool ok = false;
};
// Splits a store path ".chats/ID/REST". ok needs a non-empty id that is a plain segment.
ChatPath chatFile(std::string_view storePath);

}  // namespace torvane
