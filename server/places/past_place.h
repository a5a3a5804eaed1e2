#pragma once
// A place read at one commit, for a who part or a path segment that names one.
#include <memory>
#include <string>

#include "base/http/request.h"
#include "places/place.h"
#include "places/ref_store.h"

namespace torvane {

// Exactly 40 hexadecimal digits: a commit name, never a branch.
bool commitName(const std::string& s);

// A place read at one commit: reads as the wrapped place does, writes nothing, holds no places.
class PastPlace : public Place {
 public:
  PastPlace(std::shared_ptr<Place> wrapped, std::shared_ptr<RefStore> at)
      : wrapped(std::move(wrapped)), at(std::move(at)) {}

  std::shared_ptr<Place> wrapped;
  std::shared_ptr<RefStore> at;

  std::string ID() override { return wrapped->ID(); }
  void answer(ResponseWriter& w, Request& r, const std::string& path) override { wrapped->answer(w, r, path); }
  std::vector<ChatMeta> chats() override { return wrapped->chats(); }
  PlaceFound enter(const std::string&) override { return {}; }
  void events(ResponseWriter& w, Request& r, const std::string& path) override { wrapped->events(w, r, path); }
  bool may(const std::string& path, int level) override;
  void seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) override {
    wrapped->seek(w, r, at, rest);
  }
  void serveBackstage(ResponseWriter& w, Request& r, const std::string& path) override {
    wrapped->serveBackstage(w, r, path);
  }
  std::shared_ptr<Store> store() override { return at; }
  std::pair<PlaceLoc, std::string> where() override { return wrapped->where(); }
  std::string who() override { return wrapped->who(); }
};

// The place at the commit, when its store is a place folder's and the repository holds that commit.
PlaceFound pastOf(const std::shared_ptr<Place>& place, const std::string& commit);

struct AsOf {
  std::shared_ptr<Place> place;
  bool found = false;
  bool commitForm = false;  // the segment was NAME@ and 40 hex digits; the router then tries nothing else
};
// A segment NAME@COMMIT: the place NAME inside this one, at the commit.
AsOf asOf(const std::shared_ptr<Place>& place, const std::string& segment);

}  // namespace torvane
