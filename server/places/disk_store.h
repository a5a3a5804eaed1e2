#pragma once
// The store over a folder on disk: on the service a place's (or branch's) working tree together with the place's
// backstage, the files that belong to it but never reach git; on the machine a local folder. Every file operation
// goes through a folder handle confined to the folder it lands in, and every write is atomic.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/read_whole.h"
#include "base/fs/root_dir.h"
#include "places/repos.h"
#include "places/store.h"

namespace torvane {

// One of git's own folder names, however it is cased, padded with trailing dots or spaces, or sprinkled with
// invisible format characters: ".git" or "git~1".
bool gitName(std::string_view name);
// Some "/"-separated segment of the path is a git name.
bool inGit(std::string_view path);
// Some segment is a git name or an atomic put's temporary (".zull-put-..."): a name the system keeps for itself,
// never listed, read, written or moved onto by a client.
bool systemPath(std::string_view path);
// A dot name that lives in the backstage: not a git name, kept off the tree by its rule, and a valid name part
// after its dot. ".people", ".domains", ".visits", ".notes" are; ".chats", ".zull", ".well-known" are not.
bool backstageName(std::string_view name);

// A path a store serves: relative, no "." or ".." step, no NUL, nothing inside git's own folder. The router
// cleans paths before; anything else that reaches a disk store names nothing there.
bool storePath(std::string_view path);

// A path with a version suffix: PATH@REF, cut at the last "@", where REF is not empty, does not begin with "-" and
// holds no "/" or blank.
struct AtRef {
  std::string path, ref;
  bool ok = false;
};
AtRef atRef(std::string_view path);

// Reads a whole file (a plain path, not a store path) and decodes its JSON. A file that can't be read leaves out
// as T{}; one that doesn't decode, too; both answer false.
template <class T>
bool readJSON(const std::string& path, T& out) {
  out = T{};
  std::string text;
  if (!readWhole(path, text)) return false;
  try {
    auto j = nlohmann::json::parse(text);
    if constexpr (std::is_same_v<T, nlohmann::json>) out = std::move(j);
    else out = j.template get<T>();
    return true;
  } catch (const std::exception&) {
    out = T{};
    return false;
  }
}

// A folder that a store path landed in, opened confined, and the path inside it. Links inside the folder work,
// except those that lead into the folder's own ".git": the tree never reaches git's files, hooks or the backstage
// by a link, whatever the path says.
struct Landed {
  RootDir dir;
  std::string rest;
  bool backstage = false;

  // An error (404 "no such path") for a descriptor that resolved into the ".git".
  Err guard(int fd) const;
  // Opens a path inside dir, guarded. A walk that meets no link cannot reach the ".git" (store paths never name
  // it), so only a walk through links pays for the guard.
  Result<UniqueFd> open(const std::string& path, int flags) const;
  // The folder at the path inside dir (made with its missing parents, 0755, when make is set), guarded as open is.
  Result<RootDir> folder(const std::string& path, bool make) const;
};

class DiskStore : public Shut, public PastFiles, public Receiver {
 public:
  DiskStore() = default;
  DiskStore(std::string root, std::string id, std::string who, PlaceLoc loc = {}, std::string role = "")
      : root(std::move(root)), id(std::move(id)), who(std::move(who)), loc(std::move(loc)), role(std::move(role)) {}

  std::string root;  // absolute path of the folder
  std::string id;    // place id, place id "@" branch, "@" owner, or the machine's local id
  std::string who;   // the caller's account name, "" for nobody
  PlaceLoc loc;      // zero on the machine and for plain stores of account files
  std::string role;  // the caller's role word at the place

  // The folders this store has opened, kept for its life (one request, mostly) so that each operation does not
  // open them again. Shared by copies of the store.
  struct Opened {
    std::mutex mu;
    std::map<std::string, RootDir> dirs;
  };
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();

  // A cloud place or branch: only these filter by role and have a limited room.
  bool placed() const { return !loc.owner.empty(); }

