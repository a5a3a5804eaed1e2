/*
 * Lets a person without an account, known by address alone, start and stop a place's letters. A
 * posted form only sends a letter with a signed join link; nobody is added until that link's page
 * is opened and its button pressed. Join and leave links both come back through answerLetterLink,
 * which checks the token, shows the question on a plain visit and acts on a POST. Joining and
 * leaving work on two records: the place's people lines, and the stopped marks that silence an
 * account without taking its access.
 */
#include "accounts/join_leave.h"

#include <chrono>

#include "accounts/kept.h"
#include "accounts/letters.h"
#include "accounts/mailboxes.h"
#include "accounts/people.h"
#include "accounts/post_limit.h"
#include "accounts/sharing.h"
#include "accounts/tokens.h"
#include "base/http/answers.h"
#include "base/log.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

// Not on the service's own mail domain: letters never go to the service's own mailboxes.
bool mailedElsewhere(const std::string& address) {
  if (address.empty()) return false;
  std::string tail = "@" + lowerASCII(serviceDomain());
  std::string lower = lowerASCII(address);
  return lower.size() < tail.size() || lower.compare(lower.size() - tail.size(), tail.size(), tail) != 0;
}

// The account that holds the address, else the address itself.
std::string whoOf(const std::string& address) {
  // Lines and marks are looked up under the name given here, so asking and joining must both go
  // through it to mean the same person.
  std::string account = accountByEmail(address);
  return account.empty() ? address : account;
}

// The place as the pages name it: owner and name as a path, the service domain for the instance place.
std::string placeShown(const std::string& owner, const std::string& name) {
  if (owner.empty() && name.empty()) return serviceDomain();
  return name.empty() ? owner : owner + "/" + name;
}

// Returns at once; the sending runs on its own task, and a letter given up shows only in the log.
void sendJoinLetter(const std::string& owner, const std::string& name, const std::string& address) {
  std::string fromName = fullNameOf(owner);
  if (fromName.empty()) fromName = owner;
  std::string from = placeMailbox(owner, name);
  if (from.empty()) from = mailFrom();
  std::string label = name.empty() ? placeShown(owner, name) : name;
  Letter letter;
  letter.text =
      crlfLines({"to get letters from " + label + ", press:", "", linkOf("join", joinToken(owner, name, address)), "",
                 "if you didn't ask, there's nothing to do: none will come."});
  std::string subject = "letters from " + label + "?";
  Pacing pacing = joinPacing();
  // Captures copies, since the task can outlive the request and the strings passed in.
  go([=] {
    if (!paced([&] { return sendLetter(fromName, from, address, subject, letter); }, pacing))
      logf("join letter to %s for %s: given up", address.c_str(), placeShown(owner, name).c_str());
  });
}

}  // namespace

std::optional<LetterLink> letterLink(const std::string& kind, std::string_view token) {
  auto fields = signedOf(kind, token);
  if (!fields || fields->size() < 3) return std::nullopt;
  const auto& f = *fields;
  // Both empty means the instance place, which is allowed; an owner without a name is not a place
  // that letters come from.
  if (!f[0].empty() && f[1].empty()) return std::nullopt;
  // The fourth field is the time the link runs out. Join tokens carry it; leave tokens have three
  // fields, so a link in an old letter still stops the letters.
  if (f.size() > 3 && !young(f[3])) return std::nullopt;
  return LetterLink{f[0], f[1], f[2]};
}

// The field order is what letterLink reads back: owner, name, person, then the end time in
// seconds.
std::string joinToken(const std::string& owner, const std::string& name, const std::string& address, std::time_t now) {
  return signedToken("join", {owner, name, address, std::to_string(now + kJoinLinkSeconds)});
}

std::string linkOf(const std::string& kind, const std::string& token) {
  return "https://" + serviceDomain() + "/api/" + kind + "/" + token;
}

std::string leaveLink(const std::string& owner, const std::string& name, const std::string& who) {
  return linkOf("leave", signedToken("leave", {owner, name, who}));
}

