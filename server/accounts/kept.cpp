#include "accounts/kept.h"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "places/git_files.h"
#include "places/repos.h"

namespace torvane {
namespace {

// One lock for every kept file of every place: the digest pass decides a chat's readers while holding it.
std::mutex& keptLock() {
  static std::mutex mu;
  return mu;
}

// The map a file holds; empty when it is missing or any part of it is not a map of integers.
KeptMarks marksIn(const std::string& path) {
  KeptMarks out;
  std::string text;
  if (!readWhole(path, text)) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [who, when] : j.items()) {
    if (!when.is_number_integer()) return {};
    out[who] = when.get<int64_t>();
  }
  return out;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string keptDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, baseOf(name));
  // A place that is gone keeps no marks: nothing is made where its folder was.
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return backstageOf(dir) + "/.zull";
}

std::string stoppedFile(const std::string& owner, const std::string& name) {
  std::string dir = keptDir(owner, name);
  return dir.empty() ? "" : dir + "/stopped.json";
}

void editKept(const std::string& path, const std::function<bool(KeptMarks&)>& edit) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(keptLock());
  makeFolders(folderOf(path));
  KeptMarks marks = marksIn(path);
  if (!edit(marks)) return;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [who, when] : marks) j[who] = when;
  writeAtomic(path, j.dump(), 0644);
}

KeptMarks stoppedLetters(const std::string& owner, const std::string& name) {
  std::string path = stoppedFile(owner, name);
  return path.empty() ? KeptMarks{} : marksIn(path);
}

}  // namespace torvane