  Err remove(const std::string& path) override;
  Result<std::string> git(const std::vector<std::string>& args) override;
  Inner inner(const std::string& path) override;
  bool isFile(const std::string& path) override;
  Result<std::vector<Row>> list(const std::string& path) override;
  Err mkdir(const std::string& path) override;
  Err move(const std::string& from, const std::string& to) override;
  Result<OpenFile> open(const std::string& path) override;
  Err put(const std::string& path, BodyReader& r) override;
  Result<std::string> read(const std::string& path) override;
  std::unique_ptr<ContentSource> pastFile(const std::string& path) override;
  // The temporary is made at once, beside the file (its folders made on the way); a chat's files get no receipt.
  // The store's own folder is never made here: one renamed or removed since the request found it stays gone.
  Result<std::unique_ptr<Receipt>> receiving(const std::string& path) override;
  RoomLeft room() override;
  Self self() override;
  std::string branch() override;

  // The first segment is a backstage name, the root has a git dir, and the root itself has no entry of that name
  // (a tree entry shadows the backstage one).
  bool onBackstage(const std::string& path) const;
  // Where a path lands: the folder (the root or the backstage) and the path inside it.
  struct Split {
    std::string folder, rest;
    bool backstage = false;
  };
  Split split(const std::string& path) const;
  // Runs the action on the folder the path lands in; into makes that folder (0755) first when missing.
  Err in(const std::string& path, const std::function<Err(const Landed&)>& action) const;
  Err into(const std::string& path, const std::function<Err(const Landed&)>& action) const;
  Result<Landed> land(const Split& s, bool make) const;
  // The read without the ".people" filter: the file, else the path's version from git.
  Result<std::string> readHere(const std::string& path);

 private:
  Err putHere(const std::string& path, BodyReader& r);
  // After a change outside the chats: the place's keeper is woken; an error passes unchanged.
  Err poked(Err err);
  class Received;
  // The folder the path's file lands in is the given one: looked up afresh, nothing made, nothing cached used.
  bool landsIn(const std::string& path, const RootDir& folder) const;
  void backstageRows(std::vector<Row>& rows) const;
  Self placedSelf();
  Self localSelf();
};

// The disk store of a place or branch for a caller: placeDir's folder, role by roleAt.
DiskStore storeAt(const std::string& owner, const std::string& name, const std::string& id, const std::string& who);

// Branch rows of a cloud place: the head branch first, then every branch working tree in eachBranch's order.
// head is the place's head branch when the caller has it already ("": read it here).
std::vector<Row> branchRows(const std::string& owner, const std::string& name, std::string head = "");
// Branch rows of a checkout: the main working tree's branch, the local branches, then those only the service has
// (local false when the service has the branch too). No owner, no rows.
std::vector<Row> localBranches(const std::string& folder, const std::string& owner, const std::string& name);
// The owner and name a local folder stands for: from its "torvane" remote, else the local account holding it.
std::pair<std::string, std::string> addressAt(const std::string& folder);
// The caller's role at a local folder: the holding local account's record for it, "own" otherwise.
std::string roleOnDisk(const std::string& folder);
// The checkout's upstream ("torvane/" and the branch when git names none).
std::string upstreamRef(const std::string& folder);
// The URL of the upstream's remote ("origin" without an upstream); "" when none.
std::string upstreamURL(const std::string& folder);

// What the machine side tells disk stores about its local folders. Set once as the machine starts; on the
// service nothing is set: no folder mirrors a cloud place and no local account holds any folder.
struct LocalHold {
  std::string owner;               // the local account holding the folder
  std::string role;                // the account's recorded role for the folder; "" when none
  std::optional<int64_t> members;  // the members count of the account's row for the folder
};
struct LocalFolders {
  std::function<bool(const std::string& folder)> clouded;
  std::function<std::optional<std::vector<Row>>(const std::string& folder, const std::string& path)> cloudRows;
  std::function<std::string(const std::string& folder)> localID;
  std::function<std::optional<LocalHold>(const std::string& folder)> holding;
  std::string cloudBase;  // the service's base URL; "https://" and the service domain when empty
};
void setLocalFolders(LocalFolders hooks);
std::string cloudBase();

// The backstage rows of a folder that mirrors a cloud place, served at once from a cache that refreshes in the
// background when older than 5 s; none for a folder that mirrors nothing (its own backstage is read).
std::optional<std::vector<Row>> cloudBackstage(const std::string& folder);
// The cloud backstage changed: the next read refreshes.
void backstageMoved(const std::string& folder);

}  // namespace torvane
