/*
 * Both checks only scan the bytes given, and the account name check builds on the looser one for
 * name parts.
 */
#include "accounts/names.h"

namespace torvane {

bool validNamePart(std::string_view s) {
  if (s.empty() || s[0] == '.') return false;
  if (s.find_first_of("/\\@ ") != std::string_view::npos) return false;
  return s.find("..") == std::string_view::npos;
}

bool validName(std::string_view s) {
  return validNamePart(s) && s.find('.') == std::string_view::npos && s != "view" && s != "edit";
}

}  // namespace torvane