// Acts only on people whose role is plain view; for others it does nothing. An address loses its
// line, while an account keeps its access and gets a stopped mark.
void leave(const std::string& owner, const std::string& name, const std::string& who) {
  PlaceLoc at{owner, name};
  if (roleOf(role(at, who)).first != "view") return;
  if (isEmail(who)) {
    // An empty line removes the address from the place's people.
    if (auto err = members(at, {{who, ""}}))
      logf("leave %s of %s/%s: %s", who.c_str(), owner.c_str(), name.c_str(), err->text().c_str());
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  editKept(stoppedFile(owner, name), [&](KeptMarks& marks) {
    // The mark is the time of leaving in milliseconds; leaving again overwrites it.
    marks[who] = now;
    return true;
  });
}

void unstop(const std::string& owner, const std::string& name, const std::string& who) {
  // Answers true only when a mark was really there to remove.
  editKept(stoppedFile(owner, name), [&](KeptMarks& marks) { return marks.erase(who) > 0; });
}

void joinByLetter(const std::string& owner, const std::string& name, const std::string& address) {
  std::string who = whoOf(address);
  // Must come before the access check: an account that stopped its letters can still view the
  // place, so the return below would otherwise leave its mark standing.
  unstop(owner, name, who);
  if (mayAt(owner, name, who, levelView)) return;
  if (auto err = askIn(PlaceLoc{owner, name}, who))
    logf("join %s to %s: %s", who.c_str(), placeShown(owner, name).c_str(), err->text().c_str());
}

// The body goes in as it is, so callers escape names and addresses first.
std::string letterPage(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"color-scheme\" content=\"light only\"><meta name=\"supported-color-schemes\" content=\"light\">"
         "</head><body style=\"margin:0;padding:0;background:#ffffff\">"
         "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
         "style=\"width:100%;background:#ffffff\"><tr><td style=\"padding:32px 20px\">"
         "<div style=\"max-width:560px;font-family:system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, "
         "Helvetica, Arial, sans-serif;font-size:16px;line-height:1.5;color:#111111\">" +
         body + "</div></td></tr></table></body></html>\n";
}

// Only a POST runs the action. Mail programs and scanners may open links by themselves, and such a
// visit just gets the question. The form names no address, so the button posts to the same link,
// token included. The texts are put in as HTML.
void askFirst(ResponseWriter& w, Request& r, const std::string& question, const std::string& button,
              const std::string& done, const std::function<void()>& action) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  if (r.method == "POST") {
    action();
    w.write(letterPage("<p style=\"margin:0\">" + done + "</p>"));
    return;
  }
  w.write(letterPage("<p style=\"margin:0 0 16px\">" + question +
                     "</p><form method=\"post\"><button style=\"font:inherit;padding:8px 16px;border:1px solid "
                     "#111111;border-radius:6px;background:#ffffff;color:#111111;cursor:pointer\">" +
                     button + "</button></form>"));
}

void answerLetterLink(ResponseWriter& w, Request& r, const std::string& kind, const std::string& token) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  auto link = letterLink(kind, token);
  // The place is checked too, since it may have been deleted or renamed after the letter went out.
  if (!link || !exists(link->owner, link->name)) {
    w.writeHeader(404);
    w.write(letterPage("<p style=\"margin:0\">this link has run out.</p>"));
    return;
  }
  std::string person = htmlEscape(mailOf(link->who));
  std::string place = htmlEscape(placeShown(link->owner, link->name));
  if (kind == "leave") {
    return askFirst(w, r, person + " gets letters from " + place + ".", "stop these letters",
                    person + " won\u2019t get letters from " + place + " anymore.",
                    [&] { leave(link->owner, link->name, link->who); });
  }
  askFirst(w, r, person + " asked for letters from " + place + ".", "yes, send them",
           person + " gets letters from " + place + " now.", [&] { joinByLetter(link->owner, link->name, link->who); });
}

JoinLimits& joinLimits() {
  static JoinLimits limits;
  return limits;
}

// Handed out by reference so it can be changed; each letter copies it when asked for, so a change
// counts for later letters only.
Pacing& joinPacing() {
  static Pacing pacing;
  return pacing;
}

// Past postsRefused, the answer is the same whether a letter goes out or not, so it doesn't tell
// the sender if the address is valid, already a reader or over a limit.
void asksForLetters(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name,
                    const PostedForm& form, Limiter::Clock::time_point now) {
  if (postsRefused(w, r, now)) return;
  std::string address = lowerASCII(trimSpace(form.first("email")));
  if (form.first("honey").empty() && isEmail(address) && mailedElsewhere(address)) {
    // Someone without a line gets an empty one from the lookup.
    std::string line = listed(PlaceLoc{owner, name})[whoOf(address)];
    // The order spares the limits: people who can already view the place never reach them, and an
    // address over its own limit stops there without asking the place's.
    if (roleRank(line) < levelView && joinLimits().byMail.allow(address, now) &&
        joinLimits().byPlace.allow(owner + "/" + name, now))
      sendJoinLetter(owner, name, address);
  }
  if (wantsJSON(r)) {
    w.writeHeader(204);
    return;
  }
  // After a 303 the browser fetches the next page with GET, so a reload doesn't post the form
  // again.
  w.header().set("Location", postedTo(r, ".people", form));
  w.writeHeader(303);
}

}  // namespace torvane
