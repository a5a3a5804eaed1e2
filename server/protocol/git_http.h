#pragma once
// Git's smart HTTP at a place's address followed by ".git": the caller, the role and the room are checked here and
// the place guarded; git's own CGI program speaks the protocol.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "places/room.h"

namespace torvane {

struct GitPath {
  std::string owner, name, rest;
  // The path has a ".git" with an owner and a "/" before it: a git path, served when ok and answered 404 when not.
  bool shaped = false;
  // Owner and name are both valid name parts.
  bool ok = false;
};
// "/OWNER/NAME.git/REST" by the first ".git" anywhere in the path: /alice/notes.git/info/refs gives alice, notes
// and /info/refs.
GitPath gitPath(std::string_view path);

// The most one push may carry: the room left, and never more than half of the disk's free space beyond 1 GiB when
// that could be measured (free below 0: it could not).
int64_t pushCap(const RoomLeft& room, int64_t free);

// One request of git's smart HTTP for the place owner/name; rest is what follows ".git".
void serveGit(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name,
              const std::string& rest);

}  // namespace torvane
