#pragma once
// Reading a repository's own files as text, without running git.
#include <string>

namespace torvane {

// The folder's ".git", or the folder a "gitdir: " file points to.
std::string gitDirOf(const std::string& folder);
// The git folder joined with its "commondir" file (the git folder itself without one).
std::string gitCommonDir(const std::string& gitDir);
// The value of a key in a section of the common git folder's "config"; "" when none.
// A remote section reads as `remote "NAME"`.
std::string gitConf(const std::string& folder, const std::string& section, const std::string& key);
// The place id kept as torvane.id.
std::string gitID(const std::string& folder);
// The branch HEAD names in the nearest folder holding ".git" at or above the folder;
// "HEAD" when detached, "" when unreadable.
std::string gitHead(const std::string& folder);
// Unquotes a path as git quotes unusual ones; anything else comes back unchanged.
std::string gitUnquote(const std::string& text);
// The folder has a git dir: a ".git" folder, or a file beginning "gitdir: ".
bool hasGitDir(const std::string& folder);
// The backstage of a folder: "backstage" in the common git folder, or the folder itself.
std::string backstageOf(const std::string& folder);

}  // namespace torvane
