#pragma once
// The tree answers that come before plain files: a zip of a folder, a PDF print, a folder listing as JSON and a
// read into a document; and the row and tree-event payload that the edits and the keeper send.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "live/presence.h"
#include "places/store.h"

namespace torvane {

// ?zip (any value, even empty), else ?pdf, else a folder's JSON when folder is set and JSON is wanted, else a node
// read. False only when nothing was answered, so that the file answer follows.
bool treeAnswer(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder,
                const std::vector<HereRow>& here);

// The folder as contents: its enriched rows, and at the root the store's self with its mailbox and who is here.
void treeFolder(ResponseWriter& w, Request& r, Store& store, const std::string& path, const std::vector<HereRow>& here);

// A read of FILE/steps; false when the path is no node path.
bool treeRead(ResponseWriter& w, Request& r, Store& store, const std::string& path);

// The path's row as JSON when it exists and JSON is wanted; else 204 with no body.
void answerRow(ResponseWriter& w, Request& r, Store& store, const std::string& path);

// The payload of a "tree" event: {"dirs": folder -> its enriched rows, "paths": the paths}, each changed path's
// folder and its ancestors listed once ("" is the root).
nlohmann::ordered_json stirPayload(Store& store, const std::vector<std::string>& paths);

}  // namespace torvane
