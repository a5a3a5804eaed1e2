#include "accounts/avatars.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fs/unique_fd.h"
#include "base/http/content.h"
#include "places/account_files.h"
#include "places/names.h"
#include "places/repos.h"

namespace torvane {

void handleGetAvatar(ResponseWriter& w, Request& r) {
  std::string name = r.pathValue("name");
  if (!validName(name)) return httpError(w, "404 page not found", 404);
  std::string path = avatarFile(name);
  UniqueFd f(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    w.writeHeader(204);
    return;
  }

  w.header().set("Cache-Control", r.rawQuery.empty() || parseQuery(r.rawQuery).count("v") == 0
                                      ? "max-age=300, stale-while-revalidate=604800"
                                      : "public, max-age=31536000, immutable");
  // Served like any file, but known by its date alone; a name without an extension leaves the type to the bytes.
  FdContent src(f.get(), int64_t(st.st_size));
  serveContent(w, r, "avatar", src, st.st_mtime);
}

}  // namespace torvane
