#pragma once
// Places as git repositories: making them, their branch working trees, renaming,
// deleting and settling.
#include <functional>
#include <string>

#include "base/result.h"

namespace torvane {

// Makes the folder a repository unless it already is one of its own.
Err initPlace(const std::string& folder);
// A new place with its configuration, indexed, its owner listed; gives its id.
Result<std::string> startPlace(const std::string& owner, const std::string& name, const std::string& id = "");
// Before anything is served: each place a killed process left half made is finished or undone. An empty folder
// without a repository goes, freeing its name; one holding files becomes a place around them; a repository
// without its id (or the rest of its making) gets them, and its place in the id index. Nothing in a folder goes.
void mendHalfMade();
// Each branch of the place that has a working tree, as name@branch, in name order.
void eachBranch(const std::string& owner, const std::string& name,
                const std::function<void(const std::string&)>& visit);
// The working tree of base@branch, made from the head branch when the branch is new.
Err addBranch(const std::string& owner, const std::string& name);
// After a push: branch folders in line with the branches.
void syncBranches(const std::string& owner, const std::string& name);
void checkoutHead(const std::string& owner, const std::string& name);
Err renamePlace(const std::string& owner, const std::string& oldName, const std::string& newName);
Err deletePlace(const std::string& owner, const std::string& name);

// The marker of a receive in progress, in the folder's git folder.
std::string receiving(const std::string& folder);
// Repairs what a killed process left: a half-done receive and a stale index lock.
void unstick(const std::string& owner, const std::string& name);

}  // namespace torvane
