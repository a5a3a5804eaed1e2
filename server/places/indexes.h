#pragma once
// The in-memory indexes: session tokens and e-mail addresses to accounts, and place ids to locations.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "places/repos.h"

namespace torvane {

class TokenIndex {
 public:
  std::optional<std::string> find(const std::string& token) const;
  void set(const std::string& token, const std::string& name);
  void erase(const std::string& token);
  // Every token of the account.
  void eraseAccount(const std::string& name);
  void clear();

  // An account name or e-mail address held by one writer at a time (a sign-up making it,
  // a renewal, a deletion), so none of them holds the index itself while it writes files.
  // Given back when it goes; empty when a try did not get it.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();
    explicit operator bool() const { return index_ != nullptr; }

   private:
    friend class TokenIndex;
    Reservation(TokenIndex* index, std::string key) : index_(index), key_(std::move(key)) {}
    void giveBack() noexcept;
    TokenIndex* index_ = nullptr;
    std::string key_;
  };
  // Waits while another writer holds the key.
  [[nodiscard]] Reservation reserve(const std::string& key);
  // Empty at once when another writer holds the key.
  [[nodiscard]] Reservation tryReserve(const std::string& key);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> byToken_;  // guarded by mu_
  std::mutex heldMu_;
  std::condition_variable freed_;
  std::set<std::string> held_;  // guarded by heldMu_
};

class EmailIndex {
 public:
  void set(const std::string& email, const std::string& name);
  void erase(const std::string& email);
  std::string get(const std::string& email) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byEmail_;
};

// Session token to account name.
TokenIndex& tokenIndex();
// Lower-cased e-mail address to account name.
EmailIndex& emailIndex();

std::optional<std::string> accountByToken(const std::string& token);
std::string lowerEmail(const std::string& address);
std::string accountByEmail(const std::string& address);

// Made by the start-up before any mode runs.
void makeAccountIndexes();

// The id index: place id to location and back, under one read-write lock. Branch
// ids (id "@" branch) are derived, found only when the branch's folder exists.
void idSet(const std::string& id, const std::string& owner, const std::string& name);
void idDel(const std::string& id);
std::optional<PlaceLoc> locByID(const std::string& id);
std::optional<std::string> idByLoc(const std::string& owner, const std::string& name);

}  // namespace torvane
