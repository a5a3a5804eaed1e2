/*
 * Turns an owner and a name into folders under one repositories root, and makes ids, branch names
 * and chat paths. initPaths must run before the rest, as it fills the root and public address that
 * later calls read without a lock. placeDir checks both names before it builds a path; the git
 * folder, existence and chats lookups go through it and treat its "" as no such place.
 */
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

#include <nlohmann/json.hpp>
#include "base/settings.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/roles.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {
// Process-wide, and never destroyed: threads may still read them while the process exits.
std::string& root = *new std::string();
std::string& publicAddress = *new std::string();

}  // namespace

void initPaths() {
  root = setting("TORVANE_REPOS_DIR", "./data/repos");
  std::error_code ec;
  // On an error the root stays as it was set, possibly relative.
  fs::path abs = fs::absolute(root, ec);
  if (!ec) root = abs.lexically_normal().string();
  // Later code adds "/" and a step, so "/srv/repos/" becomes "/srv/repos"; a root of "/" alone is
  // kept.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  publicAddress = envText("TORVANE_PUBLIC_IP");
  // Makes the root itself too, as a parent of ".users".
  fs::create_directories(fs::path(root) / ".users", ec);
}

const std::string& reposRoot() { return root; }
const std::string& publicIP() { return publicAddress; }
std::string serviceDomain() { return setting("TORVANE_SERVICE_DOMAIN", "localhost"); }

}  // namespace torvane

namespace torvane {

// Without an "@" find gives npos, and substr then returns the whole name.
std::string baseOf(const std::string& name) { return name.substr(0, name.find('@')); }

// Cuts at the first "@": "a@b@c" gives "b@c".
std::string branchOf(const std::string& name) {
  size_t at = name.find('@');
  return at == std::string::npos ? "" : name.substr(at + 1);
}

static bool validLoc(const std::string& owner, const std::string& name) {
  if (!owner.empty() && !validName(owner)) return false;
  // A name without an owner would lie straight in the root, among the account folders.
  if (owner.empty() && !name.empty()) return false;
  if (name.empty()) return true;
  size_t at = name.find('@');
  if (!validNamePart(baseOf(name))) return false;
  return at == std::string::npos || validNamePart(branchOf(name));
}

// A step appended as a path's "/" would append it; built by hand, as every request asks for a folder or two.
static void appendStep(std::string& p, std::string_view step) {
  if (!p.empty() && p.back() != '/') p += '/';
  p += step;
}

std::string placeDir(const std::string& owner, const std::string& name) {
  if (!validLoc(owner, name)) return "";
  // Room for what callers mostly add: a backstage file's path.
  std::string p;
  p.reserve(root.size() + owner.size() + name.size() + 48);
  p = root;
  // Owner "ann" with "notes@draft" gives ROOT/ann/notes/.git/trees/draft; plain "notes" gives
  // ROOT/ann/notes.
  size_t at = name.find('@');
  if (at != std::string::npos) {
    appendStep(p, owner);
    appendStep(p, std::string_view(name).substr(0, at));
    appendStep(p, ".git/trees");
    appendStep(p, std::string_view(name).substr(at + 1));
    return p;
  }
  if (!owner.empty()) appendStep(p, owner);
  if (!name.empty()) appendStep(p, name);
  return p;
}

// The branch is dropped first, as the branches of a place share its one git folder.
std::string placeGitDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, baseOf(name));
  return dir.empty() ? "" : dir + "/.git";
}

bool placeExists(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, name);
  struct stat st {};
  // Any entry called ".git" will do, since a linked git working tree has a file there and not a
  // folder.
  return !dir.empty() && lstat((dir + "/.git").c_str(), &st) == 0;
}

std::string headBranch(const std::string& owner, const std::string& name) {
  if (!branchOf(name).empty()) return branchOf(name);
  if (!placeExists(owner, name)) return "main";
  std::string head = gitHead(placeDir(owner, name));
  // An empty answer or "HEAD" names no branch, so "main" stands in.
  return head.empty() || head == "HEAD" ? "main" : head;
}

std::string placeName(const std::string& owner, const std::string& name) {
  // headBranch gets the base name: given the full name it would return that name's own branch, and
  // the two would match whatever is checked out.
  if (name.find('@') != std::string::npos && branchOf(name) == headBranch(owner, baseOf(name))) return baseOf(name);
  return name;
}

std::string placeAddress(const std::string& owner, const std::string& name) {
  return owner + "/" + baseOf(name) + "@" + headBranch(owner, name);
}

std::string newID() {
  unsigned char b[16];
  // Without random bytes there is no id at all: the buffer would hold unset memory.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // The high half of byte 6 becomes 4, the version: 0xff turns into 0x4f. Byte 8 below gets the
  // top bits 10, the variant: 0xff turns into 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hexOf(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace torvane

namespace torvane {

bool accountRoot(const std::string& folder) {
  // Local account folders come with the machine side; on the service a space lies right in the root.
  if (folder.empty() || reposRoot().empty() || hasGitDir(folder)) return false;
  // Drops a trailing slash, so that "/srv/repos/ann/" and "/srv/repos/ann" have the same parent.
  // It works on the text alone and resolves no links.
  auto norm = [](const std::string& f) {
    auto n = std::filesystem::path(f).lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return norm(folder).parent_path() == norm(reposRoot());
}

std::string chatsDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, name);
  // chatsDirAt doesn't check its folder, so a refused name has to stop here.
  return dir.empty() ? "" : chatsDirAt(dir);
}

std::string chatsDirAt(const std::string& folder) { return backstageOf(folder) + "/.chats"; }

bool plainSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set holds a NUL, which would otherwise end the literal early.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ".chats/ab/log/1" gives chat "ab" and rest "log/1"; ".chats/ab" and ".chats/ab/" both give an
// empty rest; ".chats//x" is not ok, its id being empty.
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
