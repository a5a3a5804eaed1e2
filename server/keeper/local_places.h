#pragma once
// Local place folders and their ids: which folder a keeper or store key stands for.
#include <memory>
#include <string>

namespace torvane {

class Store;

// The folder's id: its torvane.id (with "@" and the branch in a worktree), else one made once for the folder and
// kept for the life of the process. Either way the id is recorded for localAt.
std::string localID(const std::string& folder);
// The folder recorded for a local id; "" when none.
std::string localAt(const std::string& id);
// The folder of an id: the cloud's place folder for an id of the id index, else the local one; "" when neither.
std::string rootOf(const std::string& id);
// The store of a folder with that id: a cloud place's disk store with no reader, else the folder's own disk store.
std::shared_ptr<Store> storeFor(const std::string& folder, const std::string& id);
// "torvane/" and the folder's branch when the head is known and the remote "torvane" has a url; "" otherwise.
std::string upstreamOf(const std::string& folder);

}  // namespace torvane
