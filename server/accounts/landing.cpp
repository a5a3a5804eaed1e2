#include "accounts/landing.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <immintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "accounts/mailboxes.h"
#include "accounts/readers.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/task/task.h"
#include "base/text/base64.h"
#include "base/text/file_names.h"
#include "base/text/hashes.h"
#include "base/text/mime.h"
#include "base/text/strings.h"
#include "live/chat_changes.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "live/chat_notices.h"
#include "live/chats_mount.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/indexes.h"
#include "places/place.h"
#include "places/repos.h"
#include "places/roles.h"
#include "places/room.h"

namespace torvane {
namespace {

constexpr size_t kPartBytes = 26214400;  // read of one part, decoded
constexpr int64_t kPointedBytes = 10485760;

Result<MimeLetter> parseCounted(std::string_view raw, size_t containers);

// The array of a letter landed before, kept for the next one when it is of a common size: an array taken fresh
// from the system costs a page fault for every 4 KiB of it, a tenth of a landing.
constexpr size_t kSpareBytes = size_t(4) << 20;
struct Spare {
  std::mutex mu;
  GByteArray* bytes = nullptr;
};
Spare& spare = *new Spare();

// A letter's bytes in an array that the parser's memory stream reads in place, without copying it; the parsed
// letter must be let go before these are.
class LetterBytes {
 public:
  explicit LetterBytes(size_t size) {
    {
      std::lock_guard<std::mutex> lock(spare.mu);
      bytes_ = std::exchange(spare.bytes, nullptr);
    }
    if (!bytes_) bytes_ = g_byte_array_sized_new(guint(size));
    g_byte_array_set_size(bytes_, guint(size));
  }
  LetterBytes(const LetterBytes&) = delete;
  LetterBytes& operator=(const LetterBytes&) = delete;
  ~LetterBytes() {
    if (bytes_->len <= kSpareBytes) {
      std::lock_guard<std::mutex> lock(spare.mu);
      if (!spare.bytes) {
        spare.bytes = bytes_;
        return;
      }
    }
    g_byte_array_unref(bytes_);
  }
  char* data() { return reinterpret_cast<char*>(bytes_->data); }
  void cut(size_t size) { g_byte_array_set_size(bytes_, guint(size)); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_->data), bytes_->len}; }
  // A memory stream over the bytes that leaves them to this.
  GMimeStream* stream() {
    GMimeStream* s = g_mime_stream_mem_new_with_byte_array(bytes_);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(s), FALSE);
    return s;
  }

 private:
  GByteArray* bytes_ = nullptr;
};
Result<MimeLetter> parseInPlace(LetterBytes& raw, size_t containers);

void gmimeReady() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The lines of a text, as views into it.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return s.substr(0, 0);
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The text before the line at the index, trimmed.
std::string before(std::string_view text, const std::vector<std::string_view>& lines, size_t line) {
  if (line >= lines.size()) return std::string(trimView(text));
  return std::string(trimView(text.substr(0, size_t(lines[line].data() - text.data()))));
}

// A header value as one line: folding undone, blanks around it gone.
std::string unfolded(const char* raw) {
  std::string out;
  for (const char* p = raw; p && *p; p++)
    if (*p != '\r' && *p != '\n') out += *p;
  return trimSpace(out);
}

std::string headerOf(GMimeObject* part, const char* name) {
  const char* v = g_mime_object_get_header(part, name);
  return v ? trimSpace(v) : "";
}

// The start of the first line after from that begins with "c" or "C"; npos when none does. from is past the
// text's first byte.
__attribute__((target("avx2"))) size_t nextCLineAVX2(std::string_view raw, size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const __m256i nl = _mm256_set1_epi8('\n'), c = _mm256_set1_epi8('c'), lower = _mm256_set1_epi8(0x20);
  size_t i = from - 1;
  for (; i + 33 <= raw.size(); i += 32) {
    __m256i breaks = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), nl);
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    unsigned hits =
        unsigned(_mm256_movemask_epi8(_mm256_and_si256(breaks, _mm256_cmpeq_epi8(_mm256_or_si256(next, lower), c))));
    if (hits) return i + unsigned(__builtin_ctz(hits)) + 1;
  }
  for (; i + 1 < raw.size(); i++)
    if (p[i] == '\n' && (p[i + 1] | 0x20) == 'c') return i + 1;
  return std::string_view::npos;
}

size_t nextCLine(std::string_view raw, size_t from) {
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return nextCLineAVX2(raw, from);
  for (size_t i = from - 1; i + 1 < raw.size(); i++) {
    i = raw.find('\n', i);
    if (i == std::string_view::npos || i + 1 >= raw.size()) break;
    if ((raw[i + 1] | 0x20) == 'c') return i + 1;
  }
  return std::string_view::npos;
}

// The line at the start declares a multipart or an enclosed letter.
bool containerAt(std::string_view raw, size_t at) {
  size_t nl = raw.find('\n', at);
  size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
  std::string_view line = raw.substr(at, next - at);
  size_t i = 12;
  if (line.size() > i && (line[0] == 'c' || line[0] == 'C') && lowerASCII(line.substr(0, i)) == "content-type") {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < line.size() && line[i] == ':') {
      // The value may begin on a folded line of its own.
      size_t v = at + i + 1;
      while (v < raw.size() && (raw[v] == ' ' || raw[v] == '\t' || raw[v] == '\r' || raw[v] == '\n')) v++;
      std::string type = lowerASCII(raw.substr(v, 10));
      if (startsWith(type, "multipart/") || startsWith(type, "message/")) return true;
    }
  }
  return false;
}

