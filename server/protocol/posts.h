#pragma once
// Posts into sheets: a form sent by POST to a CSV file of a place becomes one more row of it, its uploads land in
// a folder beside it, and the place's editors hear of it in a chat.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/forms.h"
#include "base/http/request.h"
#include "base/result.h"
#include "places/room.h"

namespace torvane {

using PostClock = std::chrono::system_clock;

// The most a post's body may hold, the fields it may send (not counting "then" and "honey") and the bytes of one
// of its files.
inline constexpr size_t kPostBodyLimit = 12 * 1024 * 1024;
inline constexpr size_t kPostFields = 100;
inline constexpr size_t kPostFileLimit = 10 * 1024 * 1024;

// Runs the runnable file the post names and answers; false when the caller may not see it.
using RunFile = std::function<bool(ResponseWriter&, Request&)>;

// A POST to a path of a place (by: the caller's account name, "a visitor", or a site's host name): a join request
// to ".people", a runnable file, or a row of a sheet; 405 for another file the caller sees, else 404. mayEdit
// means the caller may edit the sheet and did not come by a shown key; maySee that the caller may see the place.
void posted(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name, const std::string& root,
            const std::string& placeID, const std::string& sheet, const std::string& by, bool mayEdit, bool maySee,
            const RunFile& answer);

// The path takes posts: a ".csv" file in any case that is not runnable, outside git, outside the system's own dot
// names and "@" segments; a dot name without a rule of its own only as one backstage name at the top.
bool takes(const std::string& root, const std::string& sheet);
// Where the sheet and its files live: the place's folder when those below edit may read it, else its backstage.
std::string sheetBase(const std::string& root, const std::string& sheet);

// A post as it was read: the form, and the names in the order they were sent.
struct ReadPost {
  PostedForm form;
  std::vector<std::string> order;
  bool ok = false;
};
// After the post limit, the body (413 past 12 MiB or when a multipart form is broken); it answers failures itself.
ReadPost readPost(ResponseWriter& w, Request& r);

// Keeps the post in the sheet (BASE from sheetBase) and answers: 201 with the row's address for JSON, else a 303
// back to the page.
void takePost(ResponseWriter& w, Request& r, RoomLeft& room, const std::string& owner, const std::string& name,
              const std::string& root, const std::string& placeID, const std::string& sheet, const std::string& by,
              PostClock::time_point now = PostClock::now());

// An uploaded file of a post and the field it came in ("file" for a nameless one).
struct SentFile {
  std::string field;
  FormFile upload;
};
struct FormFields {
  std::map<std::string, std::vector<std::string>> fields;  // name to its values, "then" and "honey" left out
  std::vector<SentFile> files;                             // by field name, each field's in the order sent
};
// At most 100 fields and files of at most 10 MiB; an empty file input is passed over.
Result<FormFields> formFields(const PostedForm& form);

using FilePaths = std::map<std::string, std::vector<std::string>>;  // field to paths, relative to BASE

struct KeptPost {
  std::string row;  // SHEET "/line[" N "]"
  FilePaths files;
};
// Lands the files and the row, charging the room; the caller holds the post lock.
Result<KeptPost> keepPost(RoomLeft& room, const std::string& base, const std::string& sheet, const FormFields& post,
                          const std::vector<std::string>& order, PostClock::time_point now);
// The files in a free folder BASE/STEM/TIME, each with a free safe name; files written before a failure stay.
Result<FilePaths> landFiles(const std::string& base, const std::string& stem, const std::vector<SentFile>& files,
                            PostClock::time_point now);

struct NewSheet {
  std::string bytes;
  size_t n = 0;  // the new row's record number; the header is 0
};
// The sheet with the post's row: new columns at the right (the header and every older row padded), names and
// values guarded against formulas.
Result<NewSheet> csvRow(std::string_view old, const std::map<std::string, std::vector<std::string>>& fields,
                        const FilePaths& files, const std::vector<std::string>& order, PostClock::time_point now);

// A cell that a spreadsheet would run as a formula gets a leading "'"; signed numbers stay as they are.
std::string cellSafe(std::string_view text);
// A posted value as a chat shows it: trimmed, at most 20,000 characters, continuation lines indented, and no
// "@" that reads as a mention.
std::string saidWhole(std::string_view text);

// The names a body sent, each once, in the order sent.
std::vector<std::string> sentOrder(std::string_view contentType, std::string_view body);
// The names of order that are keys of the map, in that order, then the map's other keys in sorted order.
template <class Map>
std::vector<std::string> sentKeys(const std::vector<std::string>& order, const Map& map) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : order)
    if (map.count(name) && seen.insert(name).second) out.push_back(name);
  for (const auto& [name, _] : map)
    if (seen.insert(name).second) out.push_back(name);
  return out;
}

// Tells the place's editors of the post in the chat named after the sheet, made when missing, and tells the
// place's stream of the sheet.
void sayPost(const std::string& owner, const std::string& name, const std::string& root, const std::string& placeID,
             const std::string& sheet, const std::string& row, const FormFields& post, const std::string& by,
             const std::string& opening, PostClock::time_point now, const std::vector<std::string>& order,
             const FilePaths& files);

// The one lock under which any sheet is read, extended and written back.
std::mutex& postLock();

}  // namespace torvane
