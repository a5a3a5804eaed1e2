#include "protocol/folders.h"

#include <map>
#include <set>

#include "accounts/mailboxes.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/cards.h"
#include "protocol/node_paths.h"
#include "protocol/rows.h"
#include "protocol/zips.h"

namespace torvane {
namespace {

void pageNotFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

// All but the path's last element: "" for a top-level name and for the root itself; a path ending in "/" names
// its folder itself.
std::string folderOf(const std::string& p) { return trimSlashes(cutLast(p, '/').first); }

// "." and "/" stand for the root too.
std::string rootless(const std::string& p) {
  std::string t = trimSlashes(p);
  return t == "." ? "" : t;
}

}  // namespace

bool treeAnswer(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder,
                const std::vector<HereRow>& here) {
  auto query = parseQuery(r.rawQuery);
  if (query.count("zip")) {
    treeZip(w, store, path);
    return true;
  }
  if (query.count("pdf")) {
    refuse(w, notBuiltYet);
    return true;
  }
  if (folder && wantsJSON(r)) {
    treeFolder(w, r, store, path, here);
    return true;
  }
  return treeRead(w, r, store, path);
}

void treeFolder(ResponseWriter& w, Request& r, Store& store, const std::string& path,
                const std::vector<HereRow>& here) {
  if (splitNodePath(path, [&](const std::string& p) { return store.isFile(p); }).ok) {
    // The document readers that list a file's nodes are not in this build.
    refuse(w, notBuiltYet);
    return;
  }
  auto listed = store.list(path);
  if (path == ".zull") {
    // The presence mount's entry is always there, listed or not.
    if (!listed) listed = std::vector<Row>();
    bool found = false;
    for (const auto& row : *listed) found = found || row.name == "here";
    if (!found) {
      Row row;
      row.name = "here";
      listed->push_back(std::move(row));
    }
  }
  if (!listed && isNotExist(listed.error())) return pageNotFound(w);
  if (!listed) {
    logf("folders: %s: %s", path.c_str(), listed.error().text().c_str());
    return refuse(w, serverError);
  }
  std::vector<Row> rows = std::move(*listed);

  // Places and accounts open in the reader's own key.
  std::string key = r.pathValue("key");
  if (!key.empty()) {
    for (auto& row : rows) {
      if (row.key.empty() || !row.url.empty()) continue;
      if (row.key.find('/') == std::string::npos) row.url = "/" + key + "/@" + row.key;
      else if (!row.id.empty() && locByID(row.id)) row.url = "/" + key + "/" + row.id;
    }
  }
  rows = enrichWith(store, path, std::move(rows));

  Self self;
  if (path.empty()) {
    self = cardedSelf(store);
    self.mail = zullMailbox(self.owner, self.name);
    self.here = here;
  }
  writeJSON(w, contentsJSON(self, rowsJSON(rows)));
}

bool treeRead(ResponseWriter& w, Request& r, Store& store, const std::string& path) {
  NodePath at = nodePathAt(store, path);
  if (!at.nodePath) return false;
  if (!at.split.ok) {
    pageNotFound(w);
    return true;
  }
  // A file with steps: its crops, fragments and node bytes come from readers not in this build.
  refuse(w, notBuiltYet);
  return true;
}

void answerRow(ResponseWriter& w, Request& r, Store& store, const std::string& path) {
  if (wantsJSON(r)) {
    if (auto row = rowAt(store, path)) return writeJSON(w, rowJSON(*row));
  }
  w.writeHeader(204);
}

nlohmann::ordered_json stirPayload(Store& store, const std::vector<std::string>& paths) {
  std::map<std::string, nlohmann::ordered_json> dirs;
  std::set<std::string> seen;
  for (const auto& changed : paths) {
    std::string folder = rootless(folderOf(changed));
    for (;;) {
      if (!seen.insert(folder).second) break;
      if (auto rows = store.list(folder)) dirs[folder] = rowsJSON(enrichWith(store, folder, std::move(*rows)));
      if (folder.empty()) break;
      folder = folderOf(folder);
    }
  }
  // A map: its keys in sorted order, like every map on the wire.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json byFolder = nlohmann::ordered_json::object();
  for (auto& [folder, rows] : dirs) byFolder[folder] = std::move(rows);
  out["dirs"] = std::move(byFolder);
  out["paths"] = paths;
  return out;
}

}  // namespace torvane
