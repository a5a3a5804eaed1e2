#pragma once
// Sign-in: codes by mail, tokens and the session cookie.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/request.h"
#include "base/result.h"
#include "base/text/strings.h"
#include "live/limiter.h"

namespace torvane {

// The request's token: the "zull" cookie of a same-site request without an
// Authorization header, else the password of Basic credentials, else the trimmed
// Authorization header.
std::string tokenFromRequest(const Request& r);

// POST /api/token and /api/login.
void handleRequestToken(ResponseWriter& w, Request& r);
void handleLogin(ResponseWriter& w, Request& r);

// The value of a cookie of the request, "" when absent.
std::string cookieOf(const Request& r, std::string_view name);

// Path "/", Secure, SameSite Strict, the value query-escaped; HttpOnly only for "zull".
// An empty value deletes the cookie.
void setCookie(ResponseWriter& w, const std::string& name, const std::string& value, std::chrono::seconds lifetime);
// The first X-Forwarded-For entry when the header is there, else the remote address's host.
std::string clientIP(const Request& r);

// A code mailed and not yet used.
struct PendingCode {
  std::string code;  // 8 lower-case hex digits
  std::chrono::steady_clock::time_point created;
  int tries = 0;
};
// Lower-cased e-mail address to its pending code, at most 1000 of them.
struct PendingCodes {
  std::mutex mu;
  std::map<std::string, PendingCode> byEmail;  // guarded by mu
};
// The start-up tables of sign-in: the pending codes and the reserved names. Idempotent;
// the accessors make them on first use when the start-up has not yet.
void makeSigninTables();
PendingCodes& pendingCodes();
const std::set<std::string>& reservedNames();
// Reserved, or no valid account name at all.
bool nameReserved(const std::string& name);

// What one person or one client may ask of sign-in within 10 minutes: code letters to an
// address (5) and code asks from a client address (20). The 1000 codes out are for all.
struct SigninLimits {
  Limiter letters{std::chrono::minutes(10), 5};
  Limiter asks{std::chrono::minutes(10), 20};
};
SigninLimits& signinLimits();

struct CodeAsked {
  std::string code;
  bool fresh = false;  // false: the code of less than a minute ago, already mailed
};
// A code for the address; none when 1000 codes are out and the address has none. A new
// code costs a letter: when letters is given and refuses the address one, there is none
// either, the older code stays, and wait is how long until letters allows one (else zero).
std::optional<CodeAsked> requestCode(const std::string& email, Limiter* letters = nullptr,
                                     Limiter::Clock::duration* wait = nullptr);
// The address's pending code is that code and younger than 10 minutes. Counts a try;
// the right code and the fifth try end it. The right one is copied to spent when given.
bool codeIs(const std::string& email, const std::string& code, PendingCode* spent = nullptr);
// Puts a spent code back, unless the address has asked for a newer one meanwhile.
void giveBackCode(const std::string& email, const PendingCode& code);
// Asks for a code and mails it when it is new, with the subject and the text the
// builder makes of the code. 503 when too many codes are out; 429 when letters is given
// and refuses the address a letter, with the wait as requestCode gives it; a failed
// mailing drops the code and is the answer.
Err mailCode(const std::string& email, const std::string& subject,
             const std::function<std::string(const std::string& code)>& text, Limiter* letters = nullptr,
             Limiter::Clock::duration* wait = nullptr);

// The first of base, base2, base3, ... that is neither held nor reserved; "" is "user".
std::string uniqueName(const std::string& base);
// The longest account name made from a person's name, before a number makes it unique.
constexpr size_t kMaxMadeName = 40;
// A new account for the address, named after the base (its Latin letters and digits, at most
// kMaxMadeName of them): the name is reserved in the token
// index, the account's files are written (token, e-mail, full name, people lines), and only
// then are its token and address published. The step, when given, runs once the token file
// is written; its error fails the sign-up like a failed write, and the token file goes. The
// reservation is given back however it ends. The caller holds the address's reservation.
Result<std::string> makeAccount(const std::string& base, const std::string& email, const std::string& fullName,
                                const std::function<Err(const std::string& name)>& step = {});
// A new token in the account's token file and in the token index; the caller holds the
// account's reservation.
Result<std::string> newToken(const std::string& name);
// Signs the account out everywhere: a new token, the old one out of the index.
Err renewToken(const std::string& name);
// A new account's e-mail file, full name, own people line and instance line; the first that
// fails is the answer.
Err claimAccount(const std::string& name, const std::string& email, const std::string& fullName);
// The founder's letter of that name ("letters/NAME.md" of the web app) to the account.
void founderWrites(const std::string& name, const std::string& letter);

struct SignedIn {
  std::string name, token;
};
// The right code signs in, making the account on the address's first sign-in.
std::optional<SignedIn> exchangeCode(const std::string& email, const std::string& code, const std::string& fullName);

}  // namespace torvane