// How many multiparts and enclosed letters the letter declares; the count stops once it is past most. The parser's
// walk of the letter goes no deeper than this. Only lines that begin with a "c" are looked at: in a letter's
// Base64 that is one line in thirty.
size_t containersOf(std::string_view raw, size_t most) {
  size_t containers = 0;
  for (size_t at = 0; at < raw.size() && containers <= most; at = nextCLine(raw, at + 1)) {
    if (containerAt(raw, at)) containers++;
  }
  return containers;
}

// The bytes of a stream, at most kPartBytes and a little more of them.
std::string streamBytes(GMimeStream* s) {
  std::string out;
  if (!s) return out;
  g_mime_stream_reset(s);
  std::vector<char> buf(65536);
  while (out.size() <= kPartBytes * 2) {
    ssize_t n = g_mime_stream_read(s, buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), size_t(n));
  }
  return out;
}

// The bytes of a stream that lies in memory, without copying them; a view of nothing (null) for any other stream.
std::string_view inMemory(GMimeStream* s) {
  if (!s || !GMIME_IS_STREAM_MEM(s)) return {};
  GByteArray* bytes = GMIME_STREAM_MEM(s)->buffer;
  if (!bytes) return {};
  gint64 start = std::max<gint64>(0, s->bound_start), end = s->bound_end < 0 ? gint64(bytes->len) : s->bound_end;
  end = std::min<gint64>(end, bytes->len);
  if (start > end) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes->data) + start, size_t(end - start));
}

// Decoded with the given transfer encoding, cut at kPartBytes.
std::string decoded(std::string_view encoded, GMimeContentEncoding encoding) {
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) return std::string(encoded.substr(0, kPartBytes));
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) return base64DecodeLines(encoded, kPartBytes);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out;
  const size_t chunk = 65536;
  std::vector<char> buf(g_mime_encoding_outlen(&state, chunk) + 16);
  for (size_t at = 0; at < encoded.size() && out.size() < kPartBytes; at += chunk) {
    size_t n = std::min(chunk, encoded.size() - at);
    size_t got = g_mime_encoding_step(&state, encoded.data() + at, n, buf.data());
    out.append(buf.data(), got);
  }
  if (out.size() < kPartBytes) {
    size_t got = g_mime_encoding_flush(&state, "", 0, buf.data());
    out.append(buf.data(), got);
  }
  if (out.size() > kPartBytes) out.resize(kPartBytes);
  return out;
}

// Text in another charset than UTF-8 is given as UTF-8 when the charset is known; else its bytes as they are.
std::string asUTF8(std::string bytes, const std::string& charset) {
  std::string cs = lowerASCII(trimSpace(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return bytes;
  const char* name = g_mime_charset_iconv_name(cs.c_str());
  gsize written = 0;
  GError* err = nullptr;
  gchar* got =
      g_convert(bytes.data(), gssize(bytes.size()), "UTF-8", name ? name : cs.c_str(), nullptr, &written, &err);
  if (!got) {
    if (err) g_error_free(err);
    return bytes;
  }
  std::string out(got, written);
  g_free(got);
  return out;
}

// The bytes of an enclosed letter as it was written.
std::string messageBytes(GMimeMessagePart* part) {
  GMimeMessage* inner = g_mime_message_part_get_message(part);
  if (!inner) return "";
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, mem);
  g_mime_format_options_free(format);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(bytes->data), std::min<size_t>(bytes->len, kPartBytes));
  g_object_unref(mem);
  return out;
}

std::string readPart(GMimeObject* part, std::vector<Attachment>& files, int depth, int& parts) {
  if (!part || depth >= kLetterDepth || parts >= kLetterParts) return "";
  parts++;
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multi = GMIME_MULTIPART(part);
    int n = g_mime_multipart_get_count(multi);
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (sub && lowerASCII(sub) == "related") n = std::min(n, 1);
    std::string text;
    for (int i = 0; i < n && parts < kLetterParts; i++) {
      std::string got = readPart(g_mime_multipart_get_part(multi, i), files, depth + 1, parts);
      if (text.empty()) text = std::move(got);
    }
    return text;
  }
  // The media type as written; one that does not parse counts as none, and so as text.
  auto type = parseMediaType(headerOf(part, "Content-Type"));
  std::string media = type ? type->type : "";
  const char* given = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (!given || !*given) given = g_mime_object_get_content_type_parameter(part, "name");
  std::string name = given ? fileName(given) : "";
  bool text = name.empty() && (media.empty() || media == "text/plain");
  if (name.empty() && !text) return "";
  std::string bytes;
  if (GMIME_IS_MESSAGE_PART(part)) {
    bytes = messageBytes(GMIME_MESSAGE_PART(part));
  } else if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    std::string copy;
    std::string_view raw = inMemory(stream);
    if (raw.data() == nullptr) raw = copy = streamBytes(stream);
    // The content is kept as it came; only these two encodings are undone.
    std::string cte = lowerASCII(headerOf(part, "Content-Transfer-Encoding"));
    GMimeContentEncoding encoding = cte == "base64"             ? GMIME_CONTENT_ENCODING_BASE64
                                    : cte == "quoted-printable" ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                                                : GMIME_CONTENT_ENCODING_DEFAULT;
    bytes = decoded(raw, encoding);
  } else {
    return "";
  }
  if (!name.empty()) {
    files.push_back({name, std::move(bytes)});
    return "";
  }
  std::string charset;
  if (type)
    if (auto it = type->params.find("charset"); it != type->params.end()) charset = it->second;
  return asUTF8(std::move(bytes), charset);
}

