#pragma once
// The store of an account space: the account's folder, which holds its places as sub-folders and a few account
// files, and lists as a list of places. With no owner it is the store of the instance place, the repositories
// root itself, which holds only its chats.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/chat_store.h"
#include "places/disk_store.h"
#include "places/repos.h"
#include "places/store.h"

namespace torvane {

// "@" and the owner: the id of an account space's own files, which no keeper ever watches.
std::string accountID(const std::string& owner);

// The place rows that who may see (rank see or more), of one account or, with no owner, of all accounts: newest
// place folder first, and for all accounts the places of "torvane" before the rest. No role or members yet.
std::vector<Row> seen(const std::string& owner, const std::string& who);
// Whether who may see (rank see or more) some place of the owner.
bool seesAny(const std::string& owner, const std::string& who);
// Every place (not account space) where who may view, in eachLoc's order.
std::vector<PlaceLoc> memberPlaces(const std::string& who);
// The other owners of memberPlaces(who), each once, in byte order.
std::vector<std::string> sharedWith(const std::string& who);
// The same, from memberPlaces(who) already walked.
std::vector<std::string> sharedWith(const std::string& who, const std::vector<PlaceLoc>& places);

// The guards of ".avatar" and ".light" (DotGuard): a delete (no new content) always passes.
// A face is an image, as sniffed, of 2 MiB at most; a light is exactly "light" or "dark".
Err aFace(const PlaceLoc& at, const std::string& who, std::string_view old, std::optional<std::string_view> now);
Err aLight(const PlaceLoc& at, const std::string& who, std::string_view old, std::optional<std::string_view> now);

class AccountStore : public Shut, public Closer, public Copier {
 public:
  AccountStore(std::string owner, std::string who) : owner(std::move(owner)), who(std::move(who)) {}

  std::string owner;  // "" for the instance place
  std::string who;    // the caller, "" for nobody

  // The account's folder; the repositories root for the instance place.
  std::string root() const;
  bool mine() const { return who == owner; }
  // The paths served from the account's own folder: its chats, and at an account (not the instance) the
  // account-level dot files. Everything else names a place.
  bool holds(const std::string& path) const;

  Err remove(const std::string& path) override;
  Inner inner(const std::string& path) override;
  bool isFile(const std::string& path) override;
  Result<std::vector<Row>> list(const std::string& path) override;
  Err makePlace(const std::string& name, const std::string& id) override;
  Err mkdir(const std::string& path) override;
  Err move(const std::string& from, const std::string& to) override;
  Err put(const std::string& path, BodyReader& r) override;
  Result<std::string> read(const std::string& path) override;
  RoomLeft room() override;
  Self self() override;
  // Only the account itself may ask for its own deletion; for anyone else the account is not there.
  Err askDeleteAccount(const std::string& typed, const std::string& code) override;
  // A new place of the owner holding what the caller sees of the place at the address.
  Err copyFrom(const std::string& name, const std::string& from) override;

 private:
  // The disk store of the account files, its chats kept: no caller, no location, no role.
  ChatStore files() const;
  // The accounts sharing places with the owner, walked once for the store's life (the listing and the self
  // of one folder answer both show them).
  const std::vector<std::string>& shared();
  std::optional<std::vector<std::string>> shared_;
};

}  // namespace torvane
