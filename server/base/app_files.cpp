/*
 * Serves the web app's files by name from one of two sources behind the same interface: a table
 * linked into the program, or a folder on disk. Both sources check a name with validAppPath before
 * they use it and report failures through fsError with errno codes. makeAppFiles picks the source
 * and keeps it in a process-wide pointer, which appFiles dereferences without a check, so it must
 * run before the first appFiles call.
 */
#include "base/app_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs/root_dir.h"
#include "base/settings.h"
#include "base/text/utf8.h"

namespace torvane {

// end is one past the last byte, so a file's size is end - data and its bytes may hold zeros.
struct EmbeddedFile {
  const char* path;
  const char* data;
  const char* end;
};
extern const EmbeddedFile embeddedWebFiles[];
extern const size_t embeddedWebCount;

// Checks each part between slashes: "js/a.js" passes, while "/a", "a/" and "a//b" fail on an empty
// part and "a/../b" on the dots.
bool validAppPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t i = 0;
  for (;;) {
    size_t j = name.find('/', i);
    std::string_view part = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part == "." || part == "..") return false;
    // A zero byte would end the C string given to open early, and another path than the checked
    // one would be opened.
    if (part.find('\0') != std::string_view::npos) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Missing and bad names fail as the same calls on a folder would, with their codes.
static Error notExist(const char* op, std::string_view name) { return fsError(op, std::string(name), ENOENT); }
static Error invalid(const char* op, std::string_view name) { return fsError(op, std::string(name), EINVAL); }

namespace {

class Embedded : public AppFiles {
 public:
  Result<std::string> read(std::string_view name) const override {
    // validAppPath lets "." through for list; it names a folder, so read refuses it.
    if (!validAppPath(name) || name == ".") return invalid("open", name);
    for (size_t i = 0; i < embeddedWebCount; i++)
      if (name == embeddedWebFiles[i].path)
        return std::string(embeddedWebFiles[i].data, size_t(embeddedWebFiles[i].end - embeddedWebFiles[i].data));
    return notExist("open", name);
  }

  Result<std::vector<AppEntry>> list(std::string_view dir) const override {
    if (!validAppPath(dir)) return invalid("readdir", dir);
    // The slash at the end keeps the folder "js" from also matching "jsx/a.js".
    std::string prefix = dir == "." ? "" : std::string(dir) + "/";
    std::set<std::string> files, dirs;
    for (size_t i = 0; i < embeddedWebCount; i++) {
      std::string_view p = embeddedWebFiles[i].path;
      if (p.substr(0, prefix.size()) != prefix) continue;
      // For the folder "a", the path "a/b/c.js" leaves "b/c.js" and gives the folder "b"; "a/d.js"
      // gives the file "d.js". The sets fold many files under "b" into one entry.
      std::string_view rest = p.substr(prefix.size());
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) files.emplace(rest);
      else dirs.emplace(rest.substr(0, slash));
    }
    // The table holds no folders of its own: one exists only through the files below it. Nothing
    // found therefore means a file's name or an unknown one, and read tells which. An empty root
    // is an empty list.
    if (files.empty() && dirs.empty() && !prefix.empty()) {
      return read(dir).ok() ? fsError("readdir", std::string(dir), ENOTDIR) : notExist("open", dir);
    }
    std::vector<AppEntry> out;
    for (const auto& d : dirs) out.push_back({d, true});
    for (const auto& f : files) out.push_back({f, false});
    std::sort(out.begin(), out.end(), [](const AppEntry& a, const AppEntry& b) { return a.name < b.name; });
    return out;
  }
};

class Folder : public AppFiles {
 public:
  explicit Folder(std::string root) : root_(std::move(root)) {}

  Result<std::string> read(std::string_view name) const override {
    if (!validAppPath(name) || name == ".") return invalid("open", name);
    std::string path = root_ + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open", name);
    struct stat st {};
    // Opening a folder read-only succeeds, so it is told apart here.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fsError("read", std::string(name), EISDIR);
    }
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return errnoError("read", name);
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::vector<AppEntry>> list(std::string_view dir) const override {
    if (!validAppPath(dir)) return invalid("readdir", dir);
    std::string path = dir == "." ? root_ : root_ + "/" + std::string(dir);
    DIR* d = opendir(path.c_str());
    if (!d) return errnoError("open", dir);
    std::vector<AppEntry> out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // stat follows links, so a link to a folder is listed as a folder; an entry that stat fails
      // on is listed as a file.
      bool isDir = stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      out.push_back({name, isDir});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const AppEntry& a, const AppEntry& b) { return a.name < b.name; });
    return out;
  }

 private:
  static Error errnoError(const char* op, std::string_view name) { return fsError(op, std::string(name), errno); }
  std::string root_;
};

// Process-wide, and never destroyed: threads may still read it while the process exits.
AppFiles* theApp = nullptr;
bool developmentFlag = false;

}  // namespace

std::unique_ptr<AppFiles> embeddedApp() { return std::make_unique<Embedded>(); }
std::unique_ptr<AppFiles> folderApp(std::string root) { return std::make_unique<Folder>(std::move(root)); }

// A second call frees the earlier object, so no reference from appFiles may be kept across it.
// Nothing here locks.
void makeAppFiles() {
  std::string src = envText("TORVANE_SRC");
  developmentFlag = !src.empty();
  delete theApp;
  theApp = (developmentFlag ? folderApp(src) : embeddedApp()).release();
}

const AppFiles& appFiles() { return *theApp; }
bool developing() { return developmentFlag; }

}  // namespace torvane
