/*
 * Keeps a form posted to a CSV sheet of a place as a new row, with the sent files landed in a
 * folder named after the sheet. The entry point decides by path and rights, then hands on to a
 * step that reads and checks the whole body before it takes the place's gate and the one lock of
 * the sheets. Under both, the files land first and the sheet is read, extended and written back.
 * The chat message and the answer follow once the locks are let go. The order the fields were sent
 * in travels separately, because the checked fields sit in a map sorted by name.
 */
#include "protocol/posts.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "accounts/custom_domains.h"
#include "accounts/join_leave.h"
#include "accounts/landing.h"
#include "accounts/post_limit.h"
#include "base/docs/csv_tree.h"
#include "base/fs/atomic.h"
#include "base/fs/root_dir.h"
#include "base/http/answers.h"
#include "base/json/json.h"
#include "base/text/file_names.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "keeper/keeper.h"
#include "live/chat_files.h"
#include "live/chat_store.h"
#include "live/events.h"
#include "live/seats.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/git_files.h"
#include "places/place_gate.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"
#include "protocol/tree_tools.h"

namespace torvane {

namespace {

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

const char* const kTooBig = "the post is too big or broken";
// Bounds, in runes, what the chat message shows of one value; the sheet's cell keeps the value
// whole.
constexpr size_t kSaidLimit = 20000;

// gmtime_r fills a tm of our own, where gmtime would share one buffer between threads.
std::tm utcOf(PostClock::time_point t) {
  std::time_t secs = PostClock::to_time_t(t);
  std::tm g{};
  gmtime_r(&secs, &g);
  return g;
}

// The "when" column's form: 2027-01-02 15:04:05.
std::string whenText(PostClock::time_point t) {
  std::tm g = utcOf(t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &g);
  return buf;
}

// A post folder's name: 2027-01-02T150405.123Z.
std::string folderTime(PostClock::time_point t) {
  std::tm g = utcOf(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // A time before 1970 leaves a negative remainder: -250 becomes 750, so three digits follow the
  // dot.
  if (ms < 0) ms += 1000;
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%S", &g);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", int(ms));
  return buf;
}

// A field sent more than once shares one cell: "red" and "blue" become "red; blue". keepPost
// counts this joined length against the room.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += "; ";
    out += values[i];
  }
  return out;
}

std::string lastStep(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// White space as a spreadsheet's reader sees it at a cell's start.
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  // A whole rune is decoded, not a byte, since the spaces beyond ASCII take several bytes in
  // UTF-8.
  Rune r = runeAt(s, 0);
  char32_t c = r.c;
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Quotes a cell just when a reader could take it wrongly bare, and doubles the quotes inside: a"b
// is written "a""b". A cell of only backslash and dot is quoted because some database loaders read
// it as the end of the data.
void appendCell(std::string& out, std::string_view cell) {
  bool quote = cell == "\\." || startsWithSpace(cell) || cell.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendRecord(std::string& out, const std::vector<std::string>& cells) {
  // A lone empty cell would be an empty line, which reads as no record at all.
  if (cells.size() == 1 && cells[0].empty()) {
    out += "\"\"\n";
    return;
  }
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) out += ',';
    appendCell(out, cells[i]);
  }
  out += '\n';
}

// No "@" of posted words reads as a mention: each is followed by a word joiner.
std::string unaddressed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '@') out += "\u2060";
  }
  return out;
}

// A client that accepts JSON gets 201 with the new row's address, such as join.csv/line[3]. Others
// get 303, so the browser fetches the next page with GET and a reload doesn't post again. The row
// is empty when the trap field was filled.
void answerPost(ResponseWriter& w, Request& r, const std::string& sheet, const PostedForm& form,
                const std::string& row) {
  if (r.header.get("Accept").find("application/json") != std::string::npos) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(201);
    w.write(wireLine(nlohmann::json{{"at", row}}));
    return;
  }
  w.header().set("Location", postedTo(r, sheet, form));
  w.writeHeader(303);
}

}  // namespace

