#pragma once
// Prints: a page, or a folder's pages, drawings and pictures as a deck of 1920 by 1080 pixel slides, one a PDF page.
// The browser program prints them headless from a loopback server made for that one print, which serves only the
// print's sheet and what the reader may read of the place.
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

// The tree paths to print, in order: a path that can't be listed prints itself; a folder, its pages, drawings and
// pictures in listing order (no folders, links or hidden names), its index.html left out when others are there.
std::vector<std::string> framesOf(Store& store, const std::string& path);

// The one page that holds the frames: an iframe for a page (or anything that is no drawing or picture), an img for
// a drawing or picture, each a slide of its own.
std::string sheetOf(const std::vector<std::string>& frames);

// The print's file name without ".pdf": the path's last segment without its extension, the place's name at the
// root, "print" when that is empty.
std::string pdfName(Store& store, const std::string& path);

// The bytes as the download NAME.pdf.
void servePDF(ResponseWriter& w, Store& store, const std::string& path, std::string_view pdf);

// One answer of the print server: any Host but the print's own is 404; "/.print" is the sheet; any other path is a
// file of the tree as the place's own file answer gives it, but nothing the reader can't read at the tree's own
// level: git's names, the dot names kept off the tree (the chats, the mounts, the backstage) are 404.
void printAnswer(ResponseWriter& w, Request& r, Store& store, const std::string& host, const std::string& sheet);

// The browser program: TORVANE_BROWSER, else chromium/zull beside the running program.
std::string browserProgram();

// Prints the path with the browser program, one print at a time, and answers the PDF or a refusal.
// TORVANE_PRINT_TIMEOUT (seconds, 90 by default) bounds the browser's run from the moment it holds the turn.
void treePDF(ResponseWriter& w, Request& r, Store& store, const std::string& path);

}  // namespace torvane
