#pragma once
// A store held in memory: folders with their rows in the order given, and file contents, for the tests of
// answers whose behaviour depends on a listing's order or on what a store does on a read.
#include <map>
#include <string>
#include <vector>

#include "places/refusals.h"
#include "places/store.h"

namespace torvane::testing {

class MapStore : public Shut {
 public:
  std::map<std::string, std::vector<Row>> folders;
  std::map<std::string, std::string> files;
  std::string name;  // the self's name
  std::vector<std::string> reads;

  // A file row (and its content) in its folder, at the end of the folder's listing.
  Row& file(const std::string& folder, const std::string& fileName, const std::string& bytes, bool exec = false) {
    Row r;
    r.name = fileName;
    r.size = int64_t(bytes.size());
    r.exec = exec;
    r.id = "id-" + fileName;
    files[folder.empty() ? fileName : folder + "/" + fileName] = bytes;
    folders[folder].push_back(std::move(r));
    return folders[folder].back();
  }
  Row& dir(const std::string& folder, const std::string& dirName) {
    Row r;
    r.name = dirName;
    r.dir = true;
    folders[folder].push_back(std::move(r));
    folders.try_emplace(folder.empty() ? dirName : folder + "/" + dirName);
    return folders[folder].back();
  }

  Inner inner(const std::string& path) override { return {std::make_shared<MapStore>(*this), path, true}; }
  bool isFile(const std::string& path) override { return files.count(path) > 0; }
  Result<std::vector<Row>> list(const std::string& path) override {
    auto it = folders.find(path);
    if (it == folders.end()) return Error(noSuchPath);
    return it->second;
  }
  Result<std::string> read(const std::string& path) override {
    reads.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return Error(noSuchPath);
    return it->second;
  }
  Self self() override {
    Self s;
    s.name = name;
    return s;
  }
};

}  // namespace torvane::testing
