#pragma once
// The join and leave links that letters carry, and what following them does.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/paced.h"
#include "base/http/forms.h"
#include "base/http/request.h"
#include "live/limiter.h"

namespace torvane {

struct LetterLink {
  std::string owner, name;
  std::string who;  // the address of a join link, the reader of a leave link
};
// A link's signed token of that kind ("join" or "leave"): at least three fields, naming a place or the instance
// place (never an account space alone), and an expiry, when there is a fourth field, that has not passed.
std::optional<LetterLink> letterLink(const std::string& kind, std::string_view token);

// How long a join link holds.
constexpr std::time_t kJoinLinkSeconds = 7 * 24 * 60 * 60;
// The token of a join link for the address, made at now: it runs out a week later.
std::string joinToken(const std::string& owner, const std::string& name, const std::string& address,
                      std::time_t now = std::time(nullptr));
// "https://", the service domain, "/api/", the kind, "/" and the token.
std::string linkOf(const std::string& kind, const std::string& token);
// The link that stops the place's letters to who (an account name or an e-mail address); it never runs out.
std::string leaveLink(const std::string& owner, const std::string& name, const std::string& who);

// Stops a reader's letters of the place: only one whose own line in ".people" has the role word "view". An
// e-mail viewer's line is removed; an account is marked stopped.
void leave(const std::string& owner, const std::string& name, const std::string& who);
// Takes the stopped mark of who away, writing only when there was one.
void unstop(const std::string& owner, const std::string& name, const std::string& who);
// What the button of a join link does: who is the account of the address, else the address; its stopped mark goes,
// and one who does not yet view the place asks to be let in.
void joinByLetter(const std::string& owner, const std::string& name, const std::string& address);

// The framed page of the links: a light page with the body in a narrow column.
std::string letterPage(const std::string& body);
// A POST runs the action and shows done; any other method only shows the question with a button that posts back.
void askFirst(ResponseWriter& w, Request& r, const std::string& question, const std::string& button,
              const std::string& done, const std::function<void()>& action);
// The answer of /api/join/{token} and /api/leave/{token}: a link that runs out or names a place that is gone shows
// "this link has run out." with 404.
void answerLetterLink(ResponseWriter& w, Request& r, const std::string& kind, const std::string& token);

// One join letter per address and 1000 per place in any 24 hours.
struct JoinLimits {
  Limiter byMail{std::chrono::hours(24), 1};
  Limiter byPlace{std::chrono::hours(24), 1000};
};
JoinLimits& joinLimits();
// How join letters are paced; tests hand in their own waits.
Pacing& joinPacing();

// The form post to a place's ".people" that leaves an e-mail address: after the post limit, the address gets one
// join letter, sent on a task of its own, unless it is on the service domain, the trap field is filled, it already
// views the place or a limit refuses. The answer is the same in every case: 204 for JSON, else 303 back to the page.
void asksForLetters(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name,
                    const PostedForm& form, Limiter::Clock::time_point now = Limiter::Clock::now());

}  // namespace torvane
