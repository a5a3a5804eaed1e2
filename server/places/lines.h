#pragma once
// Line files (".people", ".domains") and people lists: one entry a line, key first.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "places/repos.h"

namespace torvane {

using Lines = std::map<std::string, std::string>;  // lower-cased key -> rest

// Parsed lines: blank lines skipped, keys lower-cased, the later of two lines wins.
Lines linesOf(std::string_view bytes);
// The role word and the words after it.
std::pair<std::string, std::string> roleOf(std::string_view rest);

// The line file of a location: in the backstage of the place's base folder.
std::string lineFile(const PlaceLoc& at, const std::string& file);
// The location's stream key: its id, or "@" and the owner for an account space.
std::string locID(const PlaceLoc& at);

using LineGuard = std::function<Err(std::string_view oldBytes, std::string_view newText)>;
// The one writer of line files. changes map a key to the whole new text of its lines
// ("" removes the key's line).
Err relines(const PlaceLoc& at, const std::string& file, const std::map<std::string, std::string>& changes,
            const LineGuard& guard = nullptr);
// Lines joined by "\n" with a final "\n", atomically; no lines removes the file.
Err writeLines(const std::string& path, const std::vector<std::string>& lines);
// The order of lines in a line file.
bool lineOrder(const std::string& file, const std::string& keyA, const std::string& restA, const std::string& keyB,
               const std::string& restB);

Lines listed(const PlaceLoc& at);
std::string role(const PlaceLoc& at, const std::string& key);
Lines roles(const PlaceLoc& at);
// The same lines, shared: one pointer for as long as the file stays the same file.
std::shared_ptr<const Lines> rolesKept(const PlaceLoc& at);
// listed's lines (invitations too), kept the same way.
std::shared_ptr<const Lines> listedKept(const PlaceLoc& at);
// ".people" as a reader of that role sees it: invitations hidden below edit.
std::string peopleShown(std::string_view bytes, const std::string& readerRole);

// The "tree" event of changed paths on the location's stream.
void stir(const PlaceLoc& at, const std::vector<std::string>& paths);

}  // namespace torvane
