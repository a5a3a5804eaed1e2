#include "accounts/kept.h"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "base/text/strings.h"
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

// The pairs a sending file holds; empty when any part of it is not a map of two integers.
KeptPairs pairsIn(const std::string& path) {
  KeptPairs out;
  std::string text;
  if (!readWhole(path, text)) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [who, pair] : j.items()) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) return {};
    out[who] = {pair[0].get<int64_t>(), pair[1].get<int64_t>()};
  }
  return out;
}

std::string chatFile(const std::string& owner, const std::string& name, const std::string& kind,
                     const std::string& chat) {
  std::string dir = keptDir(owner, name);
  // A chat id never names a folder above its own.
  if (dir.empty() || chat.empty() || chat.find('/') != std::string::npos || chat == "." || chat == "..") return "";
  return dir + "/" + kind + "/" + chat + ".json";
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

std::string toldFile(const std::string& owner, const std::string& name, const std::string& chat) {
  return chatFile(owner, name, "told", chat);
}
std::string sawFile(const std::string& owner, const std::string& name, const std::string& chat) {
  return chatFile(owner, name, "saw", chat);
}
std::string sendingFile(const std::string& owner, const std::string& name, const std::string& chat) {
  return chatFile(owner, name, "sending", chat);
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

void editKept(const std::string& path, const std::function<bool(KeptPairs&)>& edit) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(keptLock());
  makeFolders(folderOf(path));
  KeptPairs pairs = pairsIn(path);
  if (!edit(pairs)) return;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [who, pair] : pairs) j[who] = nlohmann::json::array({pair.first, pair.second});
  writeAtomic(path, j.dump(), 0644);
}

void editTold(const std::string& owner, const std::string& name, const std::string& chat,
              const std::function<bool(KeptMarks&)>& edit) {
  editKept(toldFile(owner, name, chat), edit);
}

bool markUp(KeptMarks& marks, const std::string& who, int64_t when) {
  auto it = marks.find(who);
  if (it != marks.end() && it->second >= when) return false;
  if (it == marks.end() && when <= 0) return false;
  marks[who] = when;
  return true;
}

int64_t sawUpTo(const std::string& owner, const std::string& name, const std::string& chat, const std::string& who) {
  std::string path = sawFile(owner, name, chat);
  if (path.empty()) return 0;
  KeptMarks marks = marksIn(path);
  auto it = marks.find(lowerASCII(who));
  return it == marks.end() ? 0 : it->second;
}

KeptMarks stoppedLetters(const std::string& owner, const std::string& name) {
  std::string path = stoppedFile(owner, name);
  return path.empty() ? KeptMarks{} : marksIn(path);
}

}  // namespace torvane
