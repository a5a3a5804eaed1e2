/*
 * Decides whether a caller may change a line of a place's list of people, writes the allowed
 * changes together and invites those newly listed. sharing and unsharing only work out a change or
 * a refusal; letIn does the writing. Single-line and whole-file changes both go through them,
 * holding one lock from judging to writing, because a judgement made on older lines could be wrong
 * once written. Domain lines go to domainsSaid instead. serveShare and WholeLines turn requests
 * and file writes into these calls.
 */
#include "accounts/sharing.h"

#include <mutex>

#include "accounts/domains.h"
#include "accounts/people.h"
#include "accounts/telling.h"
#include "base/fs/read_whole.h"
#include "base/http/answers.h"
#include "base/text/strings.h"
#include "live/chat_lists.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/refusals.h"
#include "places/roles.h"

namespace torvane {

namespace {

const Refusal notALadderRole{400, "a role is view, edit or own"};
const Refusal wordOpensOneFolder{400, "a word opens one folder"};
const Refusal noSuchName{404, "no such name"};

// The checks of a change and its write run under one lock, so two changes of one line see each other and a
// person is invited once.
std::mutex& shareLock() {
  // Never freed, so it outlives static destructors. It isn't recursive: code holding it must not
  // call share, unshare, repeople or askIn.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Two empty names don't match, so an empty caller or owner is never taken for a key.
bool sameName(const std::string& a, const std::string& b) { return !a.empty() && lowerASCII(a) == lowerASCII(b); }

std::string currentRest(const PlaceLoc& at, const std::string& key) {
  Lines lines = listed(at);
  auto it = lines.find(lowerASCII(key));
  return it == lines.end() ? "" : it->second;
}

}  // namespace

// Reads the lines but writes nothing, so the caller must hold the share lock until the change is
// written.
Result<LineChange> sharing(const std::string& caller, const PlaceLoc& at, const std::string& rawWho,
                           const std::string& roleText) {
  auto [asked, words] = roleOf(trimSpace(roleText));
  std::string who = trimSpace(rawWho);
  // An address that belongs to an account becomes that account's key, so the change lands on the
  // account's line; any other address is its own key, in lower case.
  std::string key = who;
  if (isEmail(who)) {
    key = accountByEmail(who);
    if (key.empty()) key = lowerASCII(who);
  }
  std::string now = currentRest(at, key);
  std::string nowRole = roleOf(now).first;

  std::string role;
  if (who == "*") {
    if (!mayAt(at.owner, at.name, caller, levelOwn)) return Error(noSuchPath);
    // The public line only ever lets people see; more than that is given person by person.
    role = "view";
  } else if (!asked.empty()) {
    if (roleRank(asked) < levelView) return Error(notALadderRole);
    if (asked == nowRole && words.empty()) return LineChange{};
    role = asked;
  } else {
    // With no role named the person gets edit: an empty role text ends as the rest "edit".
    role = "edit";
  }
  // The line as it stands is checked as well as the new role, so asking for a small role is no way
  // to lower someone the caller may not touch.
  if (outranks(at, caller, role) || outranks(at, caller, now)) return Error(notYours);
  if (who == "*" && !words.empty() && at.name.empty()) return Error(wordOpensOneFolder);
  std::string rest = trimSpace(role + " " + words);

  if (key == "*" || isEmail(key)) return LineChange{key, rest};
  if (!accountExists(key)) return Error(noSuchName);
  if (sameName(key, at.owner)) return LineChange{};
  if (!at.name.empty()) {
    // Someone the account space already hands as much to gains nothing from a line of their own.
    auto down = handedDown(at.owner);
    auto it = down.find(lowerASCII(key));
    int handed = it == down.end() ? 0 : roleRank(it->second);
    // Edit handed down ranks 3, so view (2) asked for here adds no line, while own (4) does.
    if (handed >= roleRank(rest)) return LineChange{};
  }
  return LineChange{key, rest};
}

Err share(const std::string& caller, const PlaceLoc& at, const std::string& who, const std::string& roleText) {
  std::lock_guard lock(shareLock());
  auto change = sharing(caller, at, who, roleText);
  if (!change) return change.error();
  if (change->key.empty()) return std::nullopt;
  return letIn(at, caller, {{change->key, change->rest}}, true);
}

Result<std::string> unsharing(const std::string& caller, const PlaceLoc& at, const std::string& who) {
  std::string key = isEmail(who) ? lowerASCII(who) : who;
  if (who == "*" && !mayAt(at.owner, at.name, caller, levelOwn)) return Error(noSuchPath);
  if (keeps(at, key)) return Error(Refusal{403, who + "'s line is their address, and stays"});
  if (outranks(at, caller, currentRest(at, key))) return Error(notYours);
  return key;
}

Err unshare(const std::string& caller, const PlaceLoc& at, const std::string& who) {
  std::lock_guard lock(shareLock());
  auto key = unsharing(caller, at, who);
  if (!key) return key.error();
  return letIn(at, caller, {{*key, ""}}, true);
}

// Takes no lock; its callers hold it. A refusal from members is passed on as it is, while other
// failures become a plain server error.
Err letIn(const PlaceLoc& at, const std::string& caller, const LineChanges& changes, bool inviteEmails) {
  // Read before the write, since afterwards every new key would already be listed and nobody would
  // count as new.
  Lines before = listed(at);
  std::map<std::string, std::string> lines;
  for (const auto& [key, rest] : changes) lines[key] = rest.empty() ? "" : key + " " + rest;
  if (auto err = members(at, lines)) {
    if (err->refusal()) return err;
    return Error(serverError);
  }
  for (const auto& [key, rest] : changes) {
    // Removals, the public line and people who only change role get no invitation.
    if (rest.empty() || key == "*" || before.count(lowerASCII(key))) continue;
    if (isEmail(key) && !inviteEmails) continue;
    invite(key, at.owner, at.name, caller);
  }
  return std::nullopt;
}

Err repeople(const std::string& caller, const PlaceLoc& at, std::string_view bytes) {
  std::lock_guard lock(shareLock());
  Lines old = listed(at), now = linesOf(bytes);
  LineChanges changes;
  // Every line is judged before anything is written: one refusal and the file stays as it was.
  for (const auto& [key, _] : old) {
    if (now.count(key)) continue;
    auto gone = unsharing(caller, at, key);
    if (!gone) return gone.error();
    changes[*gone] = "";
  }
  // Runs after the removals so that a new line wins over a removal of the same key. If "ann view"
  // is replaced by ann's e-mail address with edit, the first loop marks ann as removed, and this
  // one resolves the address to ann and sets edit.
  for (const auto& [key, rest] : now) {
    auto it = old.find(key);
    if (it != old.end() && it->second == rest) continue;
    auto change = sharing(caller, at, key, rest);
    if (!change) return change.error();
    if (!change->key.empty()) changes[change->key] = change->rest;
  }
  if (changes.empty()) return std::nullopt;
  return letIn(at, caller, changes, false);
}

Err redomainsWhole(const std::string& caller, const PlaceLoc& at, std::string_view bytes) {
  std::string bytesBefore;
  readWhole(lineFile(at, ".domains"), bytesBefore);
  Lines old = linesOf(bytesBefore), now = linesOf(bytes);
  std::map<std::string, std::string> changes;
  for (const auto& [key, _] : old)
    if (!now.count(key)) changes[key] = "";
  for (const auto& [key, rest] : now) {
    auto it = old.find(key);
    // domainsSaid gets the whole line, key included, unlike LineChanges, which holds only the
    // rest.
    if (it == old.end() || it->second != rest) changes[key] = trimSpace(key + " " + rest);
  }
  if (changes.empty()) return std::nullopt;
  return domainsSaid(caller, at.owner, at.name, changes);
}

Err askIn(const PlaceLoc& at, const std::string& who) {
  // Under the lock two asks at once make one request, not two.
  std::lock_guard lock(shareLock());
  auto people = peopleOf(at.owner, at.name);
  auto star = people.find("*");
  // Only a bare "view" lets people straight in; a public line with a word after it leads to a
  // request instead.
  if (star != people.end() && star->second == "view") {
    if (members(at, {{who, who + " view"}})) return Error(serverError);
    return std::nullopt;
  }
  askedIn(at, who);
  return std::nullopt;
}

void askedIn(const PlaceLoc& at, const std::string& who) {
  std::string label = at.name.empty() ? at.owner : at.name;
  std::string asker = knownAs(who);
  // The title also identifies an open request: the search below compares it with the author, so
  // changing its wording, or the asker's shown name, lets a second request through.
  std::string title = asker + " asked to join " + label + " on torvane";
  auto editors = membersOf(at.owner, at.name, at.name.empty() ? levelOwn : levelEdit);
  // A request still open in any editor's chats is not made again; archiving it lets the person ask anew.
  for (const auto& editor : editors)
    for (const auto& chat : listChats(chatsDir(editor, "")))
      if (chat.author == who && chat.name == title && chat.state != "archived") return;
  std::string text = title + ".\n\nopen it to let them in:\nhttps://" + apexAt({at.owner, at.name});
  for (const auto& editor : editors) tell(editor, who, title, text);
}

void serveShare(ResponseWriter& w, Request& r, const PlaceLoc& at, const std::string& caller, const std::string& rest) {
  int rank = roleRank(roleAt(at.owner, at.name, caller));
  auto [file, key] = cutFirst(rest, '/');
  if (r.method == "GET") return httpError(w, "404 page not found", 404);
  bool put = r.method == "PUT";
  if ((!put && r.method != "DELETE") || key.empty()) return refuse(w, Error(notAllowed));
  auto body = smallBody(w, r);
  if (!body) return refuse(w, body.error());
  auto answer = [&](const Err& err) {
    if (err) return refuseOr(w, *err, 500, "server error");
    w.writeHeader(204);
  };
  bool self = sameName(key, caller);
  // In the account space only e-mail addresses are taken, as a bare domain's line is written with
  // the branch of a named place.
  if (file == ".domains" && rank >= levelEdit && (isEmail(key) || !at.name.empty())) {
    std::string domain = lowerASCII(key);
    std::string line;
    if (put) line = isEmail(domain) ? domain : trimSpace(domain + " " + branchOf(at.name));
    return answer(domainsSaid(caller, at.owner, at.name, {{domain, line}}));
  }
  if (file == ".people") {
    if (put && rank >= levelEdit) return answer(share(caller, at, key, *body));
    // Callers below edit can act only on themselves: to leave or, with less than view, to ask to
    // be let in. Anything else ends in the 404 below.
    if (!put && (rank >= levelEdit || self)) return answer(unshare(caller, at, key));
    if (put && self && rank < levelView) return answer(askIn(at, caller));
  }
  httpError(w, "404 page not found", 404);
}

Err WholeLines::put(const std::string& path, BodyReader& r) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    // The whole body is gathered first, because a line missing from it counts as removed. A failed
    // read returns before any change is worked out, so a broken upload removes no one.
    auto got = r.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    bytes.append(buf, *got);
  }
  if (path == ".domains") return redomainsWhole(caller_, at_, bytes);
  return repeople(caller_, at_, bytes);
}

// Deleting the file removes every line that may be removed.
Err WholeLines::remove(const std::string& path) {
  StringBody empty{""};
  return put(path, empty);
}

}  // namespace torvane
