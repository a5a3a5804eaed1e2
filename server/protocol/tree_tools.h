#pragma once
// Small tools that the tree answers and the edits share: the free name beside a clash, and what each agent last
// read, on which the agent's write check rests.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/http/request.h"
#include "base/text/file_names.h"
#include "places/store.h"

namespace torvane {

// Where a move or a new entry from FROM to TO lands: TO, or when another entry of its folder bears its name (without
// regard to case) a free name beside it, " 2" style, "-2" style for a place.
std::string landsAt(Store& store, const std::string& from, const std::string& to);

// The text naming one agent reading one path through one key: place id, key holder, agent and path joined by NUL
// bytes; "" without an Agent header.
std::string readerOf(const Request& r, const std::string& placeID, const std::string& path);

// What each reader last read (reader key -> blob id), in two generations: a write that finds the current one full
// makes it the previous one, dropping the older; a lookup tries the current and then the previous.
class ReadMemo {
 public:
  static constexpr size_t kGeneration = 16384;

  void put(const std::string& reader, const std::string& blob);
  std::optional<std::string> get(const std::string& reader) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> cur_, prev_;
};

// The process's memory of reads; never saved.
void readAt(const std::string& reader, const std::string& blob);
std::optional<std::string> readBase(const std::string& reader);

}  // namespace torvane
