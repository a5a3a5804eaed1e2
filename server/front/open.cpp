/*
 * Turns the body of POST /open into a place's base path, or a link into the address it names.
 * handleOpen tries the place as the caller sees it, then with the place's word, and answerOpen
 * writes the result for both. A wrong word waits in holdWordGate before its 401, in a table of
 * gates shared by the whole process.
 */
#include "front/open.h"

#include <openssl/sha.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "accounts/custom_domains.h"
#include "accounts/mailboxes.h"
#include "accounts/signin.h"
#include "accounts/tokens.h"
#include "base/http/answers.h"
#include "base/http/mux.h"
#include "base/text/strings.h"
#include "live/presence.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

constexpr size_t kBodyLimit = 4096;

// One gate per address line, kept only while some wrong word holds or waits for it, and keyed by the line's
// hash: a flood of made-up lines costs a few bytes each, and only while they wait.
struct WordGate {
  std::mutex held;
  int users = 0;  // guarded by the table's lock
};
// The table's lock is held only to find, count or erase gates, never during a hold, so one line's
// wait does not stall another's.
struct WordGates {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<WordGate>> byLine;  // guarded by mu
};
// Allocated once and never destroyed, so a thread still waiting at a gate during exit doesn't lose
// the table under it.
WordGates& wordGates() {
  static auto* gates = new WordGates();
  return *gates;
}

// The key is the 32 raw digest bytes, so its size doesn't depend on the line's length.
std::string lineHash(const std::string& line) {
  std::string key = "word " + line;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void answerText(ResponseWriter& w, const std::string& text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write(text);
}

// Serves for malformed names as well as places not found, so the answer doesn't tell them apart.
void noSuchAddress(ResponseWriter& w) { httpError(w, "no such address", 404); }

}  // namespace

// Blocks the calling thread. With a hold of one second, three wrong words arriving together for
// one line leave after about 1, 2 and 3 seconds.
void holdWordGate(const std::string& line, std::chrono::milliseconds hold) {
  WordGates& gates = wordGates();
  std::string key = lineHash(line);
  WordGate* gate;
  {
    std::lock_guard lock(gates.mu);
    auto& slot = gates.byLine[key];
    if (!slot) slot = std::make_unique<WordGate>();
    gate = slot.get();
    // Counted before the table's lock is let go: a gate with users is not erased, so the pointer
    // stays good through the wait.
    gate->users++;
  }
  {
    std::lock_guard held(gate->held);
    std::this_thread::sleep_for(hold);
  }
  // The gate's own lock ended with the block above, so the last user never erases a locked mutex.
  std::lock_guard lock(gates.mu);
  if (--gate->users == 0) gates.byLine.erase(key);
}

size_t wordGatesInUse() {
  WordGates& gates = wordGates();
  std::lock_guard lock(gates.mu);
  return gates.byLine.size();
}

// On the service domain, a link ending in /ann/notes/ gives "ann/notes". On a custom domain
// serving ann/notes, /a.md gives "ann/notes/a.md". Port, query and fragment are left out.
std::optional<std::string> addressOfURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->host().empty()) return std::nullopt;
  std::string host = lowerASCII(url->host());
  std::string path = trimSlashes(url->path());
  if (host == serviceDomain()) return path;
  auto site = domainHost(host);
  if (!site) return std::nullopt;
  return trimSlashes(cleanPath("/" + site->owner + "/" + site->name + "/" + path));
}

PlaceFound cloudHome(const std::string& name) { return placeFor(name, "", name); }

void answerOpen(ResponseWriter& w, Request& r, Place& place, const std::string& base, const HomeOf& home) {
  std::string url = base + "/" + place.ID();
  if (!wantsJSON(r)) return answerText(w, url);
  Self s = place.store()->self();
  s.mail = zullMailbox(s.owner, s.name);
  s.here = here(place.ID());
  if (s.me) {
    // Cleared first, so the field stays empty unless home finds the caller's space.
    s.me->place.clear();
    if (home) {
      auto own = home(s.me->username);
      if (own.found && own.place) s.me->place = base + "/" + own.place->ID();
    }
  }
  nlohmann::ordered_json out = selfJSON(s);
  out["url"] = url;
  writeJSON(w, out);
}

void handleOpen(ResponseWriter& w, Request& r) {
  bool tooLong = false;
  auto read = r.readUpTo(kBodyLimit, &tooLong);
  // A longer body is cut, not refused; what was not read ends the connection after the answer.
  if (tooLong) w.closeAfterAnswer();
  std::string body = read ? trimSpace(*read) : "";
  auto [line, rest] = cutFirst(body, '\n');

  if (line.find("://") != std::string::npos) {
    auto address = addressOfURL(line);
    if (!address) return httpError(w, "not an address", 404);
    return answerText(w, *address);
  }
  std::string word = collapsed(rest);
  std::string caller = accountByToken(tokenFromRequest(r)).value_or("");

  auto [owner, nameBranch] = cutFirst(line, '/');
  // Names come from the body: one that is no single folder name names nothing, before any file is read.
  if (!owner.empty() && !oneSegment(owner)) return noSuchAddress(w);
  // A name without an owner, as in "/notes", is refused; an owner alone or an empty line goes on
  // to placeFor.
  if (!nameBranch.empty() && (!oneSegment(nameBranch) || owner.empty())) return noSuchAddress(w);
  std::string name = nameBranch.empty() ? "" : placeName(owner, nameBranch);

  // Tried before the word, so a caller who can already see the place is neither asked for one nor
  // held.
  auto seen = placeFor(owner, name, caller);
  if (seen.found) return answerOpen(w, r, *seen.place, "/" + wordKey(caller, ""), cloudHome);

  std::string expected = nameBranch.empty() ? "" : wordOf(owner, name);
  if (!expected.empty()) {
    if (!sameText(word, expected)) {
      // An empty word is a question rather than a guess and gets its 401 at once.
      if (!word.empty()) holdWordGate(line);
      return httpError(w, "needs the word", 401);
    }
    auto proven = placeAt(owner, name, caller, true);
    if (proven && !proven->ID().empty())
      return answerOpen(w, r, *proven, "/" + wordKey(caller, wordProof(owner, name)), cloudHome);
  }
  noSuchAddress(w);
}

}  // namespace torvane
