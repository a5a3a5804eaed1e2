#include "accounts/mailboxes.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "accounts/domains.h"
#include "base/fs/read_whole.h"
#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {
namespace {

int64_t nsOf(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The names in an owner's folder by their lower case, kept while the folder's stamp holds: a letter to a place
// does not read the owner's whole folder again. A stamp is trusted only once the clock has moved past it, as a
// change within the same tick would leave it as it was.
struct OwnerNames {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime = 0, ctime = 0;
  std::map<std::string, std::vector<std::string>> byLower;  // each in name order
};
struct KeptNames {
  std::mutex mu;
  std::map<std::string, OwnerNames> owners;
};
KeptNames& keptNames = *new KeptNames();

int64_t coarseNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nsOf(now);
}

bool settledAt(const OwnerNames& o, int64_t listedAt) {
  static const int64_t tick = [] {
    timespec res{};
    clock_getres(CLOCK_REALTIME_COARSE, &res);
    return std::max<int64_t>(nsOf(res), 1'000'000);
  }();
  bool wholeSeconds = o.mtime % 1'000'000'000 == 0 && o.ctime % 1'000'000'000 == 0;
  return std::max(o.mtime, o.ctime) < listedAt - (wholeSeconds ? 2'000'000'000 : 2 * tick);
}

// The names in the owner's folder whose lower case is the given one, in name order.
std::vector<std::string> namesFolded(const std::string& owner, const std::string& lower) {
  std::string space = reposRoot() + "/" + owner;
  struct stat st {};
  if (stat(space.c_str(), &st) != 0) return {};
  std::lock_guard<std::mutex> lock(keptNames.mu);
  auto it = keptNames.owners.find(space);
  if (it != keptNames.owners.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      it->second.mtime == nsOf(st.st_mtim) && it->second.ctime == nsOf(st.st_ctim)) {
    auto at = it->second.byLower.find(lower);
    return at == it->second.byLower.end() ? std::vector<std::string>{} : at->second;
  }
  OwnerNames names{st.st_dev, st.st_ino, nsOf(st.st_mtim), nsOf(st.st_ctim), {}};
  int64_t listedAt = coarseNowNs();
  eachIn(space, nullptr, [&](const std::string& n) { names.byLower[lowerASCII(n)].push_back(n); });
  auto at = names.byLower.find(lower);
  std::vector<std::string> out = at == names.byLower.end() ? std::vector<std::string>{} : at->second;
  if (keptNames.owners.size() > 1024) keptNames.owners.clear();
  if (settledAt(names, listedAt)) keptNames.owners[space] = std::move(names);
  else keptNames.owners.erase(space);
  return out;
}

}  // namespace

bool mailboxWord(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              (i > 0 && c == '.');
    if (!ok) return false;
  }
  return true;
}

std::string zullMailbox(const std::string& owner, const std::string& name) {
  if (!mailboxWord(owner) || (!name.empty() && !mailboxWord(name))) return "";
  std::string domain = "@" + serviceDomain();
  return name.empty() ? owner + domain : lowerASCII(name) + "." + owner + domain;
}

std::map<std::string, PlaceLoc> servedMailboxes() {
  std::map<std::string, PlaceLoc> out;
  for (const auto& [key, at] : served()->keys)
    if (key.find('@') != std::string::npos) out.emplace(key, at);
  return out;
}

std::string placeMailbox(const std::string& owner, const std::string& name) {
  PlaceLoc at{owner, name};
  // The map is sorted by key, so the first that fits is the lowest.
  for (const auto& [key, loc] : servedMailboxes())
    if (loc == at && isEmail(key)) return key;
  return zullMailbox(owner, name);
}

std::string replyTo(const std::string& address) {
  std::string lower = lowerASCII(trimSpace(address));
  std::string domain = cutFirst(lower, '@').second;
  if (domain.empty() || domain == serviceDomain()) return "";
  auto served = servedMailboxes();
  auto it = served.find(lower);
  if (it == served.end()) return "";
  return zullMailbox(it->second.owner, baseOf(it->second.name));
}

bool exists(const std::string& owner, const std::string& name) {
  if (owner.empty() && name.empty()) return true;
  if (name.empty()) return accountExists(owner);
  return placeExists(owner, name);
}

MailboxPlace placeOfMailbox(const std::string& address) {
  auto [local, domain] = cutFirst(lowerASCII(address), '@');
  std::string base = cutFirst(local, '+').first;
  bool onService = domain == serviceDomain() && mailboxWord(base);
  auto served = servedMailboxes();
  if (auto it = served.find(base + "@" + domain); it != served.end()) {
    bool custom = domain != serviceDomain();
    if (!custom && !onService) return {};
    const PlaceLoc& at = it->second;
    std::string name = baseOf(at.name);
    return {at.owner, name, exists(at.owner, name) && (!custom || !name.empty())};
  }
  if (!onService) return {};
  if (base.find('.') == std::string::npos) return {base, "", validName(base) && accountExists(base)};
  auto [place, owner] = cutLast(base, '.');
  if (!validName(owner)) return {};
  // Names on disk keep their capitals; the address has none.
  std::string found = place;
  std::string space = reposRoot() + "/" + owner;
  for (const auto& name : namesFolded(owner, place)) {
    struct stat st {};
    // A place as eachPlace takes it: a folder with its git folder; the last such name wins.
    if (validNamePart(name) && isDir(space + "/" + name) && lstat((space + "/" + name + "/.git").c_str(), &st) == 0)
      found = name;
  }
  if (!validNamePart(found) || !placeExists(owner, found)) return {};
  return {owner, found, true};
}

std::string chatOfLetter(const Headers& header) {
  std::string tail = "@" + serviceDomain();
  for (const std::string& word : fieldsOf(header.get("In-Reply-To") + " " + header.get("References"))) {
    size_t from = word.find_first_not_of("<>");
    if (from == std::string::npos) continue;
    size_t to = word.find_last_not_of("<>");
    std::string id = word.substr(from, to - from + 1);
    if (id.size() <= tail.size() || id.compare(id.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string chat = id.substr(0, id.size() - tail.size());
    if (mailboxWord(chat)) return chat;
  }
  return "";
}

}  // namespace torvane
