#pragma once
// The kept marks: small JSON maps in a place's backstage, under BACKSTAGE/.zull, each edited through one
// process-wide lock.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace torvane {

using KeptMarks = std::map<std::string, int64_t>;  // who -> milliseconds since the epoch
// who -> [was, upTo]: the told mark before a letter in flight and the one it sets.
using KeptPairs = std::map<std::string, std::pair<int64_t, int64_t>>;

// BACKSTAGE/.zull of a place, of an account space (an empty name) or of the instance place (both empty); a branch
// shares its place's. "" for a location that has no folder, or whose folder is gone.
std::string keptDir(const std::string& owner, const std::string& name);
// BACKSTAGE/.zull/stopped.json: the accounts that stopped the place's letters, and when.
std::string stoppedFile(const std::string& owner, const std::string& name);
// BACKSTAGE/.zull/told/CHAT.json, saw/CHAT.json and sending/CHAT.json; "" where keptDir is "".
std::string toldFile(const std::string& owner, const std::string& name, const std::string& chat);
std::string sawFile(const std::string& owner, const std::string& name, const std::string& chat);
std::string sendingFile(const std::string& owner, const std::string& name, const std::string& chat);

// Read-modify-write of one kept map file behind the kept lock: the edit gets the map (empty when the file is
// missing or does not decode) and returns whether it changed it; only then is the file written, atomically, keys
// sorted, mode 0644. Write errors are not reported. The edit must not take the kept lock again.
void editKept(const std::string& path, const std::function<bool(KeptMarks&)>& edit);
// The same for the sending files, behind the same lock.
void editKept(const std::string& path, const std::function<bool(KeptPairs&)>& edit);
// editKept of the chat's told file.
void editTold(const std::string& owner, const std::string& name, const std::string& chat,
              const std::function<bool(KeptMarks&)>& edit);
// Moves who's mark up to when; whether it moved.
bool markUp(KeptMarks& marks, const std::string& who, int64_t when);
// Up to when the person (lower-cased) saw the chat; 0 when never. Read without the lock.
int64_t sawUpTo(const std::string& owner, const std::string& name, const std::string& chat, const std::string& who);

// The stopped marks of a place, read without the lock (files are only ever replaced whole).
KeptMarks stoppedLetters(const std::string& owner, const std::string& name);

}  // namespace torvane
