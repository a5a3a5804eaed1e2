// A new place made as a copy of what the caller sees of another.
#include <fcntl.h>
#include <unistd.h>

#include "accounts/account_store.h"
#include "accounts/people.h"
#include "base/fs/root_dir.h"
#include "base/text/strings.h"
#include "keeper/keeper.h"
#include "places/apex.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/names.h"
#include "places/place.h"
#include "places/place_repos.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/room.h"

namespace torvane {

namespace {

// "https://DOMAIN/@owner/name/" and its shorter forms, as owner and name.
std::pair<std::string, std::string> sourceOf(std::string from) {
  for (const std::string scheme : {"https://", "http://"})
    if (from.rfind(scheme, 0) == 0) from.erase(0, scheme.size());
  std::string apex = serviceDomain() + "/";
  if (from.rfind(apex, 0) == 0) from.erase(0, apex.size());
  if (!from.empty() && from[0] == '@') from.erase(0, 1);
  return cutFirst(trimSlashes(from), '/');
}

// Only what the tree shows is copied: no dot files (but a top ".well-known"), nothing of git's.
bool copied(const std::string& path) {
  if (inGit(path)) return false;
  if (plainPath(path)) return true;
  if (path != ".well-known" && path.rfind(".well-known/", 0) != 0) return false;
  // 12 is the length of ".well-known/". What lies below that folder must pass the ordinary rule by
  // itself, so a dot file in it is still left out.
  std::string rest = path == ".well-known" ? "" : path.substr(12);
  return rest.empty() || plainPath(rest);
}

// A depth-first copy that stops at the first error and leaves behind what it has written; copyFrom
// cleans up. The store, the target and the room are borrowed and must outlive it, and the room is
// one budget shared by all files.
struct Copy {
  Store& from;
  const RootDir& to;
  RoomLeft& room;

  Err folder(const std::string& path) {
    auto rows = from.list(path);
    // A folder that vanished after its parent was listed counts as empty, not as a failure.
    if (!rows) return isNotExist(rows.error()) ? Err() : rows.error();
    for (const auto& row : *rows) {
      std::string at = path.empty() ? row.name : path + "/" + row.name;
      if (!copied(at)) continue;
      if (row.dir) {
        if (auto err = to.mkdir(at, 0755)) return err;
        if (auto err = folder(at)) return err;
      } else if (auto err = file(at)) {
        return err;
      }
    }
    return std::nullopt;
  }

  Err file(const std::string& path) {
    auto src = from.open(path);
    // A file gone since the listing is not copied; one that is there but can't be opened fails the copy.
    if (!src) return isNotExist(src.error()) ? Err() : src.error();
    mode_t mode = src->info.st_mode ? (src->info.st_mode & 07777) : 0644;
    // O_EXCL turns a file already present at the target into an error instead of overwriting it.
    auto out = to.openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!out) return out.error();
    // One byte past the room tells a copy that does not fit.
    int64_t cap = room.limited ? std::max<int64_t>(room.left, 0) + 1 : INT64_MAX;
    int64_t copiedBytes = 0;
    char buf[65536];
    // With 10 bytes left the cap is 11: a file of 10 bytes ends on an empty read and fits, while a
    // longer one stops at 11 bytes and is refused below without being read to its end.
    while (copiedBytes < cap) {
      size_t want = size_t(std::min<int64_t>(sizeof buf, cap - copiedBytes));
      auto got = src->read(buf, want);
      if (!got) return got.error();
      if (*got == 0) break;
      // A write may take fewer bytes than asked, so the rest of the buffer is offered again.
      for (size_t done = 0; done < *got;) {
        ssize_t n = ::write(out->get(), buf + done, *got - done);
        if (n < 0) return fsError("write", path, errno);
        done += size_t(n);
      }
      copiedBytes += int64_t(*got);
    }
    if (room.limited && copiedBytes > room.left) return Error(noRoom);
    room.took(copiedBytes);
    return std::nullopt;
  }
};

}  // namespace

Err AccountStore::copyFrom(const std::string& name, const std::string& from) {
  auto [srcOwner, srcName] = sourceOf(from);
  if (auto bad = newPlaceName(name)) return bad;
  if (owner.empty() || placeExists(owner, name) || srcName.empty() || srcName.find('/') != std::string::npos)
    return Error(noSuchPath);
  auto source = placeFor(srcOwner, srcName, who);
  if (!source.found) return Error(noSuchPath);
  RoomLeft left = room();
  if (left.full()) return Error(noRoom);
  auto made = startPlace(owner, name);
  if (!made) return made.error();

  // From here on the new place exists, so a failure has to delete it; otherwise a half-filled copy
  // would hold the name and a second try would be refused by the placeExists check above.
  auto fail = [&](const Error& err) -> Err {
    deletePlace(owner, name);
    return err;
  };
  auto target = RootDir::open(placeDir(owner, name));
  if (!target) return fail(target.error());
  auto store = source.place->store();
  if (auto err = Copy{*store, *target, left}.folder("")) return fail(*err);

  std::string subject = "A copy of " + apexAt({srcOwner, srcName});
  std::string author = who;
  attend(*made, [&](Keeper& k) {
    k.who = author;
    k.subject = subject;
  });
  settle(*made);
  stir(PlaceLoc{owner, ""}, {name});
  return std::nullopt;
}

}  // namespace torvane