// Made on first use and never deleted, so a post still running while the program exits doesn't
// meet a destroyed mutex.
std::mutex& postLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The order of the cases matters: letters for the people page, then a runnable path, then a sheet
// that takes posts, then the refusals. A poster who may see the place is told the post isn't
// allowed; one who may not gets the same 404 as for a path that isn't there.
void posted(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name, const std::string& root,
            const std::string& placeID, const std::string& sheet, const std::string& by, bool mayEdit, bool maySee,
            const RunFile& answer) {
  if (sheet == ".people") {
    // A place's people page may carry a form that leaves an address for the place's letters.
    bool tooLong = false;
    auto body = r.readUpTo(kPostBodyLimit, &tooLong);
    if (body && !tooLong) {
      auto form = parseForm(r.header.get("Content-Type"), *body);
      if (form && (!form->first("email").empty() || !r.query("email").empty()))
        return asksForLetters(w, r, owner, baseOf(name), *form);
    }
  }
  DiskStore files(root, placeID, "");
  if (!sheet.empty() && runnable(files, sheet)) {
    if (!answer || !answer(w, r)) notFound(w);
    return;
  }
  if (maySee && takes(root, sheet)) {
    std::string base = sheetBase(root, sheet);
    struct stat st {};
    bool made = ::stat((base + "/" + sheet).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Editors may post to a sheet that doesn't exist yet, which makes it. Others who may see the
    // place can post just to a dot sheet that is already there as a regular file.
    if (mayEdit || (sheet[0] == '.' && made)) {
      RoomLeft room = roomOf(owner);
      return takePost(w, r, room, owner, name, root, placeID, sheet, by);
    }
  }
  if (maySee && plainPath(sheet)) return refuse(w, Error(notAllowed));
  notFound(w);
}

bool takes(const std::string& root, const std::string& sheet) {
  if (sheet.empty() || dotOf(sheet, true).kept || inGit(sheet)) return false;
  auto steps = splitOn(sheet, '/');
  for (size_t i = 0; i < steps.size(); i++) {
    std::string_view step = steps[i];
    if (!step.empty() && step[0] == '@') return false;
    if (step.empty() || step[0] != '.') continue;
    // Rules are told apart by address, so dotOf has to give a reference to the very object
    // otherDotRule returns for a name without a rule of its own.
    if (i == 0 && &dotOf(sheet, false).rule != &otherDotRule()) continue;
    // A dot name without a rule of its own lives in the backstage: only there, and only at the top.
    if (steps.size() != 1 || !backstageName(step)) return false;
  }
  std::string last(steps.back());
  size_t dot = last.rfind('.');
  // A sheet named ".csv" alone would leave its files no folder of their own.
  if (dot == std::string::npos || dot == 0 || lowerASCII(last.substr(dot)) != ".csv") return false;
  DiskStore files(root, "", "");
  return !runnable(files, sheet);
}

// A sheet that readers below the edit level may read lies in the tree, the rest in the backstage.
// takePost compares the result with root to tell the two apart.
std::string sheetBase(const std::string& root, const std::string& sheet) {
  return dotOf(sheet, false).rule.reads < levelEdit ? root : backstageOf(root);
}

// When ok is false the answer has already been written, so the caller must just return.
ReadPost readPost(ResponseWriter& w, Request& r) {
  ReadPost out;
  if (postsRefused(w, r)) return out;
  bool tooLong = false;
  auto body = r.readUpTo(kPostBodyLimit, &tooLong);
  if (!body || tooLong) {
    // The rest of a body that is too long stays unread, and on a kept connection it would be taken
    // for the next request.
    if (tooLong) w.closeAfterAnswer();
    httpError(w, kTooBig, 413);
    return out;
  }
  std::string type = r.header.get("Content-Type");
  auto form = parseForm(type, *body);
  if (!form) {
    httpError(w, kTooBig, 413);
    return out;
  }
  out.form = std::move(*form);
  out.order = sentOrder(type, *body);
  out.ok = true;
  return out;
}

// The body is read and checked before the locks are taken, so a slow upload holds up no other
// post.
void takePost(ResponseWriter& w, Request& r, RoomLeft& room, const std::string& owner, const std::string& name,
              const std::string& root, const std::string& placeID, const std::string& sheet, const std::string& by,
              PostClock::time_point now) {
  std::string base = sheetBase(root, sheet);
  ReadPost post = readPost(w, r);
  if (!post.ok) return;
  // The trap field: a robot is answered as if its post was kept.
  if (!post.form.first("honey").empty()) return answerPost(w, r, sheet, post.form, "");
  auto fields = formFields(post.form);
  if (!fields) return refuseOr(w, fields.error(), 413, fields.error().text());
  // Declared outside the block so the outcome outlives the locks; the error is a placeholder until
  // keepPost answers.
  Result<KeptPost> kept = Error("not kept");
  {
    // The gate as for an edit, then the one lock of every sheet: a post waiting on a busy place holds no other.
    PlaceLock gate = lockPlace(placeID, true);
    std::lock_guard<std::mutex> lock(postLock());
    kept = keepPost(room, base, sheet, *fields, post.order, now);
  }
  if (!kept) return refuseOr(w, kept.error(), 413, kept.error().text());
  // A backstage sheet skips this: its change isn't in the tree, so there is no edit to put under
  // the poster's name.
  if (base == root) {
    std::string subject = "a post to " + sheet;
    attend(placeID, [&](Keeper& k) {
      k.who = by;
      k.subject = subject;
    });
    gestured(placeID, sheet);
  }
  sayPost(owner, name, root, placeID, sheet, kept->row, *fields, by, "a new one in " + sheet, now, post.order,
          kept->files);
  answerPost(w, r, sheet, post.form, kept->row);
}

// Splits the form into text fields and files, and drops what makes no cell. One field or file over
// its limit fails the whole post before anything is written.
Result<FormFields> formFields(const PostedForm& form) {
  FormFields out;
  for (const auto& [name, values] : form.values) {
    if (name == "then" || name == "honey" || values.empty()) continue;
    // Tested before the insert, so exactly kPostFields names fit and the next one fails; the names
    // skipped above don't count.
    if (out.fields.size() == kPostFields)
      return Error("a post holds at most " + std::to_string(kPostFields) + " fields");
    out.fields[name] = values;
  }
  std::vector<const FormFile*> sent;
  for (const auto& f : form.files) sent.push_back(&f);
  // Stable, so several files of one field stay in the order they were sent.
  std::stable_sort(sent.begin(), sent.end(), [](const FormFile* a, const FormFile* b) { return a->field < b->field; });
  for (const FormFile* f : sent) {
    // A file input left empty is still sent by browsers, as a part with no name and no bytes.
    if (f->name.empty() && f->body.empty()) continue;
    if (f->body.size() > kPostFileLimit)
      return Error(f->name + " is over " + std::to_string(kPostFileLimit / (1024 * 1024)) + "MB");
    out.files.push_back({f->field.empty() ? "file" : f->field, *f});
  }
  return out;
}

// Reads the sheet, adds to it and writes it back, so the caller must hold postLock or two posts
// could each write over the other's row. The files land before the row because the row lists their
// paths.
Result<KeptPost> keepPost(RoomLeft& room, const std::string& base, const std::string& sheet, const FormFields& post,
                          const std::vector<std::string>& order, PostClock::time_point now) {
  int64_t size = 0;
  for (const auto& f : post.files) size += int64_t(f.upload.body.size());
  for (const auto& [_, values] : post.fields) size += int64_t(joined(values).size());
  // Checked before the first write; the room is charged further down, once the row is in the
  // sheet.
  if (room.limited && room.left < size) return Error(noRoom);
  KeptPost out;
  if (!post.files.empty()) {
    // The sheet's path without its ending names the folder for its files: forms/join.csv gives
    // forms/join.
    std::string stem = sheet.substr(0, sheet.rfind('.'));
    auto landed = landFiles(base, stem, post.files, now);
    if (!landed) return landed.error();
    out.files = std::move(*landed);
  }
  makeFolders(base);
  auto dir = RootDir::open(base);
  if (!dir) return dir.error();
  size_t slash = sheet.rfind('/');
  if (slash != std::string::npos) {
    if (auto err = dir->mkdirAll(sheet.substr(0, slash), 0755)) return *err;
  }
  std::string old;
  if (auto got = dir->readFile(sheet)) {
    old = std::move(*got);
  } else if (!isNotExist(got.error())) {
    // Just a missing sheet counts as empty. Going on after another read error would replace the
    // existing rows with a sheet of one.
    return got.error();
  }
  auto sheetNow = csvRow(old, post.fields, out.files, order, now);
  if (!sheetNow) return sheetNow.error();
  if (auto err = putAt(*dir, sheet, sheetNow->bytes, 0644)) return *err;
  room.took(size);
  out.row = sheet + "/line[" + std::to_string(sheetNow->n) + "]";
  return out;
}

// Gives each post its own folder under the stem and returns the paths by field, relative to base,
// as in forms/join/2027-01-02T150405.123Z/cv.pdf. Names are looked up first and made after, which
// relies on the lock keepPost runs under.
Result<FilePaths> landFiles(const std::string& base, const std::string& stem, const std::vector<SentFile>& files,
                            PostClock::time_point now) {
  makeFolders(base);
  auto top = RootDir::open(base);
  if (!top) return top.error();
  if (auto err = top->mkdirAll(stem, 0755)) return *err;
  // Every name from here on is confined to the sheet's own folder.
  auto dir = top->sub(stem);
  if (!dir) return dir.error();
  auto takenIn = [&](const std::string& folder) {
    return [&, folder](const std::string& name) { return dir->lstat(joinPath(folder, name)).ok(); };
  };
  // The count goes after the whole time, not before its milliseconds.
  const std::string json = ".json";
  // The borrowed ending keeps beside from taking the milliseconds for an extension. No such file
  // exists, so the check cuts it off before looking, and the resize drops it from the chosen name.
  std::string folder = beside(folderTime(now) + json, " ", [&](const std::string& name) {
    return dir->lstat(name.substr(0, name.size() - json.size())).ok();
  });
  folder.resize(folder.size() - json.size());
  if (auto err = dir->mkdir(folder, 0755)) return *err;
  FilePaths out;
  for (const auto& f : files) {
    std::string name = fileName(f.upload.name);
    if (name.empty()) name = fileName(f.field);
    if (name.empty()) name = "file";
    name = beside(name, " ", takenIn(folder));
    if (auto err = putAt(*dir, folder + "/" + name, f.upload.body, 0644)) return *err;
    out[f.field].push_back(stem + "/" + folder + "/" + name);
  }
  return out;
}

// Works on bytes alone and writes nothing. The first record is the header; names it lacks become
// new columns at its right end, so existing columns keep their place.
Result<NewSheet> csvRow(std::string_view old, const std::map<std::string, std::vector<std::string>>& fields,
                        const FilePaths& files, const std::vector<std::string>& order, PostClock::time_point now) {
  CsvRecords read = csvRecords(old);
  std::vector<std::string> header;
  if (!read.records.empty()) header = read.records.front();

  std::map<std::string, std::string> cells;
  for (const auto& [name, values] : fields) cells[name] = joined(values);
  // Files come second, so where a text field and a file field share a name, the cell holds the
  // paths.
  for (const auto& [name, paths] : files) cells[name] = joined(paths);

  // Columns are named as they are guarded, and a sent name finds its column in that form.
  std::vector<std::string> names{"when"};
  std::map<std::string, std::string> byColumn;
  for (const auto& name : sentKeys(order, cells)) {
    std::string column = cellSafe(name);
    // Two sent names can meet in one column once guarded, as =a and '=a do; the first keeps it.
    if (!byColumn.emplace(column, cells[name]).second) continue;
    if (column != "when") names.push_back(column);
  }
  bool grew = false;
  for (const auto& column : names) {
    if (std::find(header.begin(), header.end(), column) != header.end()) continue;
    header.push_back(column);
    grew = true;
  }
  std::vector<std::string> row;
  for (const auto& column : header) {
    auto it = byColumn.find(column);
    // A value the form sent wins even in the "when" column; the clock fills that one just when
    // none was sent.
    if (it != byColumn.end()) row.push_back(cellSafe(it->second));
    else if (column == "when") row.push_back(whenText(now));
    else row.push_back("");
  }

  NewSheet out;
  // Counts data rows from 1, without the header: a header and two rows are three records, so the
  // new row is number 3. An empty sheet gets its header now and row 1.
  out.n = read.records.empty() ? 1 : read.records.size();
  // A sheet whose last quote never closes is written anew too, so that the new row is not read into it.
  if (!grew && !read.open) {
    out.bytes.reserve(old.size() + 256);
    out.bytes = old;
    // A last line without its line break would otherwise run together with the new row.
    if (!old.empty() && old.back() != '\n') out.bytes += '\n';
    appendRecord(out.bytes, row);
    return out;
  }
  appendRecord(out.bytes, header);
  for (size_t i = 1; i < read.records.size(); i++) {
    std::vector<std::string> record = read.records[i];
    // Short records are padded to the new width; longer ones keep their extra cells.
    if (record.size() < header.size()) record.resize(header.size());
    appendRecord(out.bytes, record);
  }
  appendRecord(out.bytes, row);
  return out;
}

// A spreadsheet may run a cell that starts with one of these characters as a formula, so an
// apostrophe goes before it: =1+1 becomes '=1+1.
std::string cellSafe(std::string_view text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text[0]) == std::string_view::npos) return std::string(text);
  // Phone numbers and signed numbers stay as typed: +1 555-0100 and -5 pass, while a lone - or
  // -5+3 gets the apostrophe.
  if (text.size() >= 2 && (text[0] == '+' || text[0] == '-') &&
      text.find_first_not_of("0123456789 ()-.,", 1) == std::string_view::npos)
    return std::string(text);
  return "'" + std::string(text);
}

