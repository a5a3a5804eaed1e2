#pragma once
// Names as listings, cards and prints see them: a file's extension, the natural
// order of names, and the extensions the web app draws by itself. Those sets are
// read from the app's own view modules, so the server and the app agree on them.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/names.h"
#include "places/store.h"

namespace torvane {

// The part of the path's last element after its last ".", lower-cased; empty when
// that element has no "." or the path ends in "/". ".people" gives "people".
std::string extOf(std::string_view path);

// The extensions that the view modules views/NAME.js of the web app's files
// declare in their "ext: [...]" lists; the name "*" stands for every module
// directly in views/. A module that can't be read adds nothing.
std::set<std::string> extsOf(const std::vector<std::string>& views);

// Made by the start-up, after the web app's files (makeAppFiles), and only
// read afterwards.
void makeNameTables();
// Every view's extensions: files the app shows by itself.
const std::set<std::string>& drawnExts();
// Of the views image, video, pdf, svg and glb: first on a card.
const std::set<std::string>& mediaExts();
// Of the views html, svg and image: what a folder prints as pages.
const std::set<std::string>& printExts();
// Of the view html: printed as frames rather than pictures.
const std::set<std::string>& htmlExts();

// A place's own view module for files the app does not draw: the nearest file
// EXT.js in the folder or a folder above it. The walk is given the listing of a
// folder ("." is the root); the store's viewOf answers the found file as a row.
struct ListedEntry {
  std::string name;
  bool isDir = false;
  std::string id;
};
struct OwnView {
  std::string name;  // the path from the store's root, as "a/abc.js"
  std::string id;
};
using ListFolder = std::function<Result<std::vector<ListedEntry>>(const std::string& folder)>;
std::optional<OwnView> viewAlong(const ListFolder& list, std::string_view folder, std::string_view ext);
// The same through a store: a row with only the module's path from the root as its name, and its id.
std::optional<Row> viewOf(Store& store, std::string_view folder, std::string_view ext);

}  // namespace torvane
