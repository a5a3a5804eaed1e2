/*
 * Walks the folders under the repositories root and takes small looks at single paths. eachIn does
 * the reading and sorting; the other walks hand it a folder and a filter, and eachLoc runs
 * eachPlace inside its own visit. Where opendir or stat fails nothing is reported: the walk visits
 * nothing, isDir is false and mtimeOf gives 0.
 */
#include "places/walks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/fs/read_whole.h"
#include "base/text/strings.h"
#include "places/names.h"
#include "places/repos.h"

namespace torvane {

std::string fileText(const std::string& path) { return trimSpace(readWhole(path)); }

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : 0;
}

void eachIn(const std::string& folder, const std::function<bool(const std::string&)>& filter,
            const std::function<void(const std::string&)>& visit) {
  // All names are collected and the folder closed before the first visit, so nested walks hold no
  // outer folder open and a visit may add or remove entries.
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (!filter || filter(n)) visit(n);
}

void eachAccount(const std::function<void(const std::string&)>& visit) {
  std::string users = reposRoot() + "/.users";
  eachIn(
      users, [&](const std::string& n) { return n.find('.') == std::string::npos && !isDir(users + "/" + n); }, visit);
}

void eachPlace(const std::string& owner, const std::function<void(const std::string&)>& visit) {
  if (!validName(owner)) return;
  std::string space = reposRoot() + "/" + owner;
  eachIn(
      space,
      [&](const std::string& n) {
        // lstat accepts .git as a folder, a file or a link, even a dangling one.
        struct stat st {};
        return validNamePart(n) && isDir(space + "/" + n) && lstat((space + "/" + n + "/.git").c_str(), &st) == 0;
      },
      visit);
}

void eachLoc(const std::function<void(const std::string&, const std::string&)>& visit) {
  eachIn(
      reposRoot(),
      [&](const std::string& n) { return !n.empty() && n[0] != '.' && validName(n) && isDir(reposRoot() + "/" + n); },
      [&](const std::string& owner) {
        // The empty name stands for the account space itself, ahead of its places.
        visit(owner, "");
        eachPlace(owner, [&](const std::string& name) { visit(owner, name); });
      });
}

}  // namespace torvane
