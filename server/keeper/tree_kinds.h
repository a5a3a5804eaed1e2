#pragma once
// What a keeper's commit does for each kind of tree, and how a checkout takes in what the cloud has.
#include <memory>
#include <string>

#include "keeper/keeper.h"
#include "keeper/local_accounts.h"

namespace torvane {

// A place or branch of the cloud's id index: everything is staged and committed, authored by who or else the
// place's owner; then the worktree is brought to the new head and "push" and "tree" are told.
std::unique_ptr<TreeKind> cloudTree(Keeper& k);
// A checkout on the machine: only the files a person wrote through the program (the keeper's wrote map) and
// that nobody changed since, then a push on a task of its own.
std::unique_ptr<TreeKind> localTree(Keeper& k, bool foreign);
// A local account folder: its commit adopts the folder's loose entries.
std::unique_ptr<TreeKind> accountTree(Keeper& k, std::shared_ptr<LocalAccount> account);

// A local place whose cloud copy moved: fetch, forward the branches nobody has checked out, and fast-forward the
// checked-out one when its work tree is clean. Holds the keeper's git lock throughout.
void integrate(const std::string& id);
// Fast-forwards every local branch that tracks "torvane/..." and that no worktree has checked out.
void forward(const std::string& folder);

}  // namespace torvane
