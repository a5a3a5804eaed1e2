#include "places/repos.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <shared_mutex>

#include "base/settings.h"
#include "places/account_index.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {
// Process-wide, and never destroyed: threads may still read them while the process exits.
std::string& root = *new std::string();
std::string& publicAddress = *new std::string();
TokenIndex* tokens = nullptr;
EmailIndex* emails = nullptr;

struct IdIndex {
  std::shared_mutex mu;
  std::map<std::string, PlaceLoc> byID;
  std::map<PlaceLoc, std::string> byLoc;
};
IdIndex& ids = *new IdIndex();
}  // namespace

void initPaths() {
  root = setting("TORVANE_REPOS_DIR", "./data/repos");
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (!ec) root = abs.lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  publicAddress = envText("TORVANE_PUBLIC_IP");
  fs::create_directories(fs::path(root) / ".users", ec);
}

const std::string& reposRoot() { return root; }
const std::string& publicIP() { return publicAddress; }

void makeAccountIndexes() {
  if (tokens) return;
  tokens = new TokenIndex();
  emails = new EmailIndex();
}

TokenIndex& tokenIndex() { return *tokens; }
EmailIndex& emailIndex() { return *emails; }

std::optional<std::string> accountByToken(const std::string& token) {
  std::shared_lock<std::shared_mutex> lock(tokens->mu);
  auto it = tokens->byToken.find(token);
  if (it == tokens->byToken.end()) return std::nullopt;
  return it->second;
}

std::string lowerEmail(const std::string& address) {
  const char* ws = " \t\n\r\f\v";
  size_t a = address.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  std::string out = address.substr(a, address.find_last_not_of(ws) - a + 1);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string accountByEmail(const std::string& address) { return emails->get(lowerEmail(address)); }

void EmailIndex::set(const std::string& email, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_[email] = name;
}

void EmailIndex::erase(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_.erase(email);
}

std::string EmailIndex::get(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byEmail_.find(email);
  return it == byEmail_.end() ? "" : it->second;
}

}  // namespace torvane

namespace torvane {

std::string baseOf(const std::string& name) { return name.substr(0, name.find('@')); }

std::string branchOf(const std::string& name) {
  size_t at = name.find('@');
  return at == std::string::npos ? "" : name.substr(at + 1);
}

std::string placeDir(const std::string& owner, const std::string& name) {
  fs::path p(root);
  if (!branchOf(name).empty()) return (p / owner / baseOf(name) / ".git" / "trees" / branchOf(name)).lexically_normal().string();
  if (!owner.empty()) p /= owner;
  if (!name.empty()) p /= name;
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool placeExists(const std::string& owner, const std::string& name) {
  struct stat st{};
  return lstat((placeDir(owner, name) + "/.git").c_str(), &st) == 0;
}

void idSet(const std::string& id, const std::string& owner, const std::string& name) {
  if (id.empty()) return;
  std::unique_lock<std::shared_mutex> lock(ids.mu);
  auto old = ids.byID.find(id);
  if (old != ids.byID.end()) {
    ids.byLoc.erase(old->second);
  }
  PlaceLoc loc{owner, name};
  ids.byID[id] = loc;
  ids.byLoc[loc] = id;
}

void idDel(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(ids.mu);
  auto it = ids.byID.find(id);
  if (it == ids.byID.end()) return;
  auto back = ids.byLoc.find(it->second);
  if (back != ids.byLoc.end() && back->second == id) ids.byLoc.erase(back);
  ids.byID.erase(it);
}

std::optional<PlaceLoc> locByID(const std::string& id) {
  std::shared_lock<std::shared_mutex> lock(ids.mu);
  auto it = ids.byID.find(baseOf(id));
  if (it == ids.byID.end()) return std::nullopt;
  PlaceLoc loc = it->second;
  std::string branch = branchOf(id);
  if (id.find('@') == std::string::npos) return loc;
  loc.name += "@" + branch;
  if (branch.empty() || !placeExists(loc.owner, loc.name)) return std::nullopt;
  return loc;
}

}  // namespace torvane
