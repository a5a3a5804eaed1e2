#pragma once
// A folder on the machine served as a place: the machine's account folders and the places in them. What only the
// service holds is relayed to the folder's place there, whole.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/request.h"
#include "places/place.h"

namespace torvane {

class LocalPlace : public Place {
 public:
  LocalPlace(std::string root, std::string id) : root(std::move(root)), id(std::move(id)) {}
  std::string root;
  std::string id;

  std::string ID() override { return id; }
  void answer(ResponseWriter& w, Request& r, const std::string& path) override;
  std::vector<ChatMeta> chats() override;
  PlaceFound enter(const std::string& name) override;
  void events(ResponseWriter& w, Request& r, const std::string& path) override;
  bool may(const std::string& path, int level) override;
  void seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) override;
  void serveBackstage(ResponseWriter& w, Request& r, const std::string& path) override;
  std::shared_ptr<Store> store() override;
  std::pair<PlaceLoc, std::string> where() override { return {PlaceLoc{}, root}; }
  std::string who() override { return ""; }
  bool local() override { return true; }
  bool asksCloud(const std::string& path) override;
  bool clouded() override;
};

// The local place of a folder with its id.
std::shared_ptr<Place> localPlaceAt(const std::string& root, const std::string& id);

// The folder has a cloud line and the machine is signed in.
bool clouded(const std::string& folder);
// Relays the request whole to the path of the folder's place on the service: the service's status, 0 when none
// came.
int relayWhole(ResponseWriter& w, Request& r, const std::string& folder, const std::string& path);

// Installs what the machine side adds below it: the disk stores' view of local folders, presence sent on to the
// service, the bridge of event streams. The window process calls it once as it starts.
void startLocalSide();

}  // namespace torvane
