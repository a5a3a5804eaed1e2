#include "accounts/avatars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/fs/unique_fd.h"
#include "base/http/sniff.h"
#include "places/account_files.h"
#include "places/names.h"
#include "places/repos.h"

namespace torvane {

namespace {

std::string httpTime(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHttpTime(const std::string& text, time_t& out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return false;
  out = timegm(&tm);
  return true;
}

}  // namespace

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
  std::string bytes;
  bytes.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(f.get(), bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  bytes.resize(got);

  Headers& h = w.header();
  h.set("Cache-Control", r.rawQuery.empty() || parseQuery(r.rawQuery).count("v") == 0
                             ? "max-age=300, stale-while-revalidate=604800"
                             : "public, max-age=31536000, immutable");
  h.set("Last-Modified", httpTime(st.st_mtime));
  time_t since = 0;
  std::string ims = r.header.get("If-Modified-Since");
  if (!ims.empty() && !r.header.has("If-None-Match") && parseHttpTime(ims, since) && st.st_mtime <= since) {
    w.writeHeader(304);
    return;
  }
  if (!h.has("Content-Type")) h.set("Content-Type", sniffContentType(bytes));
  h.set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(bytes);
}

}  // namespace torvane