// Runs the work on a thread of its own with a roomy stack: the parser's walk of a letter goes as deep as the
// letter nests, further than a connection's small stack reaches.
void onRoomyStack(const std::function<void()>& work) {
  Signal done;
  try {
    spawnDetached(
        [&work, done] {
          struct Closer {
            Signal s;
            ~Closer() { s.close(); }
          } closer{done};
          try {
            work();
          } catch (const std::exception& e) {
            logf("landMail: %s", e.what());
          }
        },
        size_t(8) << 20);
  } catch (const std::exception& e) {
    logf("landMail: %s", e.what());
    return;
  }
  done.wait();
}

// A letter as landing needs it, read whole.
struct ReadLetter {
  Headers header;
  std::string from, subject, text;
  std::vector<Attachment> files;
};

std::optional<ReadLetter> openLetter(LetterBytes& raw) {
  std::optional<ReadLetter> out;
  size_t containers = containersOf(raw.view(), kLetterParts);
  if (containers > size_t(kLetterParts)) return out;
  auto work = [&] {
    auto letter = parseInPlace(raw, containers);
    if (!letter) return;
    auto from = letter->from();
    if (!from) return;
    ReadLetter got;
    got.header = letter->header();
    got.from = *from;
    got.subject = letter->subject();
    got.text = ownWords(readLetter(letter->body(), got.files));
    out = std::move(got);
  };
  // A letter that nests no deeper than the parts that are read is parsed right here.
  if (containers <= size_t(kLetterDepth)) work();
  else onRoomyStack(work);
  return out;
}

// ISO 8601 as the mail service writes it, in ms since 1970; none when it is not one.
std::optional<int64_t> isoMillis(const std::string& t) {
  int y, mo, d, h, mi, s;
  int used = 0;
  if (sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t ms = int64_t(timegm(&tm)) * 1000;
  size_t i = size_t(used);
  if (i < t.size() && t[i] == '.') {
    int64_t scale = 100;
    for (i++; i < t.size() && isdigit(uint8_t(t[i])); i++, scale /= 10) ms += (t[i] - '0') * scale;
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int zh = 0, zm = 0;
    if (sscanf(t.c_str() + i + 1, "%2d:%2d", &zh, &zm) != 2) return std::nullopt;
    int64_t off = (int64_t(zh) * 60 + zm) * 60000;
    ms += t[i] == '+' ? -off : off;
  } else if (i < t.size() && t[i] != 'Z' && t[i] != 'z') {
    return std::nullopt;
  }
  return ms;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many of the last lines two texts share; the lines are trimmed already.
template <class Line>
size_t sameEnd(const std::vector<Line>& a, const std::vector<Line>& b) {
  size_t k = 0;
  while (k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) k++;
  return k;
}

std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> out = splitLines(text);
  for (auto& l : out) l = trimView(l);
  return out;
}

// The text without its last run lines (none below two), trimmed; whole when nothing would be left.
std::string cutRun(std::string_view text, size_t run) {
  std::vector<std::string_view> lines = splitLines(text);
  if (run < 2 || run > lines.size()) run = 0;
  std::string rest = before(text, lines, lines.size() - run);
  return rest.empty() ? std::string(text) : rest;
}

// What landing keeps of a place's chats between letters, so that each letter does not read every message of the
// place again: per chat the names of its JSON files, and of each letter in it the marks of its last lines. A chat
// is read again once it changed (chatChanged) or its folder is another one.
constexpr size_t kTailLines = 8;

// A trimmed line by its length and hash: two lines with the same mark are taken for the same line.
struct LineMark {
  size_t size = 0;
  size_t hash = 0;
  bool operator==(const LineMark&) const = default;
};
std::vector<LineMark> lastMarks(const std::vector<std::string_view>& lines) {
  std::vector<LineMark> out;
  for (size_t i = lines.size() - std::min(lines.size(), kTailLines); i < lines.size(); i++)
    out.push_back({lines[i].size(), std::hash<std::string_view>()(lines[i])});
  return out;
}

struct KeptLetter {
  std::string file;  // the message file's name
  std::string author;
  std::vector<LineMark> tail;  // its last lines, the last line last
  bool whole = false;          // the tail is all of its lines
};
struct KeptChat {
  ino_t ino = 0;
  unsigned pass = 0;               // the refresh that last saw it
  std::vector<std::string> jsons;  // the names ending in ".json" in the chat's folder
  std::vector<KeptLetter> letters;
  std::optional<int64_t> newest;  // the latest time of its messages that read
  // Its messages that read, by file name, without their words: who spoke to whom, and where.
  std::vector<std::string> headNames;  // sorted, as the folder lists them
  std::vector<ChatMessage> heads;      // in the same order

  // The heads with each who-to-whom (author, role, agent and addressees) once, the first of each in order: all that
  // a chat's outside addresses and who overhears it look at. Kept in step while heads grow at the end; made again
  // from the heads after any other change.
  std::vector<ChatMessage> few;
  std::set<std::string> fewKeys;
  bool fewStale = false;

  static std::string whoToWhom(const ChatMessage& m) {
    std::string key = m.author + '\0' + m.role + '\0' + m.agent;
    for (const auto& t : m.to) key += '\0' + t;
    return key;
  }
  void addFew(const ChatMessage& head) {
    if (fewKeys.insert(whoToWhom(head)).second) few.push_back(head);
  }
  const std::vector<ChatMessage>& fewHeads() {
    if (fewStale) {
      few.clear();
      fewKeys.clear();
      for (const auto& h : heads) addFew(h);
      fewStale = false;
    }
    return few;
  }

  void addHead(const std::string& name, ChatMessage head) {
    auto at = std::lower_bound(headNames.begin(), headNames.end(), name);
    size_t i = size_t(at - headNames.begin());
    if (at != headNames.end() && *at == name) {
      heads[i] = std::move(head);
      fewStale = true;
      return;
    }
    if (at == headNames.end() && !fewStale) addFew(head);
    else fewStale = true;
    headNames.insert(at, name);
    heads.insert(heads.begin() + ptrdiff_t(i), std::move(head));
  }
};
// The kept last lines of an author's letters as a tree from the last line back, so that how far a text's end runs
// along some letter's end is one walk down it, however many letters there are. Each node counts the letters that
// pass it; a letter whose kept tail stops short of its text is named where its tail ends.
struct Ending {
  int count = 0;
  std::map<std::pair<size_t, size_t>, std::unique_ptr<Ending>> next;  // by the mark of the line before
  std::map<std::pair<std::string, std::string>, int> cut;             // chat and file
};

void addEnding(Ending& root, const std::string& chat, const KeptLetter& l, int by) {
  Ending* at = &root;
  at->count += by;
  for (size_t k = 0; k < l.tail.size(); k++) {
    const LineMark& m = l.tail[l.tail.size() - 1 - k];
    auto& child = at->next[{m.size, m.hash}];
    if (!child) child = std::make_unique<Ending>();
    at = child.get();
    at->count += by;
  }
  if (!l.whole) {
    auto it = at->cut.emplace(std::make_pair(chat, l.file), 0).first;
    if ((it->second += by) <= 0) at->cut.erase(it);
  }
  // Nodes that no letter passes any more go.
  at = &root;
  for (size_t k = 0; k < l.tail.size(); k++) {
    const LineMark& m = l.tail[l.tail.size() - 1 - k];
    auto it = at->next.find({m.size, m.hash});
    if (it == at->next.end()) break;
    if (it->second->count <= 0) {
      at->next.erase(it);
      break;
    }
    at = it->second.get();
  }
}

struct KeptFolder {
  std::mutex mu;
  bool read = false;
  uint64_t readAt = 0;                           // chatMarks when the folder was last read
  std::chrono::steady_clock::time_point listed;  // when its list of chats was last read whole
  unsigned pass = 0;
  std::unordered_map<std::string, KeptChat> chats;
  // Looked up per letter instead of walking every chat: each ending "-" TAIL ".json" of the names, counted, and
  // the chats that hold letters by an author, with how many.
  std::unordered_map<std::string, int> tails;
  std::unordered_map<std::string, std::unordered_map<std::string, int>> byAuthor;
  std::unordered_map<std::string, Ending> endings;  // by author

  void count(const std::string& id, const KeptChat& chat, int by) {
    auto add = [](auto& map, const std::string& key, int by) {
      auto it = map.emplace(key, 0).first;
      if ((it->second += by) <= 0) map.erase(it);
    };
    for (const auto& name : chat.jsons) {
      std::string_view stem(name.data(), name.size() - 5);
      for (size_t dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1))
        add(tails, std::string(stem.substr(dash + 1)), by);
    }
    for (const auto& l : chat.letters) {
      add(byAuthor[l.author], id, by);
      if (byAuthor[l.author].empty()) byAuthor.erase(l.author);
      Ending& e = endings[l.author];
      addEnding(e, id, l, by);
      if (e.count <= 0) endings.erase(l.author);
    }
  }
  void put(const std::string& id, KeptChat chat) {
    drop(id);
    count(id, chat, 1);
    chats.emplace(id, std::move(chat));
  }
  void drop(const std::string& id) {
    auto it = chats.find(id);
    if (it == chats.end()) return;
    count(id, it->second, -1);
    chats.erase(it);
  }
};
struct Kept {
  std::mutex mu;
  std::map<FolderID, std::unique_ptr<KeptFolder>> folders;
};
Kept& kept = *new Kept();

