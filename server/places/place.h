#pragma once
// A place as the routers see it: a place folder, an account space or the instance place, for one caller. The
// router serves every kind through this one interface.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "places/records.h"
#include "places/repos.h"
#include "places/store.h"

namespace torvane {

class Place;

// A place and whether it was found; a place that was not found is never served.
struct PlaceFound {
  std::shared_ptr<Place> place;
  bool found = false;
};

class Place {
 public:
  virtual ~Place() = default;
  // A place id, id "@" branch, "@" and the owner for an account space, "@" for the instance place.
  virtual std::string ID() = 0;
  // Runs the runnable file at the path and writes its answer.
  virtual void answer(ResponseWriter& w, Request& r, const std::string& path) = 0;
  // The chats this caller may list here.
  virtual std::vector<ChatMeta> chats() = 0;
  // The place a path segment names inside this one.
  virtual PlaceFound enter(const std::string& name) = 0;
  // The place's live event stream, until the client goes.
  virtual void events(ResponseWriter& w, Request& r, const std::string& path) = 0;
  // Whether the caller may act on the path at a level: 1 see, 2 view, 3 edit, 4 own.
  virtual bool may(const std::string& path, int level) = 0;
  // Serves the place named by an address (owner "/" name) found from here.
  virtual void seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) = 0;
  // Sharing and line files.
  virtual void serveBackstage(ResponseWriter& w, Request& r, const std::string& path) = 0;
  virtual std::shared_ptr<Store> store() = 0;
  // The location and the folder on disk.
  virtual std::pair<PlaceLoc, std::string> where() = 0;
  // The caller's account name, "" when anonymous.
  virtual std::string who() = 0;
  // The caller's role word at a place of the service; none at a place the machine keeps.
  virtual std::optional<std::string> cloudRole() { return std::nullopt; }
  // A place the machine keeps in a local folder.
  virtual bool local() { return false; }
  // The path is the service's to answer: the router hands it to serveBackstage.
  virtual bool asksCloud(const std::string& path) { return false; }
  // A local folder linked to its place on the service while the machine is signed in.
  virtual bool clouded() { return false; }
};

// An owner or place name that can stand as one folder name: nothing that climbs out or splits.
bool oneSegment(std::string_view s);

// A place the machine server keeps in a local folder. The service makes none.
bool localPlace(Place& place);

// The location a path segment met inside loc names: "A/B" is place B of account A; another segment is a place
// of loc's owner, or, inside the instance place, the account of that name.
PlaceLoc in(const PlaceLoc& loc, const std::string& segment);

// The role's rank against the dot rule of a path inside a place: reads (levels 1, 2) at the rule's read level,
// writes (3, 4) at its write level.
bool mayWith(const std::string& role, const std::string& path, int level);

// Makes the place of a location for a caller; a proven word lifts an empty role to "see". The start-up installs
// the maker of the service's places.
using PlaceMaker = std::function<std::shared_ptr<Place>(const std::string& owner, const std::string& name,
                                                        const std::string& caller, bool wordProven)>;
void setPlaceMaker(PlaceMaker make);
// The maker's place; null before one is installed.
std::shared_ptr<Place> placeAt(const std::string& owner, const std::string& name, const std::string& caller,
                               bool wordProven);
// The place when it exists and the caller may see it; a missing place and a hidden one look the same.
PlaceFound placeFor(const std::string& owner, const std::string& name, const std::string& caller);

}  // namespace torvane
