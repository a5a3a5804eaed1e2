/*
 * Signs people in with codes sent to their e-mail address, and makes the account on a first
 * sign-in. handleRequestToken mails a code and leaves the address in a cookie; handleLogin passes
 * that address and the typed code to exchangeCode, which spends the code, finds or makes the
 * account and answers with its token, then set as a cookie for later requests. Pending codes live
 * in memory, so a restart forgets them, while accounts are files, with indexes from token and
 * address to name. A new account enters those indexes last, once its files are written.
 */
#include "accounts/signin.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "accounts/account_delete.h"
#include "accounts/domains.h"
#include "accounts/kept.h"
#include "accounts/letters.h"
#include "accounts/people.h"
#include "base/app_files.h"
#include "base/fs/atomic.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "live/chat_files.h"
#include "live/chat_store.h"
#include "places/account_files.h"
#include "places/disk_store.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {

// Gives the first cookie of exactly that name, or empty when there is none. Surrounding quotes are
// dropped and the escaping that setCookie adds is undone; a value that can't be unescaped comes
// back as sent.
std::string cookieOf(const Request& r, std::string_view name) {
  for (const auto& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::string pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string::npos || pair.substr(0, eq) != name) continue;
      std::string value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      auto decoded = unescapeQuery(value);
      return decoded ? *decoded : value;
    }
  }
  return "";
}

std::string tokenFromRequest(const Request& r) {
  std::string auth = r.header.get("Authorization");
  std::string site = r.header.get("Sec-Fetch-Site");
  // Browsers send "none" when the person opened the page directly. A missing header passes too, so
  // clients that don't send it can still use the cookie, while a request started by another site
  // can't.
  bool sameSite = !r.header.has("Sec-Fetch-Site") || site == "same-origin" || site == "none";
  if (!r.header.has("Authorization") && sameSite) {
    std::string cookie = cookieOf(r, "zull");
    if (!cookie.empty()) return cookie;
  }
  if (auth.size() > 6 && equalFold(auth.substr(0, 6), "basic ")) {
    auto decoded = base64Decode(trimSpace(auth.substr(6)));
    if (decoded) {
      // The user name is ignored and the password is the token: "ann:abc" gives "abc". Cutting at
      // the first colon leaves later ones in the token.
      size_t colon = decoded->find(':');
      if (colon != std::string::npos) return decoded->substr(colon + 1);
    }
  }
  return trimSpace(auth);
}

void setCookie(ResponseWriter& w, const std::string& name, const std::string& value, std::chrono::seconds lifetime) {
  // An empty value gets Max-Age=0 whatever the lifetime, which makes the browser delete the
  // cookie.
  long long age = value.empty() ? 0 : (long long)lifetime.count();
  if (age < 0) age = 0;
  std::string line = name + "=" + queryEscape(value) + "; Path=/; Max-Age=" + std::to_string(age);
  // Page scripts can't read the token's cookie, but they can read others, such as zull-asked.
  if (name == "zull") line += "; HttpOnly";
  line += "; Secure; SameSite=Strict";
  w.header().add("Set-Cookie", line);
}

namespace {

// Cuts off the port. Brackets enclose an IPv6 address, so their content is taken; otherwise a
// single colon starts a port, and several mean a bare IPv6 address, which is left whole.
std::string peerHost(const std::string& a) {
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    return a.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = a.rfind(':');
  if (colon != std::string::npos && a.find(':') == colon) return a.substr(0, colon);
  return a;
}

// Anyone can send X-Forwarded-For; only a proxy we run in front may be believed, or a
// client could pick a new address per request and slip past every per-client limit.
bool trustedProxy(const std::string& host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return true;
  // A dual-stack socket shows an IPv4 peer as a mapped IPv6 address, for which the plain loopback
  // test is false.
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped() &&
      boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback())
    return true;
  // Entries are compared as text, so each must be one host spelled as the peer's address is,
  // without port or range. An empty host is kept from matching an empty entry.
  std::string listed = setting("TORVANE_TRUSTED_PROXIES");
  for (std::string_view p : splitOn(listed, ','))
    if (!host.empty() && trimSpace(p) == host) return true;
  return false;
}

}  // namespace

