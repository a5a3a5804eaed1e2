/*
 * Deletes an account in two calls of one function: the first mails a code, the second checks it
 * and removes everything. Places block the deletion, and they are counted again once the address
 * and the name are reserved. The removal then clears the account's lines at other places, its
 * folder, its index entries and its files, having first read from those files what the index
 * entries are found by.
 */
#include "accounts/account_delete.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "accounts/letters.h"
#include "accounts/people.h"
#include "accounts/signin.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {

bool nameHeld(const std::string& name) { return accountExists(name); }

namespace {

int placesOf(const std::string& name) {
  int n = 0;
  eachPlace(name, [&](const std::string&) { n++; });
  return n;
}

Error stillHolds(int n) {
  return Refusal{409, "delete your " + std::to_string(n) + (n == 1 ? " place" : " places") +
                          " first: an account goes once it holds none"};
}

}  // namespace

Err askDeleteAccount(const std::string& name, const std::string& typed, const std::string& code) {
  // This comes before any check of the typed name or the code, so no letter is sent for an account
  // that still holds places.
  if (int n = placesOf(name)) return stillHolds(n);
  std::string email = lowerEmail(emailOf(name));
  if (email.empty()) return Error(noSuchPath);
  if (typed != name) return Error(Refusal{400, "type " + name + " to delete it"});
  std::string address = apexAt({name});
  if (code.empty()) {
    auto err = mailCode(email, "delete " + address + "?", [&](const std::string& c) {
      return crlfLines({"someone asked to delete " + address + ", the account this address signs in to.", "",
                        "the code: " + c, "",
                        "it works for 10 minutes. if it wasn't you, do nothing: the account stays."});
    });
    if (err) return err;
    return Error(codeSent);
  }
  if (!codeIs(email, code)) return Error(Refusal{403, "not the code"});
  // The address, then the name, as a sign-in takes them: no sign-in, sign-up or renewal
  // meets the account half gone.
  auto heldAddress = tokenIndex().reserve(email);
  // Both reservations stay in scope until the function returns, so the recount and the whole
  // removal run under them.
  auto heldName = tokenIndex().reserve(name);
  // A place made since the first count keeps the account.
  if (int n = placesOf(name)) return stillHolds(n);
  deleteAccount(name);
  return std::nullopt;
}

void deleteAccount(const std::string& name) {
  // Token and address are read now, because the files they come from are deleted below and the
  // indexes are keyed by them.
  std::string token = fileText(accountFile(name));
  std::string email = lowerEmail(emailOf(name));

  // The places are collected first and changed after the walk. The account's own places are passed
  // over, as their folder goes as a whole.
  std::vector<PlaceLoc> listing;
  eachLoc([&](const std::string& owner, const std::string& place) {
    if (owner == name) return;
    PlaceLoc at{owner, place};
    if (listed(at).count(name)) listing.push_back(at);
  });
  // The instance place, with neither owner nor name, is added without asking whether the account
  // is listed there.
  listing.push_back(PlaceLoc{});
  for (const auto& at : listing) members(at, {{name, ""}});

  std::error_code ec;
  std::string folder = placeDir(name, "");
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);

  if (!email.empty()) emailIndex().erase(email);
  if (!token.empty()) tokenIndex().erase(token);
  tokenIndex().eraseAccount(name);

  std::string file = accountFile(name);
  if (!file.empty()) {
    std::string users = std::filesystem::path(file).parent_path();
    // The dot belongs to the prefix: for ann it takes ann.x and leaves anna.x alone.
    eachIn(
        users, [&](const std::string& n) { return n.rfind(name + ".", 0) == 0; },
        [&](const std::string& n) { std::filesystem::remove(users + "/" + n, ec); });
    std::filesystem::remove(file, ec);
  }
  stir(PlaceLoc{name, ""}, {});
}

}  // namespace torvane
