#pragma once
// Sharing: who may change which line of a place's ".people", changes one line at a time or as a whole file, the
// invitations of people newly listed, and people asking to be let in.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/result.h"
#include "places/repos.h"
#include "places/store.h"

namespace torvane {

// One line's change: its key and its new rest; an empty key with no error changes nothing.
struct LineChange {
  std::string key, rest;
};

// The change that giving who the role text at the place makes, or why the caller may not make it.
Result<LineChange> sharing(const std::string& caller, const PlaceLoc& at, const std::string& who,
                           const std::string& roleText);
// sharing, then its change written with e-mail addresses invited.
Err share(const std::string& caller, const PlaceLoc& at, const std::string& who, const std::string& roleText);
// The key whose line removing who takes away, or why the caller may not.
Result<std::string> unsharing(const std::string& caller, const PlaceLoc& at, const std::string& who);
Err unshare(const std::string& caller, const PlaceLoc& at, const std::string& who);

// Key to new rest ("" removes the line).
using LineChanges = std::map<std::string, std::string>;
// Writes the changes in one go, then invites each person who had no line before: every account, and e-mail
// addresses when asked to.
Err letIn(const PlaceLoc& at, const std::string& caller, const LineChanges& changes, bool inviteEmails);

// A whole ".people" or ".domains" as the line changes that reach it; nothing is written when one is refused.
Err repeople(const std::string& caller, const PlaceLoc& at, std::string_view bytes);
Err redomainsWhole(const std::string& caller, const PlaceLoc& at, std::string_view bytes);

// A person asks to be let in: listed at once in a plainly public place, else the editors are told.
Err askIn(const PlaceLoc& at, const std::string& who);
void askedIn(const PlaceLoc& at, const std::string& who);

// The share endpoint: PUT and DELETE of ".people/WHO" and ".domains/KEY" below a place.
void serveShare(ResponseWriter& w, Request& r, const PlaceLoc& at, const std::string& caller, const std::string& rest);

// A place's store whose line files are written whole: a put or delete of ".people" or ".domains" becomes the line
// changes of the sharing rules. Everything else goes to the wrapped store.
class WholeLines : public Store {
 public:
  WholeLines(std::shared_ptr<Store> inner, std::string caller, PlaceLoc at)
      : inner_(std::move(inner)), caller_(std::move(caller)), at_(std::move(at)) {}

  Err remove(const std::string& path) override;
  Result<std::string> git(const std::vector<std::string>& args) override { return inner_->git(args); }
  Inner inner(const std::string& path) override { return inner_->inner(path); }
  bool isFile(const std::string& path) override { return inner_->isFile(path); }
  Result<std::vector<Row>> list(const std::string& path) override { return inner_->list(path); }
  Err makePlace(const std::string& name, const std::string& id) override { return inner_->makePlace(name, id); }
  Err mkdir(const std::string& path) override { return inner_->mkdir(path); }
  Err move(const std::string& from, const std::string& to) override { return inner_->move(from, to); }
  Result<OpenFile> open(const std::string& path) override { return inner_->open(path); }
  Err put(const std::string& path, BodyReader& r) override;
  Result<std::string> read(const std::string& path) override { return inner_->read(path); }
  RoomLeft room() override { return inner_->room(); }
  Self self() override { return inner_->self(); }
  std::string branch() override { return inner_->branch(); }

 private:
  std::shared_ptr<Store> inner_;
  std::string caller_;
  PlaceLoc at_;
};

}  // namespace torvane
