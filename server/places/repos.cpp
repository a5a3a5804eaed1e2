#include "places/repos.h"

#include "base/fs/read_whole.h"
#include "base/text/strings.h"
#include "places/git_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <shared_mutex>

#include <dirent.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "places/names.h"
#include "places/lines.h"
#include "places/roles.h"
#include <nlohmann/json.hpp>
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
std::string serviceDomain() { return setting("TORVANE_SERVICE_DOMAIN", "localhost"); }

void makeAccountIndexes() {
  if (tokens) return;
  tokens = new TokenIndex();
  emails = new EmailIndex();
}

TokenIndex& tokenIndex() { return *tokens; }
EmailIndex& emailIndex() { return *emails; }

std::optional<std::string> accountByToken(const std::string& token) { return tokens->find(token); }

std::string lowerEmail(const std::string& address) { return lowerASCII(trimSpace(address)); }

std::string accountByEmail(const std::string& address) { return emails->get(lowerEmail(address)); }

void EmailIndex::set(const std::string& email, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_[email] = name;
}

void EmailIndex::erase(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_.erase(email);
}

std::optional<std::string> TokenIndex::find(const std::string& token) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return std::nullopt;
  return it->second;
}

void TokenIndex::set(const std::string& token, const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  byToken_[token] = name;
}

void TokenIndex::erase(const std::string& token) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  byToken_.erase(token);
}

void TokenIndex::eraseAccount(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::erase_if(byToken_, [&](const auto& entry) { return entry.second == name; });
}

void TokenIndex::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  byToken_.clear();
}

TokenIndex::Reservation TokenIndex::reserve(const std::string& key) {
  std::unique_lock<std::mutex> lock(heldMu_);
  freed_.wait(lock, [&] { return held_.count(key) == 0; });
  held_.insert(key);
  return Reservation(this, key);
}

TokenIndex::Reservation TokenIndex::tryReserve(const std::string& key) {
  std::lock_guard<std::mutex> lock(heldMu_);
  if (!held_.insert(key).second) return Reservation();
  return Reservation(this, key);
}

TokenIndex::Reservation::Reservation(Reservation&& o) noexcept
    : index_(std::exchange(o.index_, nullptr)), key_(std::move(o.key_)) {}

TokenIndex::Reservation& TokenIndex::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    giveBack();
    index_ = std::exchange(o.index_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

TokenIndex::Reservation::~Reservation() { giveBack(); }

void TokenIndex::Reservation::giveBack() noexcept {
  if (!index_) return;
  {
    std::lock_guard<std::mutex> lock(index_->heldMu_);
    index_->held_.erase(key_);
  }
  index_->freed_.notify_all();
  index_ = nullptr;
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

static bool validLoc(const std::string& owner, const std::string& name) {
  if (!owner.empty() && !validName(owner)) return false;
  if (owner.empty() && !name.empty()) return false;
  if (name.empty()) return true;
  size_t at = name.find('@');
  if (!validNamePart(baseOf(name))) return false;
  return at == std::string::npos || validNamePart(branchOf(name));
}

std::string placeDir(const std::string& owner, const std::string& name) {
  if (!validLoc(owner, name)) return "";
  fs::path p(root);
  if (name.find('@') != std::string::npos) return (p / owner / baseOf(name) / ".git" / "trees" / branchOf(name)).string();
  if (!owner.empty()) p /= owner;
  if (!name.empty()) p /= name;
  return p.string();
}

std::string placeGitDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, baseOf(name));
  return dir.empty() ? "" : dir + "/.git";
}

bool placeExists(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, name);
  struct stat st{};
  return !dir.empty() && lstat((dir + "/.git").c_str(), &st) == 0;
}

std::string headBranch(const std::string& owner, const std::string& name) {
  if (!branchOf(name).empty()) return branchOf(name);
  if (!placeExists(owner, name)) return "main";
  std::string head = gitHead(placeDir(owner, name));
  return head.empty() || head == "HEAD" ? "main" : head;
}

std::string placeName(const std::string& owner, const std::string& name) {
  if (name.find('@') != std::string::npos && branchOf(name) == headBranch(owner, baseOf(name))) return baseOf(name);
  return name;
}

std::string placeAddress(const std::string& owner, const std::string& name) {
  return owner + "/" + baseOf(name) + "@" + headBranch(owner, name);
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
  if (id.find('@') == std::string::npos) return loc;
  loc.name += "@" + branchOf(id);
  if (!placeExists(loc.owner, loc.name)) return std::nullopt;
  return loc;
}

