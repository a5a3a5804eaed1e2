#pragma once
// The join and leave links that letters carry, and what following them does.
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

struct LetterLink {
  std::string owner, name;
  std::string who;  // the address of a join link, the reader of a leave link
};
// A link's signed token of that kind ("join" or "leave"): at least three fields, naming a place or the instance
// place (never an account space alone), and an expiry, when there is a fourth field, that has not passed.
std::optional<LetterLink> letterLink(const std::string& kind, std::string_view token);

// Stops a reader's letters of the place: only one whose own line in ".people" has the role word "view". An
// e-mail viewer's line is removed; an account is marked stopped.
void leave(const std::string& owner, const std::string& name, const std::string& who);
// Takes the stopped mark of who away, writing only when there was one.
void unstop(const std::string& owner, const std::string& name, const std::string& who);

}  // namespace torvane
