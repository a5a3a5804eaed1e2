/*
 * Gathers what the machine server's listings and finds return into text for a terminal. Name
 * lookup first collects the place keys the user can see, then ranks those whose last part matches.
 * The wide search adds the current place's lines, the matching names and parallel finds in the
 * other places, and only then orders and cuts them. The arrival text is built from records already
 * fetched, so a failed side listing just leaves its lines out.
 */
#include "machine/zull_find.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/http/request.h"
#include "base/json/json.h"
#include "base/settings.h"
#include "base/text/names.h"
#include "base/text/strings.h"
#include "live/chat_files.h"
#include "machine/zull_words.h"
#include "places/apex.h"
#include "places/repos.h"
#include "protocol/history.h"

namespace torvane {
namespace {

constexpr size_t kMostListings = 32;
constexpr size_t kMostFinds = 16;  // finds in other places at once
constexpr size_t kMostLines = 60;

// Letters and digits only, lower-cased.
std::string fold(std::string_view name) {
  // "My-App 2" becomes "myapp2", so case, spaces and punctuation don't matter in a comparison. A
  // name without letters or digits folds to "", which callers must not search for, since every
  // name holds it.
  std::string out;
  for (unsigned char c : name)
    if (std::isalnum(c)) out += char(std::tolower(c));
  return out;
}

std::string lastPart(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::string quoted(const std::string& text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// The lines of one place's find; none when it fails, is slow or holds nothing.
std::vector<std::string> findLines(const std::string& placeURL, const std::string& words) {
  auto got = askZull("GET", placeURL + "/.zull/find?q=" + queryEscape(words), "", std::chrono::seconds(8));
  std::vector<std::string> lines;
  // The server says in words that it found nothing, so that sentence must be told apart from
  // result lines or it would be listed as a hit.
  if (!got.ok() || got->status >= 300 || got->body.rfind("nothing holds ", 0) == 0) return lines;
  std::string body = got->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return lines;
  for (auto line : splitOn(body, '\n')) lines.emplace_back(line);
  return lines;
}

std::vector<ChatMeta> chatsAt(const std::string& base, const std::string& path) {
  std::vector<ChatMeta> chats;
  nlohmann::json j;
  // lookAt returns an error, so a true result means the read failed. The shape is checked before
  // the rows are used, and a row that doesn't decode is skipped without losing the others.
  if (lookAt(base, path, j) || !j.is_object() || !j.contains("rows") || !j["rows"].is_array()) return chats;
  for (const auto& row : j["rows"]) {
    ChatMeta c;
    if (decodeChatMeta(row, c)) chats.push_back(std::move(c));
  }
  return chats;
}

void line(std::string& out, const std::string& label, const std::string& text) {
  // Pads the label to nine columns so the texts line up: "you" gets six spaces. A label of nine
  // letters or more would run straight into its text.
  std::string padded = label;
  if (padded.size() < 9) padded.resize(9, ' ');
  out += padded + text + "\n";
}

}  // namespace

SeenPlaces placesSeen(const std::string& base) {
  SeenPlaces seen;
  nlohmann::json mine;
  if (lookAt(base, "@/", mine) || !mine.is_object()) return seen;
  auto me = mine.find("me");
  if (me == mine.end() || !me->is_object() || !me->contains("username") || !(*me)["username"].is_string()) return seen;
  std::string user = (*me)["username"].get<std::string>();
  if (user.empty()) return seen;
  seen.user = user;
  std::vector<std::string> accounts{user};
  // The list grows while it is walked, hence the index. The user's own listing is the first and
  // counts toward the limit; an account whose listing fails uses up its turn but doesn't stop the
  // rest.
  for (size_t i = 0; i < accounts.size() && i < kMostListings; i++) {
    nlohmann::json listing;
    if (lookAt(base, "@" + accounts[i] + "/", listing) || !listing.is_object()) continue;
    auto rows = listing.find("rows");
    if (rows == listing.end() || !rows->is_array()) continue;
    for (const auto& row : *rows) {
      if (!row.is_object() || !row.contains("key") || !row["key"].is_string()) continue;
      std::string key = row["key"].get<std::string>();
      if (key.empty()) continue;
      seen.places.push_back(key);
      // Only the user's own listing adds accounts, so the walk goes one level deep and can't
      // circle between accounts that list each other.
      if (i == 0 && key.find('/') == std::string::npos) accounts.push_back(key);
    }
  }
  return seen;
}

std::vector<std::string> namedIn(const std::string& user, const std::vector<std::string>& places,
                                 const std::string& word, bool exact) {
  // With user "ann", places "ann/notes" and "bob/notes" and the word "Notes/", an exact search
  // gives only "ann/notes", because a single match of one's own wins. An inexact search for "note"
  // gives both, the user's first.
  std::string want = fold(trimSlashes(word));
  if (user.empty() || want.empty()) return {};
  std::vector<std::string> own, others;
  std::set<std::string> taken;
  for (const auto& place : places) {
    // The same key can come from several listings; counting it twice would make a single match
    // look ambiguous.
    if (!taken.insert(place).second) continue;
    std::string name = fold(lastPart(place));
    if (name != want && (exact || name.find(want) == std::string::npos)) continue;
    (place == user || place.rfind(user + "/", 0) == 0 ? own : others).push_back(place);
  }
  if (exact) {
    if (own.size() == 1) return own;
    // With no single match of one's own, a lone account wins: "bob" beats "carl/bob" for the word
    // "bob". If that doesn't settle it either, all matches are returned and the caller has to
    // treat them as ambiguous.
    std::vector<std::string> accounts;
    for (const auto* group : {&own, &others})
      for (const auto& p : *group)
        if (p.find('/') == std::string::npos) accounts.push_back(p);
    if (accounts.size() == 1) return accounts;
  }
  own.insert(own.end(), others.begin(), others.end());
  return own;
}

std::string orPlaces(const std::vector<std::string>& places) {
  if (places.empty()) return "";
  std::string out = "; places by that name: ";
  for (size_t i = 0; i < places.size(); i++) {
    if (i) out += ", ";
    out += "`zull go " + apexAt({places[i]}) + "`";
  }
  return out;
}

std::string findEverywhere(const std::string& base, const std::string& words) {
  std::vector<std::string> lines;
  nlohmann::json self;
  std::string current;
  if (!lookAt(base, "", self) && self.is_object() && self.contains("key") && self["key"].is_string())
    current = baseOf(self["key"].get<std::string>());
  // Only a key with a slash is a place to search; a bare account has none of its own lines here.
  // These lines carry no place prefix, as they are relative to where one stands.
  if (current.find('/') != std::string::npos) lines = findLines(base, words);

  SeenPlaces seen = placesSeen(base);
  for (const auto& place : namedIn(seen.user, seen.places, words, false)) lines.push_back(apexAt({place + "/"}));

  std::vector<std::string> others;
  for (const auto& place : seen.places)
    if (place.find('/') != std::string::npos && place != current &&
        std::find(others.begin(), others.end(), place) == others.end())
      others.push_back(place);
  // Each place has its own slot, sized before the threads start, so they write without a lock and
  // the results keep the order of the places, not the order of finishing.
  std::vector<std::vector<std::string>> found(others.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> finders;
  for (size_t t = 0; t < std::min(others.size(), kMostFinds); t++)
    finders.emplace_back([&] {
      // Taking the next index atomically gives each place to exactly one thread. With 40 places
      // and 16 threads, finds that all last the full 8 seconds take about 24 seconds together.
      for (size_t i; (i = next++) < others.size();) found[i] = findLines(base + "/@" + others[i], words);
    });
  // All threads must be joined before the slots are read; they also hold references to this
  // function's locals.
  for (auto& f : finders) f.join();
  for (size_t i = 0; i < others.size(); i++)
    for (const auto& l : found[i]) lines.push_back(apexAt({others[i]}) + "/" + l);

  if (lines.empty()) return "nothing you may see holds " + words + "\n";
  std::vector<std::string> query = fieldsOf(lowerText(words));
  auto holdsAll = [&](const std::string& l) {
    std::string low = lowerText(l);
    return std::all_of(query.begin(), query.end(), [&](const std::string& w) { return low.find(w) != low.npos; });
  };
  // For "red fox", a line holding both words moves ahead of one holding only "fox", and the order
  // within each group stays. This comes before the cut at 60 lines, so full matches are the last
  // to be lost.
  std::stable_partition(lines.begin(), lines.end(), holdsAll);
  std::string out;
  for (size_t i = 0; i < lines.size() && i < kMostLines; i++) out += lines[i] + "\n";
  return out;
}

std::string arrival(const std::vector<HereRow>& machineHere, const std::vector<ChatMeta>& accountChats,
                    const std::vector<ChatMeta>& placeChats, const Contents<Row>& place, int64_t now,
                    const std::string& home) {
  std::string out;
  std::set<std::pair<std::string, std::string>> told;
  for (const auto& row : machineHere) {
    // The same person at the same address, say in two tabs, is told once; the repeat's picks are
    // skipped with it.
    if (!told.insert({row.here.at, row.who}).second) continue;
    line(out, "you", asLink(row.here.at) + (row.who.empty() ? "" : "  as " + row.who));
    for (const auto& p : row.here.sel)
      line(out, "picked", asLink(p.at) + (p.quote.empty() ? "" : " " + quoted(glimpse(p.quote, 60))));
  }

  const Self& s = place.self;
  std::string where;
  if (!s.owner.empty()) {
    where = apexAt({s.owner, s.name});
  } else {
    where = s.disk;
    // The slash in the test keeps "/home/annex" from being shortened for the home "/home/ann",
    // while "/home/ann/app" becomes "~/app".
    if (!home.empty() && (where == home || where.rfind(home + "/", 0) == 0)) where = "~" + where.substr(home.size());
  }
  if (!s.branch.empty()) where += " on " + s.branch;
  line(out, "", where);
  for (const auto& shared : s.shared) line(out, "shared", apexAt({shared}));
  for (const auto& row : s.here) {
    std::string who = !row.here.agent.empty() ? row.here.agent : !row.who.empty() ? row.who : "someone";
    line(out, "here", who + (row.here.at.empty() ? "" : " at " + row.here.at));
  }

  std::string placeKey = s.key;
  auto linkOf = [&](const ChatMeta& c) { return apexAt({c.place.empty() ? placeKey : c.place, ".chats", c.id}); };
  auto textOf = [&](const ChatMeta& c) { return linkOf(c) + "  " + quoted(glimpse(chatName(c.name, c.pins), 60)); };
  // A chat's link is its identity here. Account chats are walked first, so one that is also in the
  // place's list is printed once, and a chat being worked on shows as "works" even when it also
  // waits for the user.
  std::set<std::string> listed;
  for (const auto* chats : {&accountChats, &placeChats})
    for (const auto& c : *chats) {
      if (listed.count(linkOf(c))) continue;
      if (!c.work.empty()) line(out, "works", textOf(c));
      else if (c.yours) line(out, "waits", textOf(c));
      else continue;
      listed.insert(linkOf(c));
    }
  for (const auto& c : placeChats) {
    // Chats dated later than now are held back. A draft without pins is left to the loop below,
    // which prints the draft of any place chat, including one already listed above.
    if (listed.count(linkOf(c)) || c.state != "open" || c.when > now) continue;
    if (c.draft && c.pins.empty()) continue;
    line(out, "chat", textOf(c));
    listed.insert(linkOf(c));
  }
  for (const auto& c : placeChats)
    if (c.draft) line(out, "draft", linkOf(c) + "  " + quoted(glimpse(c.draft->text, 60)));

  std::string names;
  for (const auto& r : place.rows) {
    if (!names.empty()) names += "  ";
    names += r.name + (r.dir ? "/" : "");
  }
  return out + "\n" + names + "\n";
}

int arrive(const std::string& base) {
  nlohmann::json j;
  if (Err err = lookAt(base, "", j)) {
    fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  Contents<Row> place = j.get<Contents<Row>>();
  nlohmann::json rootJSON;
  Contents<Row> machine;
  // Only the place itself is required. Without the machine's listing the people, the account chats
  // and the shared fallback are missing, but the rest is still printed.
  if (!lookAt(base, "@", rootJSON)) machine = rootJSON.get<Contents<Row>>();
  if (place.self.shared.empty()) place.self.shared = machine.self.shared;
  std::vector<ChatMeta> accountChats, placeChats;
  if (machine.self.me && !machine.self.me->username.empty())
    accountChats = chatsAt(base, "@" + machine.self.me->username + "/.chats");
  placeChats = chatsAt(base, ".chats");
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string text = arrival(machine.self.here, accountChats, placeChats, place, now, envText("HOME"));
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace torvane
