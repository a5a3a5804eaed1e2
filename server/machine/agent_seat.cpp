/*
 * Works out which place a folder belongs to, who reads its stream, and which keeper should hear
 * that a person wrote a file. machineSeats bundles these answers as callbacks for the seats. Paths
 * are compared in resolved form, falling back to plain text normalizing where a path can't be
 * resolved.
 */
#include "machine/agent_seat.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/http/headers.h"
#include "base/text/names.h"
#include "base/text/strings.h"
#include "keeper/keeper.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/relays.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/roles.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

std::string realOr(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : real.string();
}

// localPlace.listener with no reader: the folder's owner when this machine keeps that account, else "you".
std::string listenerOf(const std::string& folder) {
  std::string owner = addressAt(folder).first;
  if (owner.empty()) return "you";
  fs::path p(folder);
  // Looks at the folder, its parent and its grandparent, stopping early at the root.
  for (int up = 0; up < 3 && p.has_parent_path() && p != p.root_path(); ++up, p = p.parent_path()) {
    if (auto account = localAccountAt(p.string())) {
      if (equalFold(account->owner, owner)) return account->owner;
    }
  }
  return "you";
}

}  // namespace

SeatHome seatHome(const std::string& folder) {
  std::string real = realOr(folder);
  std::string desk = realOr(torvaneDir());
  fs::path rel = fs::path(real).lexically_relative(desk);
  std::vector<std::string> steps;
  for (const auto& s : rel) steps.push_back(s.string());
  // With desk /d, the folder /d/ann/notes/a/b gives the steps ann, notes, a, b: place
  // /d/ann/notes, sub "a/b". /d/ann/notes itself has two steps and falls through to be its own
  // place, as does a folder outside the desk or under a dot folder.
  if (steps.size() >= 3 && steps[0] != ".." && steps[0] != "." && steps[0][0] != '.') {
    std::string place = (fs::path(desk) / steps[0] / steps[1]).string();
    std::string sub;
    for (size_t i = 2; i < steps.size(); ++i) sub = joinPath(sub, steps[i]);
    return SeatHome{place, localID(place), sub};
  }
  return SeatHome{folder, localID(folder), ""};
}

void noteGesture(const std::string& placeID, const std::string& path) {
  if (locByID(placeID)) return;
  DotFound dot = dotOf(path, false);
  if (&dot.rule != &plainRule() && dot.rule.reads < levelEdit) return;
  std::string root = rootOf(placeID);
  if (root.empty()) return;
  fs::path full = fs::path(root) / path;
  // Asked from the parent folder, so the file itself may be gone, and a checkout nested in the
  // place gets the note.
  auto [top, ok] = gitAt(full.parent_path().string(), {"rev-parse", "--show-toplevel"});
  if (!ok || top.empty() || !zulls(top)) return;
  std::string rel = full.lexically_normal().lexically_relative(realOr(top)).string();
  if (rel.empty() || rel.rfind("..", 0) == 0) {
    // git answers with links resolved. If the root is /link, pointing to /data/repo, the first try
    // starts with ".."; resolving the file's path too gives the name inside the checkout.
    rel = fs::path(realOr(full.string())).lexically_relative(realOr(top)).string();
    if (rel.empty() || rel.rfind("..", 0) == 0) return;
  }
  // Stays empty when stat fails, as for a deleted file, and the write is still noted.
  std::optional<Stamp> stamp;
  struct stat info;
  if (::stat(full.c_str(), &info) == 0) stamp = stampOf(info);
  attend(localID(top), [&](Keeper& k) { k.wrote[rel] = stamp; });
}

SeatPlaces machineSeats() {
  SeatPlaces p;
  p.home = seatHome;
  p.rootOf = [](const std::string& id) { return rootOf(id); };
  p.listener = [](const std::string& folder, const std::string&) { return listenerOf(folder); };
  p.relay = bridgeAcquire;
  p.gestured = noteGesture;
  return p;
}

}  // namespace torvane
