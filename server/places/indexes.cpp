/*
 * Holds the in-memory lookups from tokens and e-mail addresses to account names, and between place
 * ids and locations. The account lookups dereference their pointers unchecked, so
 * makeAccountIndexes must run first; the id index is made during static initialisation. Each index
 * has its own lock. Reservations use a separate mutex and condition variable, so a key held during
 * a long write does not block token lookups.
 */
#include "places/indexes.h"

#include "base/text/strings.h"

namespace torvane {
namespace {

// Process-wide, and never destroyed: threads may still read them while the process exits.
TokenIndex* tokens = nullptr;
EmailIndex* emails = nullptr;

// The two maps mirror each other, so writers change both under one exclusive lock.
struct IdIndex {
  std::shared_mutex mu;
  std::map<std::string, PlaceLoc> byID;
  std::map<PlaceLoc, std::string> byLoc;
};
IdIndex& ids = *new IdIndex();

}  // namespace

void makeAccountIndexes() {
  // A repeated call keeps the filled indexes. No lock is taken, so the first call belongs before
  // other threads use them.
  if (tokens) return;
  tokens = new TokenIndex();
  emails = new EmailIndex();
}

TokenIndex& tokenIndex() { return *tokens; }

EmailIndex& emailIndex() { return *emails; }

std::optional<std::string> accountByToken(const std::string& token) { return tokens->find(token); }

std::string lowerEmail(const std::string& address) { return lowerASCII(trimSpace(address)); }

std::string accountByEmail(const std::string& address) { return emails->get(lowerEmail(address)); }

// The address is stored as given. Callers pass it through lowerEmail first, because accountByEmail
// looks up only that form.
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
  // The map is keyed by token, so finding an account's tokens means walking all of it.
  std::erase_if(byToken_, [&](const auto& entry) { return entry.second == name; });
}

void TokenIndex::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  byToken_.clear();
}

TokenIndex::Reservation TokenIndex::reserve(const std::string& key) {
  std::unique_lock<std::mutex> lock(heldMu_);
  // The test and the insert happen under one lock, so two woken waiters can't both take the key. A
  // thread reserving a key it already holds would wait forever.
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
    // The key held so far must go back before it is overwritten, or its waiters would never get
    // it.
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
  // Waiters for different keys share this condition variable; waking just one could pick a thread
  // whose key is still held.
  index_->freed_.notify_all();
  index_ = nullptr;
}

std::string EmailIndex::get(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byEmail_.find(email);
  return it == byEmail_.end() ? "" : it->second;
}

void idSet(const std::string& id, const std::string& owner, const std::string& name) {
  // A place without an id in its config reads as "", and all such places would otherwise share one
  // entry.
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
  // If ids 7 and then 8 were set for the same location, byLoc holds 8 there; deleting 7 must leave
  // that entry alone.
  if (back != ids.byLoc.end() && back->second == id) ids.byLoc.erase(back);
  ids.byID.erase(it);
}

std::optional<PlaceLoc> locByID(const std::string& id) {
  std::shared_lock<std::shared_mutex> lock(ids.mu);
  auto it = ids.byID.find(baseOf(id));
  if (it == ids.byID.end()) return std::nullopt;
  PlaceLoc loc = it->second;
  // A plain id is answered from the index alone. With 7 at a/x, "7@dev" becomes a/x@dev and counts
  // only if that place exists now.
  if (id.find('@') == std::string::npos) return loc;
  loc.name += "@" + branchOf(id);
  if (!placeExists(loc.owner, loc.name)) return std::nullopt;
  return loc;
}

std::string PlaceLoc::id() const {
  // An account space has no place name and no index entry; its id is made from the owner.
  if (name.empty()) return "@" + owner;
  return idByLoc(owner, name).value_or("");
}

std::optional<std::string> idByLoc(const std::string& owner, const std::string& name) {
  std::string n = placeName(owner, name);
  std::shared_lock<std::shared_mutex> lock(ids.mu);
  auto it = ids.byLoc.find(PlaceLoc{owner, baseOf(n)});
  if (it == ids.byLoc.end()) return std::nullopt;
  if (n.find('@') == std::string::npos) return it->second;
  if (!placeExists(owner, n)) return std::nullopt;
  // The reverse of locByID: with a/x as 7, a/x@dev answers "7@dev".
  return it->second + "@" + branchOf(n);
}

}  // namespace torvane