std::optional<std::string> idByLoc(const std::string& owner, const std::string& name) {
  std::string n = placeName(owner, name);
  std::shared_lock<std::shared_mutex> lock(ids.mu);
  auto it = ids.byLoc.find(PlaceLoc{owner, baseOf(n)});
  if (it == ids.byLoc.end()) return std::nullopt;
  if (n.find('@') == std::string::npos) return it->second;
  if (!placeExists(owner, n)) return std::nullopt;
  return it->second + "@" + branchOf(n);
}

std::string fileText(const std::string& path) {
  return trimSpace(readWhole(path));
}

std::string newID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hexOf(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string accountFile(const std::string& name) {
  if (!validName(name)) return "";
  return root + "/.users/" + name;
}

bool accountExists(const std::string& name) {
  std::string f = accountFile(name);
  struct stat st{};
  return !f.empty() && stat(f.c_str(), &st) == 0;
}

std::string emailOf(const std::string& name) {
  std::string f = accountFile(name);
  return f.empty() ? "" : fileText(f + ".email");
}

std::string mailOf(const std::string& person) {
  if (isEmail(person)) return lowerEmail(person);
  return emailOf(person);
}

std::string nameFile(const std::string& name) { return validName(name) ? root + "/" + name + "/.name" : ""; }
std::string fullNameOf(const std::string& name) {
  std::string f = nameFile(name);
  return f.empty() ? "" : fileText(f);
}
std::string knownAs(const std::string& name) {
  std::string full = fullNameOf(name);
  return full.empty() ? name : full;
}
std::string avatarFile(const std::string& name) { return validName(name) ? root + "/" + name + "/.avatar" : ""; }

bool isDir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t mtimeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : 0;
}

nlohmann::ordered_json goesWith(const std::string& owner, const std::string& name, const std::vector<std::string>& sites) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!sites.empty()) j["sites"] = sites;
  int chats = 0;
  std::string folder = chatsDir(owner, name);
  if (!folder.empty()) eachIn(folder, [&](const std::string& n) { return isDir(folder + "/" + n); }, [&](const std::string&) { chats++; });
  if (chats > 0) j["chats"] = chats;
  int members = int(membersOf(owner, name, levelView).size()) - 1;
  if (members > 0) j["members"] = members;
  return j;
}

void eachIn(const std::string& folder, const std::function<bool(const std::string&)>& filter,
            const std::function<void(const std::string&)>& visit) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (!filter || filter(n)) visit(n);
}

void eachAccount(const std::function<void(const std::string&)>& visit) {
  std::string users = root + "/.users";
  eachIn(
      users, [&](const std::string& n) { return n.find('.') == std::string::npos && !isDir(users + "/" + n); }, visit);
}

void eachPlace(const std::string& owner, const std::function<void(const std::string&)>& visit) {
  if (!validName(owner)) return;
  std::string space = root + "/" + owner;
  eachIn(
      space,
      [&](const std::string& n) {
        struct stat st{};
        return validNamePart(n) && isDir(space + "/" + n) && lstat((space + "/" + n + "/.git").c_str(), &st) == 0;
      },
      visit);
}

void eachLoc(const std::function<void(const std::string&, const std::string&)>& visit) {
  eachIn(
      root, [&](const std::string& n) { return !n.empty() && n[0] != '.' && validName(n) && isDir(root + "/" + n); },
      [&](const std::string& owner) {
        visit(owner, "");
        eachPlace(owner, [&](const std::string& name) { visit(owner, name); });
      });
}

}  // namespace torvane

namespace torvane {

bool accountRoot(const std::string& folder) {
  // Local account folders come with the machine side; on the service a space lies right in the root.
  if (folder.empty() || reposRoot().empty() || hasGitDir(folder)) return false;
  auto norm = [](const std::string& f) {
    auto n = std::filesystem::path(f).lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return norm(folder).parent_path() == norm(reposRoot());
}

std::string chatsDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, name);
  return dir.empty() ? "" : chatsDirAt(dir);
}

std::string chatsDirAt(const std::string& folder) { return backstageOf(folder) + "/.chats"; }

bool plainSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ChatPath chatFile(std::string_view storePath) {
  constexpr std::string_view prefix = ".chats/";
  ChatPath out;
  if (storePath.substr(0, prefix.size()) != prefix) return out;
  std::string_view after = storePath.substr(prefix.size());
  size_t slash = after.find('/');
  std::string_view chat = after.substr(0, slash);
  if (!plainSegment(chat)) return out;
  out.chat = std::string(chat);
  if (slash != std::string_view::npos) out.rest = std::string(after.substr(slash + 1));
  out.ok = true;
  return out;
}

}  // namespace torvane
