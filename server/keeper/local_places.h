#pragma once
// Local place folders and their ids: which folder a keeper or store key stands for.
#include <memory>
#include <string>

namespace torvane {

class Store;

// The folder's id: its torvane.id (with "@" and the branch in a worktree), else one made once for the folder and
// kept for the life of the process. Either way the id is recorded for localAt.
std::string localID(const std::string& folder);
// Gives the folder a real id: its torvane.id is set, and any id made for it is forgotten.
void keyFolder(const std::string& folder, const std::string& id);
// Records an id made for a folder without a torvane.id (an account folder's "@" and owner) in both directions.
void recordLocalID(const std::string& folder, const std::string& id);
// The folder recorded for a local id; "" when none.
std::string localAt(const std::string& id);
// The folder of an id: the cloud's place folder for an id of the id index, else the local one; "" when neither.
std::string rootOf(const std::string& id);
// The store of a folder with that id: a cloud place's disk store with no reader, else the folder's own disk store.
std::shared_ptr<Store> storeFor(const std::string& folder, const std::string& id);
// The folder is a worktree of another repository: its git dir holds a "commondir".
bool isWorktree(const std::string& folder);
// Checks the branch out in the folder: a local one brought forward first, else one tracking "torvane/" and the
// branch. One checkout at a time in the whole process.
bool onBranch(const std::string& folder, const std::string& branch);
// Points the folder's remote of that name at the url, adding it when it has none.
bool setRemote(const std::string& folder, const std::string& remote, const std::string& url);
// "torvane/" and the folder's branch when the head is known and the remote "torvane" has a url; "" otherwise.
std::string upstreamOf(const std::string& folder);

}  // namespace torvane