KeptLetter keptLetter(std::string file, const ChatMessage& m) {
  KeptLetter l;
  l.file = std::move(file);
  l.author = m.author;
  std::vector<std::string_view> lines = trimmedLines(m.text);
  l.tail = lastMarks(lines);
  l.whole = l.tail.size() == lines.size();
  return l;
}

ChatMessage headOf(const ChatMessage& m) {
  ChatMessage head;
  head.id = m.id;
  head.author = m.author;
  head.agent = m.agent;
  head.role = m.role;
  head.ts = m.ts;
  head.letter = m.letter;
  head.more = m.more;
  head.to = m.to;
  head.point = m.point;
  return head;
}

KeptChat readKept(const std::string& folder, const std::string& chat, ino_t ino) {
  KeptChat out;
  out.ino = ino;
  auto dir = RootDir::open(folder + "/" + chat);
  if (!dir) return out;
  auto entries = dir->list("");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!endsWith(e.name, ".json")) continue;
    out.jsons.push_back(e.name);
    if (!isMessageName(e.name)) continue;
    auto text = dir->readFile(e.name);
    if (!text) continue;
    auto m = parseChatMessage(*text);
    if (!m) continue;
    out.newest = std::max(out.newest.value_or(m->ts), m->ts);
    if (!m->letter.empty()) out.letters.push_back(keptLetter(e.name, *m));
    out.addHead(e.name, headOf(*m));
  }
  return out;
}

