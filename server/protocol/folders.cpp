#include "protocol/folders.h"

#include <algorithm>
#include <map>
#include <set>

#include "accounts/mailboxes.h"
#include "base/docs/doc_tree.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/cards.h"
#include "protocol/files.h"
#include "protocol/names.h"
#include "protocol/node_paths.h"
#include "protocol/node_reads.h"
#include "protocol/pdf.h"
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
    treePDF(w, r, store, path);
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
  NodeSplit doc = splitNodePath(path, [&](const std::string& p) { return store.isFile(p); });
  if (doc.ok) {
    // Into a document: the rows of the nodes at the steps; a file that can't be read or is no document lists none.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    auto bytes = store.read(doc.file);
    DocTree tree = bytes ? docTreeOf(doc.file, *bytes) : DocTree{};
    if (tree.ok) {
      NodeRows found = nodeRows(tree.nodes, tree.text, doc.steps);
      if (!found.ok) return refuse(w, noSuchPath);
      rows = rowsJSON(found.rows);
    }
    writeJSON(w, contentsJSON(Self{}, std::move(rows)));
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
  const std::string& file = at.split.file;
  const auto& steps = at.split.steps;
  // Measure steps first: t[3] is a time even where the file has a node named t.
  if (allMeasureSteps(steps)) {
    measureRead(w, r, store, file, steps);
    return true;
  }
  NodeAt doc = nodeAt(store, path);
  if (doc.tree) {
    NodeWalk walk = nodeWalk(doc.nodes, steps);
    if (walk.ok && walk.node) {
      size_t start = std::min(walk.node->start, doc.text.size());
      size_t end = std::clamp(walk.node->end, start, doc.text.size());
      // A word processor file's offsets count in the text drawn from it, which is what its node is.
      if (extOf(file) == "docx") w.header().set("Content-Type", "text/plain; charset=utf-8");
      serveBlob(w, r, cutLast(file, '/').second, std::string_view(doc.text).substr(start, end - start));
      return true;
    }
    NodeStep first = nodeStep(steps.front());
    for (const auto& top : doc.nodes) {
      if (first.ok && top.name == first.name) {
        toFile(w, r, file, steps, "");
        return true;
      }
    }
  }
  pageNotFound(w);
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