// Makes a value fit for a chat message: "a\r\nb" becomes a, then b on a line of its own indented
// by two spaces, so a later line can't pass for a field of its own.
std::string saidWhole(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  s = trimSpace(s);
  // The cut comes before the indents and word joiners are added, so the result can be longer than
  // the limit.
  std::string cut = firstRunes(s, kSaidLimit);
  if (cut.size() < s.size()) s = cut + "\u2026";
  std::string out;
  bool first = true;
  for (auto line : splitOn(s, '\n')) {
    size_t end = line.find_last_not_of(" \t\r");
    if (!first) out += "\n  ";
    first = false;
    if (end != std::string_view::npos) out += line.substr(0, end + 1);
  }
  return unaddressed(out);
}

// Walks the raw body for the field names in sent order, each once: b=1&a=2&b=3 gives b, a. A
// multipart body that breaks off yields the names found so far.
std::vector<std::string> sentOrder(std::string_view contentType, std::string_view body) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& name) {
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
  };
  std::string media = lowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
  std::string boundary = media == "multipart/form-data" ? headerParam(contentType, "boundary") : "";
  if (!boundary.empty()) {
    const std::string dash = "--" + boundary, next = "\r\n--" + boundary;
    size_t at = body.find(dash);
    if (at == std::string_view::npos) return out;
    at += dash.size();
    for (;;) {
      // Two dashes right after a boundary mark the end of the last part.
      if (body.substr(at, 2) == "--") return out;
      size_t eol = body.find("\r\n", at);
      if (eol == std::string_view::npos) return out;
      size_t start = eol + 2;
      // A part without headers has its blank line right at the start; searching for the double
      // line break there would run on into a later part.
      size_t headEnd = body.substr(start, 2) == "\r\n" ? start : body.find("\r\n\r\n", start);
      if (headEnd == std::string_view::npos) return out;
      std::string_view head = body.substr(start, headEnd - start);
      // Searching from the blank line, not after it, also finds a boundary that follows it
      // directly, with no content between.
      size_t close = body.find(next, headEnd);
      if (close == std::string_view::npos) return out;
      for (auto line : splitOn(head, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || lowerASCII(trimSpace(line.substr(0, colon))) != "content-disposition")
          continue;
        std::string value = trimSpace(line.substr(colon + 1));
        if (lowerASCII(trimSpace(value.substr(0, value.find(';')))) == "form-data") take(headerParam(value, "name"));
      }
      at = close + next.size();
    }
  }
  for (auto piece : splitOn(body, '&')) {
    // A name whose escapes can't be decoded is passed over, and the rest still count.
    auto name = unescapeQuery(piece.substr(0, piece.find('=')));
    if (name) take(*name);
  }
  return out;
}

