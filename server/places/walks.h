#pragma once
// Walks of the repositories root and small looks at the disk.
#include <cstdint>
#include <functional>
#include <string>

namespace torvane {

// Walks, every folder read in byte order of its names.
void eachIn(const std::string& folder, const std::function<bool(const std::string& name)>& filter,
            const std::function<void(const std::string& name)>& visit);
void eachAccount(const std::function<void(const std::string& name)>& visit);
void eachPlace(const std::string& owner, const std::function<void(const std::string& name)>& visit);
void eachLoc(const std::function<void(const std::string& owner, const std::string& name)>& visit);
bool isDir(const std::string& path);
int64_t mtimeOf(const std::string& path);

}  // namespace torvane
