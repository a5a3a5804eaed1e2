#pragma once
// Storage room and disk upkeep: what each account keeps, the room left to it,
// charged as bytes are written, and the hourly care of the shared disk.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/request.h"

namespace torvane {

// The room of one owner when it was taken; charged as the request writes.
struct RoomLeft {
  std::string owner;
  bool limited = false;
  int64_t left = 0;

  bool fits(int64_t n) const { return !limited || n <= left; }
  bool full() const { return limited && left <= 0; }
  // Charges n bytes: the room falls (not below 0) and the owner's cached use rises.
  void took(int64_t n);
};

// The storage limit of every account (TORVANE_STORAGE_LIMIT, bytes).
int64_t storageLimit();
RoomLeft roomOf(const std::string& owner);
// The bytes of the account's places' git data, counted at most once per 5 minutes.
int64_t storageUsed(const std::string& owner);

// A request body that charges every byte read from it.
class Keeping : public BodyReader {
 public:
  Keeping(BodyReader& body, RoomLeft& room) : body_(body), room_(room) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  BodyReader& body_;
  RoomLeft& room_;
};

// The bytes free to unprivileged users on the file system that holds the path; -1 when that can't be measured.
int64_t diskFree(const std::string& path);

// Removes what interrupted work left behind: receive spools after an hour, git's
// unfinished packs after a day, atomic-put temporaries after an hour.
void sweepLeftovers(std::chrono::system_clock::time_point now);
// At start, before anything is served and so while no put can be under way: every atomic-put
// temporary an earlier process left, whatever its age.
void removeLeftPuts();

}  // namespace torvane
