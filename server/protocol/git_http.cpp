#include "protocol/git_http.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "accounts/signin.h"
#include "base/fs/unique_fd.h"
#include "base/http/cgi.h"
#include "base/settings.h"
#include "keeper/keeper.h"
#include "live/events.h"
#include "places/apex.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/place_gate.h"
#include "places/place_repos.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

constexpr int64_t kKeptFree = 1073741824;  // 1 GiB of the repositories' disk is never given to a push
constexpr size_t kChunk = 64 * 1024;

const Refusal tooBig{413, "too big for the room left"};

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The spool read back from its start.
class FileBody : public BodyReader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) return Error::fromErrno(errno, "spool: read failed");
    }
  }

 private:
  int fd_;
};

// A body that came without a length, kept in the temporary folder until the request ends.
struct Spool {
  UniqueFd fd;
  std::string path;
  ~Spool() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Copies the whole body into the spool; its size, or none when it could not be read or written whole.
std::optional<int64_t> spoolInto(Spool& spool, BodyReader& body) {
  std::string buf(kChunk, '\0');
  int64_t size = 0;
  for (;;) {
    auto got = body.read(buf.data(), buf.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    if (!writeAll(spool.fd.get(), buf.data(), *got)) return std::nullopt;
    size += int64_t(*got);
  }
  if (lseek(spool.fd.get(), 0, SEEK_SET) != 0) return std::nullopt;
  return size;
}

void askForCredentials(ResponseWriter& w, const Request& r) {
  w.header().set("WWW-Authenticate", "Basic realm=\"torvane\"");
  httpError(w, r.header.has("Authorization") ? "bad credentials" : "sign in first", 401);
}

}  // namespace

GitPath gitPath(std::string_view path) {
  GitPath p;
  if (path.empty() || path[0] != '/') return p;
  path.remove_prefix(1);
  size_t dotGit = path.find(".git");
  if (dotGit == std::string_view::npos) return p;
  std::string_view before = path.substr(0, dotGit);
  size_t slash = before.find('/');
  if (slash == std::string_view::npos) return p;
  p.shaped = true;
  p.owner = std::string(before.substr(0, slash));
  p.name = std::string(before.substr(slash + 1));
  p.rest = std::string(path.substr(dotGit + 4));
  // A name followed by "/.git" keeps its slash and is no name: such paths are refused, never served.
  p.ok = validNamePart(p.owner) && validNamePart(p.name);
  return p;
}

int64_t pushCap(const RoomLeft& room, int64_t free) {
  int64_t cap = room.limited ? room.left : std::numeric_limits<int64_t>::max();
  if (free >= 0) cap = std::min(cap, (free - kKeptFree) / 2);
  return cap;
}

void serveGit(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name,
              const std::string& rest) {
  if (rest.empty() || rest == "/") {
    w.header().set("Location", escapePathText("/" + owner + "/" + name));
    w.writeHeader(302);
    return;
  }
  // Who asks comes first: a caller who is not signed in learns nothing of the place, and git asks for credentials.
  std::string token = tokenFromRequest(r);
  auto caller = token.empty() ? std::nullopt : accountByToken(token);
  if (!caller) return askForCredentials(w, r);
  int rank = placeExists(owner, name) ? roleRank(roleAt(owner, name, *caller)) : levelNone;
  if (rank < levelSee) return httpError(w, "404 page not found", 404);
  if (rank < levelEdit) {
    std::string at = apexAt({owner, name});
    return httpError(w, "only who edits " + at + " has its history; a copy of what you see is zull put '<name>/' " + at,
                     403);
  }

  bool push = r.query("service") == "git-receive-pack" || endsWith(rest, "/git-receive-pack");
  bool receives = endsWith(rest, "/git-receive-pack");
  std::string id = idByLoc(owner, name).value_or("");
  // A fetch settles only when the place is free at once, so that fetches run side by side; one that finds the place
  // busy serves what is committed.
  settlePlace(owner, name, !push);
  auto gate = lockPlace(id, !push);

  Request run = r;
  run.path = "/" + name + "/.git" + rest;
  run.rawPath.clear();

  RoomLeft charged;
  int64_t cap = std::numeric_limits<int64_t>::max();
  std::optional<CappedBody> capped;
  std::optional<Keeping> keeping;
  if (push) {
    RoomLeft room = roomOf(owner);
    if (room.full()) return refuse(w, Error(noRoom));
    cap = pushCap(room, diskFree(reposRoot()));
    if (cap < 1) return httpError(w, "the cloud is out of room for now", 507);
    if (run.contentLength > cap) return refuse(w, Error(tooBig));
    if (room.limited && run.body) {
      charged = RoomLeft{owner, true, cap};
      capped.emplace(*run.body, cap, tooBig);
      keeping.emplace(*capped, charged);
    }
  } else {
    // A fetch keeps nothing, but its spool must not fill the disk either.
    cap = pushCap(RoomLeft{}, diskFree(reposRoot()));
  }

  Spool spool;
  std::shared_ptr<BodyReader> body = run.body;
  if (keeping) body = std::shared_ptr<BodyReader>(std::shared_ptr<BodyReader>(), &*keeping);
  if (run.contentLength < 0 && run.body) {
    std::string dir = setting("TMPDIR", "/tmp");
    std::string pattern = dir + "/torvane-recv-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return httpError(w, "temp", 500);
    spool.fd.reset(fd);
    spool.path = pattern;
    std::optional<CappedBody> spoolCap;
    BodyReader* from = body.get();
    if (!keeping) from = &spoolCap.emplace(*run.body, cap, tooBig);
    auto size = spoolInto(spool, *from);
    if (!size) return refuse(w, Error(tooBig));
    body = std::make_shared<FileBody>(spool.fd.get());
    run.contentLength = *size;
    run.header.del("Transfer-Encoding");
  }
  run.body = body;

  std::string marker = receives ? receiving(placeDir(owner, name)) : "";
  if (!marker.empty()) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);
      ::close(fd);
    }
  }

  CgiProgram cgi;
  cgi.program = gitFound();
  cgi.args = {"http-backend"};
  cgi.env = {"GIT_PROJECT_ROOT=" + placeDir(owner, ""), "GIT_HTTP_EXPORT_ALL=1", "REMOTE_USER=" + owner,
             "GIT_TERMINAL_PROMPT=0"};
  cgi.root = "/";
  serveCGI(w, run, cgi);

  if (!marker.empty()) {
    ::unlink(marker.c_str());
    checkoutHead(owner, name);
    syncBranches(owner, name);
    emit(id, "push");
    if (!id.empty()) attend(id);
  }
}

}  // namespace torvane
