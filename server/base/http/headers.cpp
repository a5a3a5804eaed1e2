#include "base/http/headers.h"

#include <algorithm>

namespace torvane {

static char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::string canonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || c == '\t') return std::string(key);  // not a token: leave it as it came
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string Headers::get(std::string_view key) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, key)) return f.second;
  return "";
}

std::vector<std::string> Headers::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (equalFold(f.first, key)) out.push_back(f.second);
  return out;
}

bool Headers::has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, key); });
}

void Headers::set(std::string_view key, std::string value) {
  del(key);
  fields_.emplace_back(canonicalKey(key), std::move(value));
}

void Headers::add(std::string_view key, std::string value) {
  fields_.emplace_back(canonicalKey(key), std::move(value));
}

void Headers::del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, key); }),
                fields_.end());
}

}  // namespace torvane
