#pragma once
// The web app's files: carried inside the program, or read from the folder that
// TORVANE_SRC names (so that edits show at once while developing).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvane {

struct AppEntry {
  std::string name;
  bool isDir = false;
};

class AppFiles {
 public:
  virtual ~AppFiles() = default;
  // A file's bytes. Names are slash-separated, relative, with no empty, "." or ".."
  // element ("." alone names the root for list).
  virtual Result<std::string> read(std::string_view name) const = 0;
  // A folder's entries in name order.
  virtual Result<std::vector<AppEntry>> list(std::string_view dir) const = 0;
};

bool validAppPath(std::string_view name);

// The files carried in the program.
std::unique_ptr<AppFiles> embeddedApp();
// The files of a folder on disk, read afresh at every call.
std::unique_ptr<AppFiles> folderApp(std::string root);

// Made by the start-up: TORVANE_SRC when set and not empty, else the program's own.
void makeAppFiles();
const AppFiles& appFiles();
bool developing();

}  // namespace torvane