// The place's chats as landing sees them now; the folder's lock is held while they are used.
class ChatsNow {
 public:
  explicit ChatsNow(std::string folder) : folder_(std::move(folder)) {
    auto id = folderID(folder_);
    if (!id) return;
    id_ = *id;
    {
      std::lock_guard<std::mutex> lock(kept.mu);
      auto& slot = kept.folders[*id];
      if (!slot) slot = std::make_unique<KeptFolder>();
      held_ = slot.get();
    }
    lock_ = std::unique_lock<std::mutex>(held_->mu);
    // Counted before the folder is read: a change marked while it is read is read again next time.
    uint64_t at = chatMarks();
    std::set<std::string> changed;
    if (held_->read)
      for (auto& c : chatsChangedSince(*id, held_->readAt)) changed.insert(std::move(c));
    // Chats change through the chat stores, which mark them; the whole list is read again now and then all the
    // same, for a folder changed some other way.
    // A file system that does not tell when a folder was made can't tell a new folder from an old one: the list
    // is read whole every time.
    auto now = std::chrono::steady_clock::now();
    if (held_->read && id->born && now - held_->listed < std::chrono::minutes(1)) {
      for (const auto& chat : changed) {
        struct stat st {};
        if (!plainSegment(chat) || stat((folder_ + "/" + chat).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          held_->drop(chat);
          continue;
        }
        held_->put(chat, readKept(folder_, chat, st.st_ino));
      }
    } else if (!listAll(changed)) {
      return;
    } else {
      held_->listed = now;
    }
    held_->read = true;
    held_->readAt = at;
  }

  // Some chat holds a file named for the letter.
  bool landed(const std::string& letterID) const { return held_ && held_->tails.count(letterID); }

  // unsignedText over the author's earlier letters in these chats.
  std::string unsignedBy(const std::string& text, const std::string& author) const {
    if (!held_) return text;
    auto ending = held_->endings.find(author);
    if (ending == held_->endings.end()) return cutRun(text, 0);
    std::vector<std::string_view> lines = trimmedLines(text);
    std::vector<LineMark> marks = lastMarks(lines);
    // Down the tree as far as the text's end runs along some letter's.
    std::vector<const Ending*> path{&ending->second};
    for (size_t k = 0; k < marks.size(); k++) {
      const LineMark& m = marks[marks.size() - 1 - k];
      auto it = path.back()->next.find({m.size, m.hash});
      if (it == path.back()->next.end()) break;
      path.push_back(it->second.get());
    }
    // The deepest node that some letter stops at gives the run; a letter whose kept tail ran out before the
    // texts parted is told by its whole text.
    size_t best = 0;
    for (size_t d = path.size() - 1; d > 0; d--) {
      int stop = path[d]->count - (d + 1 < path.size() ? path[d + 1]->count : 0);
      if (d < lines.size())
        for (const auto& [file, n] : path[d]->cut) {
          auto m = readMessage(file.first, file.second);
          size_t k = m ? sameEnd(lines, trimmedLines(m->text)) : 0;
          if (k >= 2 && k > best) best = k;
          stop -= n;
        }
      if (stop > 0) {
        if (d >= 2 && d > best) best = d;
        break;
      }
    }
    return cutRun(text, best);
  }

  // The latest time of the chat's messages, as a recount of the chat would find it; none when its messages are
  // not all known here.
  std::optional<int64_t> newest(const std::string& chat) const {
    if (!held_) return std::nullopt;
    auto it = held_->chats.find(chat);
    if (it == held_->chats.end()) return std::nullopt;
    return it->second.newest;
  }
  bool knows(const std::string& chat) const { return held_ && held_->chats.count(chat); }

  // The chat's messages in file order, as readChatMessages gives them but without their words, from what is kept;
  // read from the files when the chat is not known here.
  const std::vector<ChatMessage>& heads(const std::string& chat) {
    if (held_)
      if (auto it = held_->chats.find(chat); it != held_->chats.end()) return it->second.heads;
    read_ = readChatMessages(folder_, chat);
    return read_;
  }
  // The same with each who-to-whom once (KeptChat::few); all of them when the chat is not kept.
  const std::vector<ChatMessage>& whoToWhom(const std::string& chat) {
    if (held_)
      if (auto it = held_->chats.find(chat); it != held_->chats.end()) return it->second.fewHeads();
    return heads(chat);
  }

  // No chat of the folder was marked changed since it was read, by anyone.
  bool unchanged() const { return held_ && chatsChangedSince(id_, held_->readAt).empty(); }

  // The landing's own message, taken into what is kept instead of read back. When the folder was unchanged up to
  // the landing's own mark, and no other mark came between before and after (chatMarks around that mark), what
  // was read stays current past it.
  void took(const std::string& chat, bool opened, const std::string& file, const ChatMessage& m, bool clean,
            uint64_t before, uint64_t after) {
    if (!held_) return;
    auto it = held_->chats.find(chat);
    if (it == held_->chats.end()) {
      struct stat st {};
      if (!opened || stat((folder_ + "/" + chat).c_str(), &st) != 0) return;
      KeptChat c;
      c.ino = st.st_ino;
      c.pass = held_->pass;
      c.jsons.push_back("chat.json");
      held_->put(chat, std::move(c));
      it = held_->chats.find(chat);
    }
    // No file of the chat ended in this letter's id (landed), so the name is new: its tails are counted alone.
    KeptChat one;
    one.jsons.push_back(file);
    if (!m.letter.empty() && isMessageName(file)) one.letters.push_back(keptLetter(file, m));
    held_->count(chat, one, 1);
    KeptChat& c = it->second;
    c.jsons.push_back(file);
    for (auto& l : one.letters) c.letters.push_back(std::move(l));
    if (isMessageName(file)) {
      c.newest = std::max(c.newest.value_or(m.ts), m.ts);
      c.addHead(file, headOf(m));
    }
    if (clean && after == before + 1) held_->readAt = after;
  }

 private:
  std::optional<ChatMessage> readMessage(const std::string& chat, const std::string& file) const {
    auto dir = RootDir::open(folder_ + "/" + chat);
    if (!dir) return std::nullopt;
    auto text = dir->readFile(file);
    if (!text) return std::nullopt;
    return parseChatMessage(*text);
  }

  bool listAll(const std::set<std::string>& changed) {
    DIR* d = opendir(folder_.c_str());
    if (!d) return false;
    unsigned pass = ++held_->pass;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || !plainSegment(name)) continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!dir) continue;
      std::string chat(name);
      auto it = held_->chats.find(chat);
      if (it == held_->chats.end() || it->second.ino != e->d_ino || changed.count(chat)) {
        held_->put(chat, readKept(folder_, chat, e->d_ino));
        it = held_->chats.find(chat);
      }
      it->second.pass = pass;
    }
    closedir(d);
    std::vector<std::string> gone;
    for (const auto& [id, chat] : held_->chats)
      if (chat.pass != pass) gone.push_back(id);
    for (const auto& id : gone) held_->drop(id);
    return true;
  }

  std::string folder_;
  FolderID id_;
  KeptFolder* held_ = nullptr;
  std::vector<ChatMessage> read_;  // a chat's messages read when it was not kept
  std::unique_lock<std::mutex> lock_;
};