// Tells the place's editors of the new row in the chat named after the sheet. The message points
// at the row and at each landed file.
void sayPost(const std::string& owner, const std::string& name, const std::string& root, const std::string& placeID,
             const std::string& sheet, const std::string& row, const FormFields& post, const std::string& by,
             const std::string& opening, PostClock::time_point now, const std::vector<std::string>& order,
             const FilePaths& files) {
  std::string chats = chatsDirAt(root);
  std::string chat;
  std::optional<nlohmann::json> fields;
  if (auto found = chatWhere(chats, [&](const ChatMeta& c) { return c.name == sheet; })) {
    chat = *found;
  } else {
    // The author and name go along just for a new chat; for a found one fields stays empty.
    chat = newID();
    fields = nlohmann::json{{"author", by}, {"name", sheet}};
  }
  std::string text = opening;
  // The names must all be keys of post.fields, since at() throws on one that is missing.
  for (const auto& field : sentKeys(order, post.fields))
    text += "\n" + unaddressed(field) + ": " + saidWhole(joined(post.fields.at(field)));
  // The text shows just the file's own name; the full path goes into the message's points below.
  for (const auto& [field, paths] : files)
    for (const auto& path : paths) text += "\n" + unaddressed(field) + ": " + saidWhole(lastStep(path));

  ChatMessage m;
  m.id = newID();
  m.author = by;
  m.ts = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  m.to = membersOf(owner, name, levelEdit);
  m.point.at = row;
  for (const auto& [_, paths] : files) {
    for (const auto& path : paths) {
      Point p;
      p.at = path;
      m.more.push_back(std::move(p));
    }
  }
  m.text = std::move(text);
  ChatStore store(DiskStore(root, placeID, ""));
  say(
      [&store](const std::string& path, std::string_view bytes) -> Err {
        StringBody body{std::string(bytes)};
        return store.put(path, body);
      },
      chat, fields, m);
  emit(placeID, "tree", nlohmann::json{{"paths", nlohmann::json::array({sheet})}});
}

}  // namespace torvane
