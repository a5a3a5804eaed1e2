#pragma once
// What a reader of an account's stream is told of the places its events name: only the places it may see, judged
// as the account listing judges them (the role see at each), with the people each place had when the event was
// told. Events of a place's own stream name paths inside it and are told to every reader alike.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "places/repos.h"

namespace torvane {

// An account key ("@" and the owner) or the instance's ("@"): keys whose events name places by their paths.
bool namesPlaces(const std::string& key);

// The place a path of such a key names, a branch standing for its place: on an account key the path's first
// segment, on the instance key its first two. Account files (a leading dot) and the empty path name none.
std::optional<PlaceLoc> placeNamed(const std::string& key, const std::string& path);

// The places some paths of a key name, each with the people it had when the sight was taken.
class PlaceSight {
 public:
  PlaceSight(std::string key, const std::vector<std::string>& paths);
  // Whether the reader may see what the path names; a path that names no place is for everyone, one that names a
  // place the sight was not taken of for no one.
  bool sees(const std::string& who, const std::string& path) const;
  // Whether the reader may see every place of the sight.
  bool seesAll(const std::string& who) const;
  bool namesNone() const { return people_.empty(); }

 private:
  std::string key_;
  std::map<PlaceLoc, std::shared_ptr<const std::map<std::string, std::string>>> people_;
};

// The paths an event names, by its type: a tree event's paths and listed folders, a move's two ends; none for
// the other types.
std::vector<std::string> pathsOfEvent(const nlohmann::json& event);
// The event as the reader is told it: only the paths it may see; nothing when none is left, and a move whole or
// not at all.
std::optional<nlohmann::json> eventShownTo(const nlohmann::json& event, const PlaceSight& sight,
                                           const std::string& who);

// The paths presence rows (as JSON) name: where each session is, what it hovers over, and its selected points.
std::vector<std::string> pathsOfRows(const nlohmann::ordered_json& rows);
// The rows as the reader is told them: every row stays, but where it is (with what it is doing), what it hovers
// over (with the pointer's position) and each selected point are left out when they name a place the reader may
// not see.
nlohmann::ordered_json rowsShownTo(const nlohmann::ordered_json& rows, const PlaceSight& sight, const std::string& who);

// An unlogged notice whose rows name places of the sight's key, as the reader is told it: the whole text when it may
// see them all, else the notice made again from the rows as they are told to it.
std::shared_ptr<const std::string> noticeFor(const PlaceSight& sight, const std::string& who,
                                             const nlohmann::ordered_json& rows,
                                             const std::shared_ptr<const std::string>& whole,
                                             const std::function<std::string(const nlohmann::ordered_json&)>& make);

// A logged event that names places, told to each reader as it may see it. The sight is taken once, when the
// event is logged; the text each reader is told is kept, so a replay tells the same.
class ToldEvent {
 public:
  ToldEvent(PlaceSight sight, nlohmann::json event, std::shared_ptr<const std::string> whole)
      : sight_(std::move(sight)), event_(std::move(event)), whole_(std::move(whole)) {}
  // Null when nothing of the event is for the reader.
  std::shared_ptr<const std::string> textFor(const std::string& who);

 private:
  const PlaceSight sight_;
  const nlohmann::json event_;
  const std::shared_ptr<const std::string> whole_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> byWho_;
};

}  // namespace torvane
