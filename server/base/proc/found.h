#pragma once
// Finding outside programs (git, the agent command line, ffmpeg) by name.
#include <functional>
#include <string>
#include <vector>

namespace torvane {

// The folders searched after PATH, in order: ~/.local/bin, ~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin.
// The two in the home folder are left out when HOME is not set.
std::vector<std::string> programDirs();

// The path of an executable file of that name: the folders of PATH in order, then programDirs(). When a check is
// given, the first candidate of a list must pass it; one that fails skips the rest of that list. "" when none fits.
// Empty and relative PATH entries are skipped, so a name never resolves against the working folder.
std::string found(const std::string& name, const std::function<bool(const std::string& path)>& check = nullptr);

}  // namespace torvane