// One landing at a time in a place, from the duplicate test to the last write, so a letter delivered twice at
// once lands once and a side chat is opened once.
std::mutex& landingLock(const std::string& owner, const std::string& name) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*locks)[owner + "/" + name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The address without a "+tag" in its local part, lower-cased.
std::string untagged(const std::string& address) {
  auto [local, domain] = cutFirst(lowerASCII(trimSpace(address)), '@');
  return cutFirst(local, '+').first + "@" + domain;
}

bool among(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct Verdicts {
  bool authenticated = false;
  bool spamPassed = false;
};

// Bytes the caller keeps, read as a body.
class BytesBody : public BodyReader {
 public:
  explicit BytesBody(std::string_view bytes) : left_(bytes) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, left_.size());
    memcpy(buf, left_.data(), k);
    left_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view left_;
};

// What saying the message through the chat store does (the opened chat's record, the message, the sayer's draft
// ended, the recount of the chat, the marks and the chat's events), each file written once and nothing read back:
// the new record is written as the recount would leave it, and a chat joined is recounted from what is kept of it.
// A chat that someone else changed meanwhile is recounted from its files, as the store would.
void said(ChatsNow& now, ChatStore& store, const std::string& chats, const std::string& chat,
          const std::optional<nlohmann::json>& fields, const ChatMessage& m) {
  if (!plainSegment(chat) || !plainSegment(m.id)) return;
  bool opened = fields.has_value();
  // The landing's own marks are told from others' by counting them.
  uint64_t start = chatMarks();
  bool clean = now.unchanged();
  uint64_t own = 0;
  if (opened) {
    nlohmann::json meta = fields->is_object() ? *fields : nlohmann::json::object();
    meta["state"] = "open";
    meta["created"] = m.ts;
    meta["updated"] = m.ts;
    Err err = mergeMeta(chats, chat, meta);
    chatChanged(chats, chat);
    own++;
    if (!err) emitChat(store.id, chat);
  }
  std::string path = messagePath(chat, m);
  std::string file = path.substr(path.rfind('/') + 1);
  // Only a name of the message form counts in a recount.
  bool counted = isMessageName(file);
  std::string bytes = toWire(chatMessageJSON(m));
  BytesBody body(bytes);
  if (store.DiskStore::put(path, body)) {
    chatChanged(chats, chat);
    return;
  }
  // The sayer's draft of the chat is done with.
  if (counted && plainSegment(m.author))
    if (auto dir = RootDir::open(chats + "/" + chat))
      if (auto drafts = dir->sub("drafts")) {
        std::string draft = lowerASCII(m.author);
        auto st = drafts->lstat(draft);
        if (st && S_ISREG(st->st_mode)) ::unlinkat(drafts->fd(), draft.c_str(), 0);
      }
  bool recounted = opened;
  if (!opened && now.knows(chat))
    if (auto meta = readChatMeta(chats, chat)) {
      int64_t updated = meta->created;
      if (auto newest = now.newest(chat)) updated = std::max(updated, *newest);
      if (counted) updated = std::max(updated, m.ts);
      recounted = !mergeMeta(chats, chat, nlohmann::json{{"updated", updated}});
    }
  uint64_t before = chatMarks();
  clean = clean && recounted && before == start + own;
  if (!clean) tallyChat(chats, chat, counted);
  chatChanged(chats, chat);
  uint64_t after = chatMarks();
  emitChat(store.id, chat);
  now.took(chat, opened, file, m, clean, before, after);
}

void landAt(const std::string& address, const ReadLetter& letter, const std::string& letterID,
            const std::string& thread, int64_t ts, const Verdicts& verdicts) {
  MailboxPlace at = placeOfMailbox(address);
  if (!at.found) return;
  const std::string &owner = at.owner, &name = at.name;
  std::string chats = chatsDir(owner, name);
  if (chats.empty()) return;
  std::lock_guard<std::mutex> landing(landingLock(owner, name));
  ChatsNow now(chats);
  if (now.landed(letterID)) return;

  std::string account = accountByEmail(letter.from);
  bool member = !account.empty() && verdicts.authenticated && mayAt(owner, name, account, levelView);
  std::string author = member ? account : letter.from;
  bool viewer = !member && verdicts.authenticated && !name.empty() && among(viewersByMail(owner, name), letter.from);
  if (!member && !verdicts.spamPassed) return;

  ChatMessage m;
  std::string chat;
  std::optional<nlohmann::json> fields;
  std::string mailbox = untagged(address);
  std::optional<ChatMeta> of = thread.empty() ? std::nullopt : readChatMeta(chats, thread);
  if (of) {
    // Who spoke to whom decides here, not what was said: the kept heads of the thread serve.
    const auto& messages = now.whoToWhom(thread);
    auto outsiders = outsidersOf(owner, name, messages);
    // A stranger cannot answer into a chat that was not sent to them.
    if (!member && !viewer && !among(outsiders, letter.from)) return;
    bool side = member ? overheard(owner, name, messages, author) : outsiders.size() > 1 || viewer;
    if (side) {
      // The first of the few is the thread's first message.
      if (!messages.empty()) m.point = messages.front().point;
      auto found = chatWhere(chats, [&](const ChatMeta& c) { return c.of == thread && c.author == author; });
      if (found) {
        chat = *found;
      } else {
        chat = newID();
        fields = nlohmann::json{{"author", author},
                                {"name", of->name},
                                {"mailbox", of->mailbox.empty() ? mailbox : of->mailbox},
                                {"of", thread}};
      }
    } else {
      chat = thread;
    }
  } else {
    chat = newID();
    fields = nlohmann::json{{"author", author}, {"name", letter.subject}, {"mailbox", mailbox}};
  }

  m.id = letterID;
  m.author = author;
  m.ts = ts;
  m.letter = letter.header.get("Message-Id");
  m.to = membersOf(owner, name, levelEdit);

  ChatStore store = placeDisk(owner, name);
  RoomLeft room = roomOf(owner);
  std::vector<std::string> lines;
  bool pointed = false;
  for (const auto& f : letter.files) {
    int64_t size = int64_t(f.body.size());
    if (!room.fits(size)) {
      lines.push_back(f.name + ", not kept: " + apexAt({owner, name}) + " is out of room");
      continue;
    }
    std::string path = ".chats/" + chat + "/" + letterID + "/" + f.name;
    // The message said after the files keeps the chat's record and tells its listeners, once for all of them.
    BytesBody body(f.body);
    store.DiskStore::put(path, body);
    room.took(size);
    lines.push_back(f.name);
    if (!pointed) {
      m.point.at = path;
      pointed = true;
    } else {
      Point p;
      p.at = path;
      m.more.push_back(std::move(p));
    }
  }
  std::string text = now.unsignedBy(letter.text, author);
  for (const auto& l : lines) text += "\n" + l;
  m.text = trimSpace(text);
  said(now, store, chats, chat, fields, m);
}

}  // namespace

