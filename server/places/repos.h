#pragma once
// The repositories root and the in-memory indexes of accounts.
#include <optional>
#include <string>

namespace torvane {

// Sets the root from TORVANE_REPOS_DIR (default "./data/repos"), made absolute, keeps
// TORVANE_PUBLIC_IP, and makes ROOT/.users. Failures are ignored.
void initPaths();
const std::string& reposRoot();
const std::string& publicIP();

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

// The parts of a name before and after its first "@".
std::string baseOf(const std::string& name);
std::string branchOf(const std::string& name);
// A branch lives at ROOT/OWNER/BASE/.git/trees/BRANCH, a place at ROOT/OWNER/NAME.
std::string placeDir(const std::string& owner, const std::string& name);
bool placeExists(const std::string& owner, const std::string& name);

// The id index: place id to location and back, under one read-write lock. Branch
// ids (id "@" branch) are derived, found only when the branch's folder exists.
void idSet(const std::string& id, const std::string& owner, const std::string& name);
void idDel(const std::string& id);
std::optional<PlaceLoc> locByID(const std::string& id);

}  // namespace torvane
