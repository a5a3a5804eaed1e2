/*
 * Rewrites the people lines of places and builds two lists from the accounts and places there are.
 * Line changes go through one setter, which refuses the owner's line, writes, and only then
 * reports newcomers. Invitations are lines keyed by an e-mail address; claiming them puts the same
 * role under the account name through that setter. The history is worked out from file times on
 * each call.
 */
#include "accounts/people.h"

#include "base/fs/read_whole.h"
#include "base/text/strings.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <sstream>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/digests.h"
#include "base/fs/atomic.h"
#include "base/json/json.h"
#include "base/text/names.h"
#include "live/events.h"
#include "places/account_files.h"
#include "places/git_files.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {
// Empty lines are dropped and a last line without a newline gains one. Keys that are addresses or
// "*" keep their line as it is, as do accounts for which no address is found.
std::string withEmails(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t nl = bytes.find('\n', i);
    std::string line(bytes.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (!line.empty()) {
      std::string name = trimSpace(line.substr(0, line.find(' ')));
      std::string email = isEmail(name) || name == "*" ? "" : emailOf(name);
      out += email.empty() ? line + "\n" : line + " " + email + "\n";
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

Err members(const PlaceLoc& at, const std::map<std::string, std::string>& changes) {
  for (const auto& [key, _] : changes)
    if (lowerASCII(key) == lowerASCII(at.owner) && !at.owner.empty())
      return Error(
          Refusal{403, at.owner + " owns " + placeAddress(at.owner, at.name) + ", its address: their line stays"});
  // Taken before the write, since afterwards each new key would already be listed. A blank text
  // removes a line, so its key is no newcomer.
  Lines before = listed(at);
  std::vector<std::string> newcomers;
  for (const auto& [key, text] : changes)
    if (!trimSpace(text).empty() && before.find(key) == before.end()) newcomers.push_back(key);
  if (auto err = relines(at, ".people", changes)) return err;
  sawAll(at, newcomers);
  return std::nullopt;
}

bool keeps(const PlaceLoc& at, const std::string& key) {
  if (lowerASCII(key) == lowerASCII(at.owner) && !at.owner.empty()) return true;
  return at.owner.empty() && at.name.empty() && accountExists(key);
}

// The comparison is strict: a person with "edit" is outranked by an "own" line but not by another
// "edit" line.
bool outranks(const PlaceLoc& at, const std::string& person, const std::string& lineRest) {
  return roleRank(roleOf(lineRest).first) > roleRank(roleAt(at.owner, at.name, person));
}

void claimInvites(const std::string& email, const std::string& name) {
  std::string key = lowerASCII(email);
  // The places are gathered first, so this function rewrites no line file while the walk is still
  // going on.
  std::vector<PlaceLoc> found;
  eachLoc([&](const std::string& owner, const std::string& place) {
    PlaceLoc at{owner, place};
    if (listed(at).count(key)) found.push_back(at);
  });
  found.push_back(PlaceLoc{});
  for (const auto& at : found) {
    std::string rest = role(at, key);
    if (trimSpace(rest).empty()) continue;
    // Values are whole lines, key first: an invitation "view" taken by ann becomes "ann view", and
    // the empty value then drops the address line.
    members(at, {{name, name + " " + rest}});
    members(at, {{key, ""}});
  }
}

std::string peopleLog() {
  struct Event {
    int64_t when;
    std::string author, email, subject;
  };
  std::vector<Event> events;
  eachAccount([&](const std::string& name) {
    std::string email = emailOf(name);
    eachPlace(name, [&](const std::string& place) {
      std::string git = placeDir(name, place) + "/.git";
      int64_t made = mtimeOf(git + "/description");
      // The git folder's own time stands in when the description gives 0; if both give 0, the
      // place gets no event.
      if (made == 0) made = mtimeOf(git);
      if (made >= 1) events.push_back({made, name, email, "made " + place});
    });
    int64_t joined = mtimeOf(accountFile(name) + ".email");
    if (joined == 0) joined = mtimeOf(accountFile(name));
    if (joined >= 1) events.push_back({joined, name, email, trimSpace("joined " + email)});
  });
  // Newest first; the stable sort keeps the walk's order among equal times, so an account's places
  // stay ahead of its joining.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.when > b.when; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    time_t t = time_t(e.when);
    tm g{};
    gmtime_r(&t, &g);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &g);
    nlohmann::ordered_json j;
    j["hash"] = "";
    j["date"] = date;
    j["author"] = e.author;
    j["email"] = e.email;
    j["subject"] = e.subject;
    j["files"] = nlohmann::ordered_json::array();
    out.push_back(j);
  }
  return toWire(out);
}

std::vector<Row> listPublicPlaces() {
  std::vector<Row> out;
  for (auto& r : seen("", ""))
    if (!r.live.empty() && !emailOf(r.owner).empty()) out.push_back(std::move(r));
  return out;
}

}  // namespace torvane
