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

namespace {

// Each byte as it stands first in a word of a name, and as it stands after; blanks, that make a name no token.
struct Cases {
  char upper[256], lower[256];
  bool blank[256];
  constexpr Cases() : upper(), lower(), blank() {
    for (int c = 0; c < 256; c++) {
      upper[c] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
      lower[c] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      blank[c] = c == ' ' || c == '\t';
    }
  }
};
constexpr Cases cases;

// The canonical form of the key into out, reusing what out holds. out always holds a canonical form made here
// (or nothing), and the form is its own canonical form: when out already reads as key, it is key's form.
void canonicalInto(std::string& out, std::string_view key) {
  if (out.size() == key.size() && std::char_traits<char>::compare(out.data(), key.data(), key.size()) == 0) return;
  out.resize(key.size());
  char* o = out.data();
  bool upper = true;
  for (size_t i = 0; i < key.size(); i++) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (cases.blank[c]) {  // not a token: left as it came
      out.assign(key);
      return;
    }
    char d = upper ? cases.upper[c] : cases.lower[c];
    o[i] = d;
    upper = d == '-';
  }
}

// equalFold, where the fields are searched.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (cases.lower[static_cast<unsigned char>(a[i])] != cases.lower[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

}  // namespace

std::string canonicalKey(std::string_view key) {
  std::string out;
  canonicalInto(out, key);
  return out;
}

std::string Headers::get(std::string_view key) const {
  const std::string* v = find(key);
  return v ? *v : "";
}

const std::string* Headers::find(std::string_view key) const {
  for (const auto& f : *this)
    if (sameName(f.first, key)) return &f.second;
  return nullptr;
}

std::vector<std::string> Headers::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : *this)
    if (sameName(f.first, key)) out.push_back(f.second);
  return out;
}

bool Headers::has(std::string_view key) const { return find(key) != nullptr; }

Headers::Field& Headers::fresh(std::string_view key) {
  if (n_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[n_++];
  canonicalInto(f.first, key);
  return f;
}

void Headers::set(std::string_view key, std::string value) {
  del(key);
  fresh(key).second = std::move(value);
}

void Headers::set(std::string_view key, std::string_view value) {
  del(key);
  fresh(key).second.assign(value);
}

void Headers::add(std::string_view key, std::string value) { fresh(key).second = std::move(value); }

void Headers::add(std::string_view key, std::string_view value) { fresh(key).second.assign(value); }

void Headers::del(std::string_view key) {
  size_t kept = 0;
  for (size_t i = 0; i < n_; i++) {
    if (sameName(fields_[i].first, key)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    kept++;
  }
  n_ = kept;  // the fields taken out stay behind the rest, as storage
}

void Headers::clear() { n_ = 0; }

}  // namespace torvane