MimeLetter& MimeLetter::operator=(MimeLetter&& o) noexcept {
  if (this != &o) {
    if (message_) g_object_unref(message_);
    message_ = o.message_;
    o.message_ = nullptr;
  }
  return *this;
}

MimeLetter::~MimeLetter() {
  if (message_) g_object_unref(message_);
}

Headers MimeLetter::header() const {
  Headers out;
  if (!message_) return out;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; i++) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* key = h ? g_mime_header_get_name(h) : nullptr;
    if (!key || !*key) continue;
    out.add(key, unfolded(g_mime_header_get_raw_value(h)));
  }
  return out;
}

GMimeObject* MimeLetter::body() const { return message_ ? g_mime_message_get_mime_part(message_) : nullptr; }

std::string MimeLetter::subject() const {
  const char* s = message_ ? g_mime_message_get_subject(message_) : nullptr;
  return s ? trimSpace(s) : "";
}

std::optional<std::string> MimeLetter::from() const {
  if (!message_) return std::nullopt;
  InternetAddressList* list = g_mime_message_get_from(message_);
  if (!list || internet_address_list_length(list) != 1) return std::nullopt;
  InternetAddress* a = internet_address_list_get_address(list, 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  std::string address = addr ? lowerASCII(trimSpace(addr)) : "";
  size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
      address.find_first_of(" \t<>") != std::string::npos)
    return std::nullopt;
  return address;
}

Result<MimeLetter> parseLetter(std::string_view raw) { return parseCounted(raw, containersOf(raw, kLetterParts)); }

namespace {

// Parses the stream, and lets it go: the letter's parts keep what they need of it.
Result<MimeLetter> parseStream(GMimeStream* stream) {
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return Error("not a letter");
  return MimeLetter(message);
}

Result<MimeLetter> parseCounted(std::string_view raw, size_t containers) {
  gmimeReady();
  // Letters built to nest without end are turned away before the parser walks them: no honest letter holds more
  // multiparts and enclosed letters than a letter may have parts.
  if (containers > size_t(kLetterParts)) return Error("the letter nests past all reason");
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  return parseStream(stream);
}

Result<MimeLetter> parseInPlace(LetterBytes& raw, size_t containers) {
  gmimeReady();
  if (containers > size_t(kLetterParts)) return Error("the letter nests past all reason");
  return parseStream(raw.stream());
}

}  // namespace

std::string readLetter(GMimeObject* part, std::vector<Attachment>& files) {
  int parts = 0;
  return readPart(part, files, 0, parts);
}

std::string ownWords(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t cr = text.find("\r\n", at);
    if (cr == std::string_view::npos) cr = text.size();
    t.append(text.substr(at, cr - at));
    at = cr + 1;
  }
  std::vector<std::string_view> lines = splitLines(t);
  size_t keep = 0;
  for (; keep < lines.size(); keep++) {
    std::string_view l = trimView(lines[keep]);
    if (startsWith(l, ">") || l == "--" || l == "-----Original Message-----" || startsWith(l, "________")) break;
    if (startsWith(l, "On ") &&
        (endsWith(l, "wrote:") || (keep + 1 < lines.size() && endsWith(trimView(lines[keep + 1]), "wrote:"))))
      break;
  }
  return before(t, lines, keep);
}

