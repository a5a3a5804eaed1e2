#include "protocol/tree_tools.h"

#include <cctype>

#include "base/text/strings.h"
#include "protocol/address.h"
#include "protocol/names.h"

namespace torvane {
namespace {

// The count a stem already ends in: the digits after its last separator, at least 2.
std::optional<uint64_t> endCount(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n < 2) return std::nullopt;
  return n;
}

ReadMemo& readMemo() {
  static auto* memo = new ReadMemo();
  return *memo;
}

}  // namespace

std::string beside(const std::string& name, const std::string& separator,
                   const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  size_t dot = name.rfind('.');
  // A name that is all extension, like ".env", has none.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  uint64_t count = 2;
  size_t sep = separator.empty() ? std::string::npos : stem.rfind(separator);
  if (sep != std::string::npos && sep >= 1) {
    if (auto n = endCount(std::string_view(stem).substr(sep + separator.size()))) {
      count = *n;
      stem.resize(sep);
    }
  }
  for (;; count++) {
    std::string candidate = stem + separator + std::to_string(count) + ext;
    if (!taken(candidate)) return candidate;
  }
}

std::string landsAt(Store& store, const std::string& from, const std::string& to) {
  auto [folder, last] = cutLast(to, '/');
  auto rows = store.list(folder);
  if (!rows) return to;
  // An entry clashes when its name is the same but for case, unless it is the entry being moved.
  auto clashes = [&](const Row& r, const std::string& name) {
    return lowerText(r.name) == lowerText(name) && joinPath(folder, r.name) != from;
  };
  const Row* clash = nullptr;
  for (const auto& r : *rows)
    if (clashes(r, last)) {
      clash = &r;
      break;
    }
  if (!clash) return to;
  std::string separator = clash->key.empty() ? " " : "-";
  std::string free = beside(last, separator, [&](const std::string& name) {
    for (const auto& r : *rows)
      if (clashes(r, name)) return true;
    return false;
  });
  return joinPath(folder, free);
}

std::string readerOf(const Request& r, const std::string& placeID, const std::string& path) {
  std::string agent = r.header.get("Agent");
  if (agent.empty()) return "";
  std::string holder = keyHolder(r.pathValue("key"), r.pathValue("scope")).first;
  std::string out = placeID;
  for (const std::string& part : {std::cref(holder), std::cref(agent), std::cref(path)}) {
    out += '\0';
    out += part;
  }
  return out;
}

void ReadMemo::put(const std::string& reader, const std::string& blob) {
  std::lock_guard lock(mu_);
  if (cur_.size() >= kGeneration) {
    prev_ = std::move(cur_);
    cur_ = {};
  }
  cur_[reader] = blob;
}

std::optional<std::string> ReadMemo::get(const std::string& reader) const {
  std::lock_guard lock(mu_);
  if (auto it = cur_.find(reader); it != cur_.end()) return it->second;
  if (auto it = prev_.find(reader); it != prev_.end()) return it->second;
  return std::nullopt;
}

void readAt(const std::string& reader, const std::string& blob) {
  if (!reader.empty()) readMemo().put(reader, blob);
}

std::optional<std::string> readBase(const std::string& reader) {
  if (reader.empty()) return std::nullopt;
  return readMemo().get(reader);
}

}  // namespace torvane
