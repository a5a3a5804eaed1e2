#pragma once
// What the places layer tells of the changes it makes. The layers above listen (the keeper commits what was
// written, the streams tell their readers); the start-up installs them, and until then nobody hears.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvane {

class PlaceNews {
 public:
  virtual ~PlaceNews() = default;
  // The program wrote files of the tree kept under the id (a place, a branch or a local folder); who is the
  // writer, "" when the write had no caller.
  virtual void wrote(const std::string& id, const std::string& who) {}
  // Paths under a stream key changed where no keeper looks: line files, an account space's places.
  virtual void stirred(const std::string& key, const std::vector<std::string>& paths) {}
  // Any other event of a stream key, with its fields (an object).
  virtual void said(const std::string& key, const std::string& type, const nlohmann::json& fields) {}
  // A place was renamed or deleted: what is derived from the set of places is due again.
  virtual void placesMoved() {}
};

// Adds a listener for the rest of the process.
void hearPlaces(std::shared_ptr<PlaceNews> listener);
// Tells every listener, in the order they were added.
PlaceNews& placeNews();

}  // namespace torvane
