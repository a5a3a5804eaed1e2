#pragma once
// The repositories root and the in-memory indexes of accounts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// Session token to account name, behind its own read-write lock.
class TokenIndex;
TokenIndex& tokenIndex();
// Lower-cased e-mail address to account name.
class EmailIndex;
EmailIndex& emailIndex();

std::optional<std::string> accountByToken(const std::string& token);
std::string lowerEmail(const std::string& address);
std::string accountByEmail(const std::string& address);

// Made by the package start-up before any mode runs.
void makeAccountIndexes();

// Where a place lives. The zero value is the instance place, the root itself; an
// empty name is the owner's account space; a branch is "name@branch".
struct PlaceLoc {
  std::string owner, name;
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

// The id index: place id to location and back, under one read-write lock. Branch
// ids (id "@" branch) are derived, found only when the branch's folder exists.
void idSet(const std::string& id, const std::string& owner, const std::string& name);
void idDel(const std::string& id);
std::optional<PlaceLoc> locByID(const std::string& id);
std::optional<std::string> idByLoc(const std::string& owner, const std::string& name);

// Accounts' own files.
std::string accountFile(const std::string& name);  // ROOT/.users/NAME
bool accountExists(const std::string& name);
std::string emailOf(const std::string& name);
// An e-mail address lower-cased, or the e-mail of the account so named.
std::string mailOf(const std::string& person);
std::string nameFile(const std::string& name);  // ROOT/NAME/.name
std::string fullNameOf(const std::string& name);
std::string knownAs(const std::string& name);
std::string avatarFile(const std::string& name);  // ROOT/NAME/.avatar

// Walks, every folder read in byte order of its names.
void eachIn(const std::string& folder, const std::function<bool(const std::string& name)>& filter,
            const std::function<void(const std::string& name)>& visit);
void eachAccount(const std::function<void(const std::string& name)>& visit);
void eachPlace(const std::string& owner, const std::function<void(const std::string& name)>& visit);
void eachLoc(const std::function<void(const std::string& owner, const std::string& name)>& visit);
bool isDir(const std::string& path);
// The summary of a place row: its sites, how many chats, how many members besides one;
// each key left out when empty or 0.
nlohmann::ordered_json goesWith(const std::string& owner, const std::string& name, const std::vector<std::string>& sites);
int64_t mtimeOf(const std::string& path);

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
