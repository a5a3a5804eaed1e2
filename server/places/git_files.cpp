/*
 * Answers questions about a repository by reading its .git entry, HEAD and config as text, without
 * starting git. Lookups first resolve the folder's .git, which may be a directory or a "gitdir: "
 * file. Config is then read from the common folder that linked worktrees share, while HEAD comes
 * from the worktree's own git folder. A file that can't be read gives an empty string or a
 * fallback path, not an error. Nothing is cached, so a call sees the files as they are at that
 * moment.
 */
#include "places/git_files.h"

#include "base/fs/read_whole.h"
#include "base/text/strings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace torvane {
namespace {

// An absolute rel replaces the base. For a worktree, "/r/.git/worktrees/w" with "../.." normalises
// to "/r/.git/" and comes back as "/r/.git".
std::string joined(const std::string& base, const std::string& rel) {
  fs::path p = !rel.empty() && rel[0] == '/' ? fs::path(rel) : fs::path(base) / rel;
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();  // "a/b/.." normalises to "a/"
  return out;
}

}  // namespace

std::string gitDirOf(const std::string& folder) {
  std::string dot = folder + "/.git";
  struct stat st {};
  if (stat(dot.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    if (readWhole(dot, text) && text.rfind("gitdir: ", 0) == 0) return joined(folder, trimSpace(text.substr(8)));
  }
  // Also the answer when there is no .git at all, so callers learn of that only when reading below
  // this path fails.
  return dot;
}

std::string gitCommonDir(const std::string& gitDir) {
  std::string text;
  if (!readWhole(gitDir + "/commondir", text) || trimSpace(text).empty()) return gitDir;
  return joined(gitDir, trimSpace(text));
}

std::string gitConf(const std::string& folder, const std::string& section, const std::string& key) {
  std::string text;
  if (!readWhole(gitCommonDir(gitDirOf(folder)) + "/config", text)) return "";
  std::istringstream lines(text);
  std::string line, current;
  while (std::getline(lines, line)) {
    std::string t = trimSpace(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // The bracket sits at index 0, so the text inside is close - 1 long; with no closing bracket
      // the rest of the line is taken.
      std::string inner = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // Inner words joined by one blank: [remote "torvane"] reads as remote "torvane".
      std::istringstream words(inner);
      std::string w;
      current.clear();
      while (words >> w) current += (current.empty() ? "" : " ") + w;
      continue;
    }
    size_t eq = t.find('=');
    // Keys before the first header have an empty current section. Section and key must match
    // exactly, letter case included.
    if (eq == std::string::npos || current != section) continue;
    if (trimSpace(t.substr(0, eq)) == key) return trimSpace(t.substr(eq + 1));
  }
  return "";
}

std::string gitID(const std::string& folder) { return gitConf(folder, "torvane", "id"); }

std::string gitHead(const std::string& folder) {
  fs::path p = fs::path(folder).lexically_normal();
  for (;;) {
    struct stat st {};
    if (lstat((p / ".git").c_str(), &st) == 0) break;
    // The climb ends at the root, whose parent is itself, or when a relative path has no parent
    // left.
    if (!p.has_parent_path() || p.parent_path() == p) return "";
    p = p.parent_path();
  }
  std::string head;
  if (!readWhole(gitDirOf(p.string()) + "/HEAD", head)) return "";
  head = trimSpace(head);
  const std::string ref = "ref: refs/heads/";
  if (head.rfind(ref, 0) == 0) return head.substr(ref.size());
  // HEAD holds something other than a local branch, such as a bare commit hash.
  return "HEAD";
}

std::string gitUnquote(const std::string& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      if (c == '"') return text;
      out += c;
      continue;
    }
    // After the step, i must still lie before the closing quote. In "a\" the backslash escapes
    // that quote, so the text goes back unchanged.
    if (++i + 1 > text.size() - 1) return text;
    char e = text[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default:
        // Three octal digits make one byte, so the first is at most 3.
        if (e >= '0' && e <= '3') {
          if (i + 2 > text.size() - 2 || text[i + 1] < '0' || text[i + 1] > '7' || text[i + 2] < '0' ||
              text[i + 2] > '7')
            return text;
          // \303 is 3*64 + 0*8 + 3 = 195 and \251 is 169, the two UTF-8 bytes of é. The loop's own
          // step passes the last digit.
          out += char((e - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0'));
          i += 2;
        } else {
          return text;
        }
    }
  }
  return out;
}

bool hasGitDir(const std::string& folder) {
  std::string dot = folder + "/.git";
  struct stat st {};
  if (stat(dot.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  std::string text;
  return S_ISREG(st.st_mode) && readWhole(dot, text) && text.rfind("gitdir: ", 0) == 0;
}

std::string backstageOf(const std::string& folder) {
  std::string dot = folder + "/.git";
  struct stat st {};
  if (stat(dot.c_str(), &st) != 0) return folder;
  // Only a linked worktree's git folder points at a common one; a repository's own ".git" is its common folder.
  if (S_ISDIR(st.st_mode)) return dot + "/backstage";
  // A linked worktree thus shares its repository's backstage. A .git file without the "gitdir: "
  // start falls through to the folder itself.
  if (hasGitDir(folder)) return gitCommonDir(gitDirOf(folder)) + "/backstage";
  return folder;
}

}  // namespace torvane