std::string clientIP(const Request& r) {
  std::string peer = peerHost(r.remoteAddr);
  if (r.header.has("X-Forwarded-For") && trustedProxy(peer)) {
    std::string first = r.header.get("X-Forwarded-For");
    return trimSpace(first.substr(0, first.find(',')));
  }
  return peer;
}

namespace {

// The letter's "expires in 10 minutes" and the lifetime of the zull-asked cookie repeat this
// figure and must change with it.
constexpr auto codeLife = std::chrono::minutes(10);
constexpr auto codeRepeat = std::chrono::seconds(60);
constexpr size_t maxPending = 1000;
constexpr int maxTries = 5;

// Null until makeSigninTables has run, so use the accessors below, which call it first.
PendingCodes* pending = nullptr;
std::set<std::string>* reserved = nullptr;
SigninLimits* limits = nullptr;
std::once_flag tablesMade;

// A field of a JSON object, its key matched exactly first, else without regard to case.
// Absent or null is ""; another kind of value is false.
bool textField(const nlohmann::json& body, const std::string& key, std::string& out) {
  out.clear();
  const nlohmann::json* found = nullptr;
  auto exact = body.find(key);
  if (exact != body.end()) found = &*exact;
  else
    for (auto it = body.begin(); it != body.end(); ++it)
      if (equalFold(it.key(), key)) {
        found = &it.value();
        break;
      }
  if (!found || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// The body as a JSON object with the given text fields; false when it answered 400.
bool readFields(ResponseWriter& w, Request& r, std::map<std::string, std::string>& fields) {
  nlohmann::json body;
  if (badJSON(w, r, body)) return false;
  if (!body.is_object()) {
    httpError(w, "bad request", 400);
    return false;
  }
  // The map comes in holding the names wanted and leaves with their values; other keys in the body
  // are ignored.
  for (auto& [key, value] : fields)
    if (!textField(body, key, value)) {
      httpError(w, "bad request", 400);
      return false;
    }
  return true;
}

// Wall time, for stamping messages. The ages of codes use steady_clock, which doesn't move when
// the system clock is set.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void makeSigninTables() {
  std::call_once(tablesMade, [] {
    pending = new PendingCodes();
    limits = new SigninLimits();
    reserved = new std::set<std::string>{"api", "caddy", "vendor", "www", "mail", "claude"};
  });
}

PendingCodes& pendingCodes() {
  makeSigninTables();
  return *pending;
}

SigninLimits& signinLimits() {
  makeSigninTables();
  return *limits;
}

const std::set<std::string>& reservedNames() {
  makeSigninTables();
  return *reserved;
}

bool nameReserved(const std::string& name) {
  // "view" and "edit" and names with dots have no account folder; they count as taken.
  if (!validName(name) || reservedNames().count(name) > 0) return true;
  // A mailbox that the instance place serves at the service domain keeps the account name it would be.
  return served()->keys.count(lowerASCII(name) + "@" + serviceDomain()) > 0;
}

// Gives the address's code and whether it is new. When there is none to give, wait holds the
// limiter's delay if the letter limit refused, and stays zero if too many codes are pending;
// mailCode tells the two apart by that.
std::optional<CodeAsked> requestCode(const std::string& email, Limiter* letters, Limiter::Clock::duration* wait) {
  PendingCodes& p = pendingCodes();
  auto now = std::chrono::steady_clock::now();
  if (wait) *wait = {};
  std::lock_guard<std::mutex> lock(p.mu);
  // Expired codes go first, so they don't count towards maxPending.
  for (auto it = p.byEmail.begin(); it != p.byEmail.end();)
    it = now - it->second.created > codeLife ? p.byEmail.erase(it) : std::next(it);
  auto it = p.byEmail.find(email);
  // The same code comes back with its tries still counted, so asking again doesn't reset them.
  if (it != p.byEmail.end() && now - it->second.created < codeRepeat) return CodeAsked{it->second.code, false};
  // An address that already has a code only replaces its entry, so a full table doesn't stop it.
  if (it == p.byEmail.end() && p.byEmail.size() >= maxPending) return std::nullopt;
  // Asked before the code is made, so a refused letter leaves the older code usable.
  Limiter::Clock::duration refused{};
  if (letters && !letters->allow(email, now, &refused)) {
    if (wait) *wait = refused;
    return std::nullopt;
  }
  PendingCode code{randHex(4), now, 0};
  p.byEmail[email] = code;
  return CodeAsked{code.code, true};
}

// The code keeps its creation time, so giving it back doesn't lengthen its life.
void giveBackCode(const std::string& email, const PendingCode& code) {
  PendingCodes& p = pendingCodes();
  std::lock_guard<std::mutex> lock(p.mu);
  p.byEmail.emplace(email, code);  // a newer code asked for meanwhile stays
}

// Tests a code and uses it up. The try is counted and a right code removed under one lock, so two
// calls at once can't both succeed with it. spent is filled only on success, so that the caller
// can give the code back.
bool codeIs(const std::string& email, const std::string& code, PendingCode* spent) {
  PendingCodes& p = pendingCodes();
  std::optional<PendingCode> had;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.byEmail.find(email);
    if (it != p.byEmail.end()) {
      it->second.tries++;
      had = it->second;
      // The fifth try removes the code even when it is wrong. A right fifth try still succeeds,
      // because the answer is worked out from the copy.
      if (sameText(code, it->second.code) || it->second.tries >= maxTries) p.byEmail.erase(it);
    }
  }
  bool right = had && sameText(code, had->code) && std::chrono::steady_clock::now() - had->created < codeLife;
  if (right && spent) *spent = *had;
  return right;
}

Err mailCode(const std::string& email, const std::string& subject,
             const std::function<std::string(const std::string& code)>& text, Limiter* letters,
             Limiter::Clock::duration* wait) {
  Limiter::Clock::duration refused{};
  auto asked = requestCode(email, letters, &refused);
  if (wait) *wait = refused;
  if (!asked && refused > Limiter::Clock::duration::zero())
    return Error(Refusal{429, "too many letters to this address, try again later"});
  if (!asked) return Error(Refusal{503, "too many codes out, try again soon"});
  // A code made less than a minute ago counts as success, without a second letter.
  if (!asked->fresh) return std::nullopt;
  Letter letter;
  letter.text = text(asked->code);
  // Sent without holding the lock, so slow mail doesn't block other sign-ins. After a failure the
  // code is dropped, or a retry within the minute would be reported as sent; a newer code made
  // meanwhile is left alone.
  if (auto err = sendLetter("torvane", mailFrom(), email, subject, letter)) {
    PendingCodes& p = pendingCodes();
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.byEmail.find(email);
    if (it != p.byEmail.end() && it->second.code == asked->code) p.byEmail.erase(it);
    return err;
  }
  return std::nullopt;
}

namespace {

// The first of base, base2, base3, ... that is not reserved and that take accepts.
template <class Take>
std::string firstName(const std::string& base, Take take) {
  // When "ann" is refused, "ann2" is next. Only an accepted name ends the loop, so some numbered
  // form of base must be valid.
  std::string b = base.empty() ? "user" : base;
  for (int n = 1;; n++) {
    std::string name = n == 1 ? b : b + std::to_string(n);
    if (!nameReserved(name) && take(name)) return name;
  }
}

// A new token in the account's token file only.
Result<std::string> writeToken(const std::string& name) {
  std::string file = accountFile(name);
  if (file.empty()) return Error("no account file for that name");
  std::string token = randHex(32);
  if (auto err = writeAtomic(file, token, 0600)) return *err;
  return token;
}

}  // namespace

// Only looks and reserves nothing, so the name may be taken before the caller uses it; makeAccount
// reserves.
std::string uniqueName(const std::string& base) {
  return firstName(base, [](const std::string& name) { return !nameHeld(name); });
}

// The file comes before the index, so a failed write leaves the index as it was. An older token's
// entry stays until renewToken erases it.
Result<std::string> newToken(const std::string& name) {
  auto token = writeToken(name);
  if (token) tokenIndex().set(*token, name);
  return token;
}

// Works in order: name, token file, the caller's step, then the claim. If the step or the claim
// fails, the token file is removed again. Only lower-case letters and digits of base are kept, so
// "Ann Lee" gives "annlee", and a base with none gives "user".
Result<std::string> makeAccount(const std::string& base, const std::string& email, const std::string& fullName,
                                const std::function<Err(const std::string& name)>& step) {
  std::string kept;
  for (char c : lowerASCII(latin(base)))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  // Every file an account has is named after it: a name stays well short of what a file name may hold.
  if (kept.size() > kMaxMadeName) kept.resize(kMaxMadeName);
  // Held until the function returns, so another sign-up can't get the name before the files and
  // indexes are complete.
  TokenIndex::Reservation held;
  std::string name = firstName(kept, [&](const std::string& candidate) {
    // Reserved first and looked at after: a name another sign-up is still making is passed
    // over, and one it has just made is seen taken.
    held = tokenIndex().tryReserve(candidate);
    return held && !nameHeld(candidate);
  });
  auto token = writeToken(name);
  if (!token) return token.error();
  if (step)
    if (auto err = step(name)) {
      std::error_code ec;
      std::filesystem::remove(accountFile(name), ec);
      return *err;
    }
  if (auto err = claimAccount(name, email, fullName)) {
    std::error_code ec;
    std::filesystem::remove(accountFile(name) + ".email", ec);
    std::filesystem::remove(accountFile(name), ec);
    return *err;
  }
  // Published last: until now nothing finds the account by its token or address.
  emailIndex().set(lowerEmail(email), name);
  tokenIndex().set(*token, name);
  return name;
}

Err renewToken(const std::string& name) {
  auto held = tokenIndex().reserve(name);
  std::string file = accountFile(name);
  // Read before newToken overwrites the file; afterwards the old token would be lost and its index
  // entry couldn't be erased.
  std::string old = file.empty() ? "" : fileText(file);
  if (old.empty()) return Error("no token for " + name);
  auto fresh = newToken(name);
  if (!fresh) return fresh.error();
  tokenIndex().erase(old);
  return std::nullopt;
}

Err claimAccount(const std::string& name, const std::string& email, const std::string& fullName) {
  if (auto err = writeAtomic(accountFile(name) + ".email", lowerEmail(email), 0600)) return err;
  if (!fullName.empty())
    if (auto err = writeAtomic(nameFile(name), fullName, 0644)) return err;
  if (auto err = relines(PlaceLoc{name, ""}, ".people", {{name, name + " own"}})) return err;
  Lines instance = listed(PlaceLoc{});
  // A line already at the instance is left alone, so someone listed there beforehand as own isn't
  // lowered to view.
  if (instance.find(name) == instance.end()) return members(PlaceLoc{}, {{name, name + " view"}});
  return std::nullopt;
}

// Opens a chat in the new account's space with a letter kept among the app's files. It reports
// nothing back: without a usable letter or sender it just returns, and the sign-up goes on.
void founderWrites(const std::string& name, const std::string& letterName) {
  auto read = appFiles().read("letters/" + letterName + ".md");
  if (!read) return;
  std::string letter = trimSpace(*read);
  if (letter.empty()) return;
  // The last line names the account the letter comes from, and stays in the text. That account
  // must own the instance and differ from the new one.
  size_t lastBreak = letter.rfind('\n');
  std::string founder = trimSpace(lastBreak == std::string::npos ? letter : letter.substr(lastBreak + 1));
  if (founder.empty() || founder == name || !mayAt("", "", founder, levelOwn)) return;

  std::string known = trimSpace(knownAs(name));
  std::string first = lowerASCII(known.substr(0, known.find_first_of(" \t\r\n")));
  std::string mailbox = name + "@" + serviceDomain();
  auto fill = [&](const std::string& key, const std::string& value) {
    // Steps past each inserted value, so a value that contains the key itself isn't replaced again
    // without end.
    for (size_t at = 0; (at = letter.find(key, at)) != std::string::npos; at += value.size())
      letter.replace(at, key.size(), value);
  };
  fill("{name}", first);
  fill("{address}", mailbox);

  ChatMessage m;
  m.id = newID();
  m.author = founder;
  m.role = "user";
  m.text = letter;
  m.ts = nowMillis();
  m.to = {name};
  std::string founderEmail = lowerEmail(emailOf(founder));
  if (!founderEmail.empty()) m.to.push_back(founderEmail);
  // The chat lives in the new account's space, where it is a member.
  ChatStore space(DiskStore(placeDir(name, ""), "@" + name, founder));
  std::string chat = newID();
  say(
      [&](const std::string& path, std::string_view bytes) {
        StringBody body{std::string(bytes)};
        return space.put(path, body);
      },
      chat, nlohmann::json{{"author", founder}, {"name", letterName}}, m);
  // The founder wrote it: no digest tells them their own words.
  if (!founderEmail.empty())
    editTold(name, "", chat, [&](KeptMarks& marks) { return markUp(marks, founderEmail, m.ts); });
}

// An empty answer stands for a wrong or expired code, a failed sign-up or a missing token alike;
// handleLogin answers 401 to each.
std::optional<SignedIn> exchangeCode(const std::string& email, const std::string& code, const std::string& fullName) {
  PendingCode spent;
  if (!codeIs(email, code, &spent)) return std::nullopt;
  std::string name;
  bool made = false;
  {
    // One sign-in per address at a time: a second waits, then finds the account the first made.
    auto address = tokenIndex().reserve(email);
    name = emailIndex().get(email);
    if (name.empty()) {
      std::string base = fullName.empty() ? email.substr(0, email.find('@')) : fullName;
      auto minted = makeAccount(base, email, fullName);
      if (!minted) {
        // Nothing was made: the code still signs this person in, to try again.
        logf("sign-up of %s: %s", email.c_str(), minted.error().text().c_str());
        spent.tries = 0;
        giveBackCode(email, spent);
        return std::nullopt;
      }
      name = *minted;
      made = true;
    }
  }
  // Done after the block, so the address is no longer held while the letter and the invitations
  // are handled.
  if (made) {
    founderWrites(name, "welcome");
    claimInvites(email, name);
  }
  // Hands out the token already on file, so signing in on a second device doesn't end the session
  // on the first.
  std::string token = fileText(accountFile(name));
  if (token.empty()) return std::nullopt;
  return SignedIn{name, token};
}

void handleRequestToken(ResponseWriter& w, Request& r) {
  std::map<std::string, std::string> fields{{"email", ""}};
  if (!readFields(w, r, fields)) return;
  std::string email = lowerEmail(fields["email"]);
  // Checked before the limits, so a mistyped address doesn't use up an ask.
  if (email.find('@') == std::string::npos || email.size() > 512 || !isEmail(email))
    return httpError(w, "bad email", 400);
  // One client asking for many addresses would fill the codes out for everyone.
  Limiter::Clock::duration wait{};
  if (!signinLimits().asks.allow(clientIP(r), Limiter::Clock::now(), &wait)) {
    w.header().set("Retry-After", std::to_string(retrySeconds(wait)));
    return httpError(w, "too many codes asked from here, try again later", 429);
  }
  auto err = mailCode(
      email, "your torvane login code",
      [](const std::string& code) {
        return crlfLines({"your login code:", "", code, "", "it expires in 10 minutes."});
      },
      &signinLimits().letters, &wait);
  // wait is zero unless the letter limit refused, so a failed send or a full table gets no
  // Retry-After.
  if (err && wait > Limiter::Clock::duration::zero()) w.header().set("Retry-After", std::to_string(retrySeconds(wait)));
  if (err) return refuseOr(w, *err, 502, "could not send email");
  // handleLogin takes the address from this cookie, so the login body needs only the code and a
  // name.
  setCookie(w, "zull-asked", email, std::chrono::minutes(10));
  writeJSON(w, nlohmann::ordered_json{{"new", accountByEmail(email).empty()}});
}

void handleLogin(ResponseWriter& w, Request& r) {
  if (r.method == "DELETE") {
    // Only this browser's cookie is cleared; the account's token stays as it is, and so do
    // sessions elsewhere.
    setCookie(w, "zull", "", std::chrono::seconds(0));
    w.writeHeader(200);
    return;
  }
  std::map<std::string, std::string> fields{{"code", ""}, {"name", ""}};
  if (!readFields(w, r, fields)) return;
  // Without the cookie the address is empty, finds no pending code, and the answer is 401.
  std::string email = lowerEmail(cookieOf(r, "zull-asked"));
  auto in = exchangeCode(email, trimSpace(fields["code"]), trimSpace(fields["name"]));
  if (!in) return httpError(w, "bad code", 401);
  setCookie(w, "zull-asked", "", std::chrono::seconds(0));
  setCookie(w, "zull", in->token, std::chrono::seconds(34560000));
  writeJSON(w, nlohmann::ordered_json{{"username", in->name}, {"token", in->token}});
}

}  // namespace torvane