std::string unsignedText(std::string_view text, const std::vector<ChatMessage>& earlier) {
  std::vector<std::string_view> lines = trimmedLines(text);
  size_t best = 0;
  for (const auto& m : earlier) {
    size_t k = sameEnd(lines, trimmedLines(m.text));
    if (k >= 2 && k > best) best = k;
  }
  return cutRun(text, best);
}

std::vector<std::string> outsidersOf(const std::string& owner, const std::string& name,
                                     const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::optional<std::set<std::string>> members;
  auto add = [&](const std::string& address) {
    std::string a = lowerASCII(trimSpace(address));
    if (a.empty() || !mailedElsewhere(a) || !seen.insert(a).second) return;
    out.push_back(a);
  };
  for (const auto& m : messages) {
    if (isEmail(m.author)) {
      add(m.author);
      continue;
    }
    if (m.role != "user" || !m.agent.empty()) continue;
    for (const auto& t : m.to) {
      if (!isEmail(t)) continue;
      std::string a = lowerASCII(trimSpace(t));
      if (!members) members = memberEmails(owner, name);
      if (members->count(a) && a != lowerASCII(trimSpace(emailOf(m.author)))) continue;
      add(a);
    }
  }
  return out;
}

std::vector<ChatMessage> lettersFrom(const std::string& owner, const std::string& name, const std::string& person,
                                     const std::vector<std::string>& chats) {
  std::vector<ChatMessage> out;
  std::string folder = chatsDir(owner, name);
  if (folder.empty()) return out;
  std::vector<std::string> ids = chats;
  if (ids.empty())
    for (const auto& meta : listChats(folder)) ids.push_back(meta.id);
  for (const auto& id : ids)
    for (auto& m : readChatMessages(folder, id))
      if (m.author == person && !m.letter.empty()) out.push_back(std::move(m));
  return out;
}

std::optional<std::string> chatWhere(const std::string& chatsFolder, const std::function<bool(const ChatMeta&)>& test) {
  for (const auto& meta : listChats(chatsFolder))
    if (test(meta)) return meta.id;
  return std::nullopt;
}

ChatStore placeDisk(const std::string& owner, const std::string& name) {
  return ChatStore(DiskStore(placeDir(owner, name), PlaceLoc{owner, name}.id(), ""));
}

std::string pointedAt(const std::string& owner, const std::string& name, const std::string& at) {
  if (at.empty()) return "";
  if (at.find("://") != std::string::npos) return at;
  return "https://" + apexAt({owner, name}) + "/" + escapePathText(at);
}

std::optional<std::string> placeFile(const std::string& owner, const std::string& name, const std::string& path,
                                     const std::string& reader) {
  if (path.empty() || path.find("://") != std::string::npos) return std::nullopt;
  // What a message points at goes out only when its writer could have opened it there themselves: a viewer's point
  // at an editors' file, or a stranger's at a closed place, reads as nothing.
  auto theirs = placeAt(owner, name, reader, false);
  if (!theirs || !theirs->may(path, levelSee)) return std::nullopt;
  auto place = placeAt(owner, name, owner, false);
  if (!place) return std::nullopt;
  std::shared_ptr<Store> store = place->store();
  std::string rest = path;
  if (name.empty()) {
    auto [first, after] = cutFirst(path, '/');
    if (!after.empty()) {
      Inner in = store->inner(first);
      if (in.ok && in.store) {
        store = in.store;
        rest = after;
      }
    }
  }
  if (!store || !store->isFile(rest)) return std::nullopt;
  auto file = store->open(rest);
  if (!file || file->size() > kPointedBytes) return std::nullopt;
  auto bytes = store->read(rest);
  if (!bytes || int64_t(bytes->size()) > kPointedBytes) return std::nullopt;
  return std::move(*bytes);
}

void landLetter(const SesNote& note) {
  // A letter carried in the note is decoded here, by the same strict rule, straight into what the parser keeps.
  std::optional<LetterBytes> raw;
  Err failed;
  if (note.content.empty()) {
    auto got = rawLetter(note);
    if (got) {
      raw.emplace(got->size());
      memcpy(raw->data(), got->data(), got->size());
    } else {
      failed = got.error();
    }
  } else {
    raw.emplace(base64DecodeRoom(note.content));
    if (auto n = base64DecodeInto(note.content, raw->data())) raw->cut(*n);
    else failed = Error("the note's letter is not Base64");
  }
  if (failed) {
    logf("landMail %s: %s", note.mail.messageId.c_str(), failed->text().c_str());
    return;
  }
  const auto& receipt = note.receipt;
  if (receipt.virusVerdict != "PASS" || !mailboxWord(note.mail.messageId) || receipt.dmarcVerdict == "FAIL") return;
  Verdicts verdicts;
  verdicts.authenticated = receipt.dmarcVerdict == "PASS";
  verdicts.spamPassed = receipt.spamVerdict == "PASS";
  auto letter = openLetter(*raw);
  raw.reset();
  if (!letter) return;
  std::string names;
  for (const auto& f : letter->files) names += f.name;
  if (blank(letter->text + names)) return;
  std::string messageID = letter->header.get("Message-Id");
  std::string letterID = messageID.empty() ? note.mail.messageId : shortHash(messageID, 16);
  std::string thread = chatOfLetter(letter->header);
  int64_t ts = isoMillis(note.mail.timestamp).value_or(nowMillis());
  for (const auto& address : receipt.recipients) landAt(address, *letter, letterID, thread, ts, verdicts);
}

}  // namespace torvane
