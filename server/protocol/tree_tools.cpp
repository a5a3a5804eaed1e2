/*
 * Finds a landing path without a name clash for an entry, and remembers which version of a path
 * each agent last read. readerOf builds the memo's key, readAt stores a blob under it and readBase
 * looks it up; an empty key, given when no Agent header is sent, stores and finds nothing.
 */
#include "protocol/tree_tools.h"

#include <cctype>

#include "base/text/strings.h"
#include "protocol/address.h"
#include "protocol/names.h"

namespace torvane {
namespace {

ReadMemo& readMemo() {
  // Never destroyed, so it stays usable while the process exits.
  static auto* memo = new ReadMemo();
  return *memo;
}

}  // namespace

std::string landsAt(Store& store, const std::string& from, const std::string& to) {
  auto [folder, last] = cutLast(to, '/');
  auto rows = store.list(folder);
  if (!rows) return to;
  // An entry clashes when its name is the same but for case, unless it is the entry being moved.
  auto clashes = [&](const Row& r, const std::string& name) {
    // Leaving out the entry being moved lets "a.txt" become "A.txt" in its own folder.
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
    // A zero byte before each part keeps "ab" with "c" apart from "a" with "bc".
    out += '\0';
    out += part;
  }
  return out;
}

void ReadMemo::put(const std::string& reader, const std::string& blob) {
  std::lock_guard lock(mu_);
  // A full generation replaces the older one, so memory stays bounded and the oldest entries are
  // dropped together.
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
