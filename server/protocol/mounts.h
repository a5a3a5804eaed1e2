#pragma once
// The paths below ".zull/" of every place that are not files: presence, find and the
// signals to a person's open windows; and the two rules the router asks before writes
// (a typed confirmation, and who may change a chat's files below edit rank).
#include <functional>
#include <string>

#include "base/http/request.h"
#include "places/place.h"
#include "places/store.h"

namespace torvane {

// ".zull/here" and ".zull/here/SESSION"; always answers.
bool hereMount(Place& place, ResponseWriter& w, Request& r, const std::string& rest);
// ".zull/find"; false when rest is not empty (then no mount).
bool findMount(Place& place, ResponseWriter& w, Request& r, const std::string& rest);
// ".zull/go", ".zull/delete", ".zull/signout"; false when rest is not empty.
bool windowMount(Place& place, ResponseWriter& w, Request& r, const std::string& verb, const std::string& rest);

// The lines of a plain-text search of the store's names and texts.
std::string findIn(Store& store, const std::string& query, const std::function<bool(const std::string&)>& sees);
// One signal to each named session of the person (every person's when who is "").
void signalWindows(const std::string& who, const std::string& type, const std::string& at);
// Asks the person's windows to confirm a deletion and says so.
void askedToDelete(ResponseWriter& w, const std::string& who, const std::string& address);
// The name typed to confirm a deletion, when the person's own browser session sent it; else "".
std::string handTyped(const Request& r, const std::string& who);
// Below edit rank only a chat's author changes its files.
bool theirsToSay(Store& store, const std::string& who, const std::string& method, const std::string& path);
// The address names a whole place or account: ".", "/", "@owner", "@owner/place".
bool whole(const std::string& address);

// The outside web address a word means, or "".
std::string siteAt(const std::string& word);

}  // namespace torvane
