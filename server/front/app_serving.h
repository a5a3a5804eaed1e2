#pragma once
// Serving the web app: a place page's absolute links brought back into its place, the app's own files by their
// paths, and for every other address the app shell with that address's link card.
#include "base/http/request.h"
#include "base/task/task.h"

namespace torvane {

// The front of both servers for what no other route takes.
void serveFront(ResponseWriter& w, Request& r);
// A request whose Referer is a place page of this host goes back into that place (307); false when not.
bool backInPlace(ResponseWriter& w, Request& r);
// A file of the app by its path; false when the path names none.
bool zullAsset(ResponseWriter& w, Request& r);

// The window process's home-ready signal, set once at start before any request: the shell then waits for it,
// at most 10 s. The service has none.
void setHomeReady(Signal ready);

}  // namespace torvane
