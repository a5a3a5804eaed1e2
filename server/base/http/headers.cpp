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

// The canonical form of the key into out, reusing what out holds.
void canonicalInto(std::string& out, std::string_view key) {
  out.assign(key);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || c == '\t') {  // not a token: leave it as it came
      out.assign(key);
      return;
    }
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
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
  for (const auto& f : fields_)
    if (equalFold(f.first, key)) return &f.second;
  return nullptr;
}

std::vector<std::string> Headers::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (equalFold(f.first, key)) out.push_back(f.second);
  return out;
}

bool Headers::has(std::string_view key) const { return find(key) != nullptr; }

Headers::Field& Headers::fresh(std::string_view key) {
  if (spare_.empty()) {
    fields_.emplace_back();
  } else {
    fields_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  Field& f = fields_.back();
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
  for (size_t i = 0; i < fields_.size(); i++) {
    if (equalFold(fields_[i].first, key)) {
      spare_.push_back(std::move(fields_[i]));
      continue;
    }
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    kept++;
  }
  fields_.resize(kept);
}

void Headers::clear() {
  for (auto& f : fields_) spare_.push_back(std::move(f));
  fields_.clear();
}

}  // namespace torvane
