#pragma once
// The places of the service: a place folder, an account space or the instance place, for one caller.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "places/place.h"

namespace torvane {

// A place on the service, built for one request.
class CloudPlace : public Place {
 public:
  PlaceLoc loc;        // empty name: the owner's account space; both empty: the instance place
  std::string id;      // "" when the id index lacks the place
  std::string caller;  // "" when anonymous
  std::string role;    // the caller's role word at loc

  bool accountSpace() const { return loc.name.empty(); }

  std::string ID() override { return id; }
  void answer(ResponseWriter& w, Request& r, const std::string& path) override;
  std::vector<ChatMeta> chats() override;
  PlaceFound enter(const std::string& name) override;
  void events(ResponseWriter& w, Request& r, const std::string& path) override;
  bool may(const std::string& path, int level) override;
  void seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) override;
  void serveBackstage(ResponseWriter& w, Request& r, const std::string& path) override;
  std::shared_ptr<Store> store() override;
  std::pair<PlaceLoc, std::string> where() override;
  std::string who() override { return caller; }
  std::optional<std::string> cloudRole() override { return role; }

 private:
  bool mayInstance(const std::string& path, int level);
  bool mayAccount(const std::string& path, int level);
};

// The cloud place of a location for a caller; a proven word lifts an empty role to "see".
std::shared_ptr<CloudPlace> cloudAt(const std::string& owner, const std::string& name, const std::string& caller,
                                    bool wordProven);
// Installs cloudAt as the maker of places.
void makeCloudPlaces();

}  // namespace torvane
