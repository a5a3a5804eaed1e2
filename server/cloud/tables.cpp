#include "cloud/tables.h"

#include <mutex>

#include "accounts/account_store.h"
#include "accounts/custom_domains.h"
#include "accounts/domains.h"
#include "accounts/signin.h"
#include "base/app_files.h"
#include "cloud/cloud_place.h"
#include "cloud/platform.h"
#include "keeper/keeper.h"
#include "live/events.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/news.h"
#include "places/repos.h"
#include "protocol/address.h"
#include "protocol/files.h"
#include "protocol/folders.h"
#include "protocol/names.h"
#include "protocol/posts.h"
#include "protocol/router.h"

namespace torvane {

Err makeTables() {
  static std::once_flag listeners;
  std::call_once(listeners, [] {
    hearPlaces(streamNews());
    hearPlaces(keeperNews());
    hearPlaces(domainNews());
    // Whoever joins a place's stream lets its keeper look; a join never makes a keeper.
    onJoin([](const std::string& key) { nudge(key); });
    makeCloudPlaces();
    // The keeper's tree events carry the changed folders' listings as the folder answers give them.
    setStirPayload(
        [](Store& store, const std::vector<std::string>& paths) { return nlohmann::json(stirPayload(store, paths)); });
    // A place's site is answered with the place protocol's own tree and file answers.
    setSiteProtocol(SiteProtocol{cleanTreePath,
                                 [](ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder) {
                                   return treeAnswer(w, r, store, path, folder, {});
                                 },
                                 treeFile, posted});
  });
  usePlatform(servicePlatform());
  makeAccountIndexes();
  makeSigninTables();
  makeMachineReadKey();
  makeDotRules(aFace, aLight);
  makeAppFiles();
  makePageGuard();
  makeNameTables();
  return loadLatinLetters();
}

void makeCommandLineTables() {
  makeAppFiles();
  makeNameTables();
}

}  // namespace torvane
