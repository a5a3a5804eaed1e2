/*
 * Merges a JSON list of log records with one record built per chat and returns a single list,
 * newest first. Log records pass through unchanged; chats become records with a date, author and
 * subject, plus their path and state. Dates are parsed to seconds and nanoseconds before sorting,
 * because texts with different offsets or fractions do not compare correctly as strings. Nothing
 * is shared between calls.
 */
#include "protocol/history.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "live/chat_files.h"

namespace torvane {
namespace {

std::string rfc3339(int64_t ms) {
  time_t secs = time_t(ms / 1000);
  // Division truncates toward zero, so a time before 1970 with a remainder must step down one
  // second: -1 ms gives 1969-12-31T23:59:59Z, not 1970-01-01T00:00:00Z.
  if (ms < 0 && ms % 1000 != 0) secs--;
  std::tm t{};
  gmtime_r(&secs, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

// Seconds and nanoseconds since 1970 of an RFC 3339 text; false when it does not parse.
bool parseRFC3339(const std::string& s, int64_t& secs, int64_t& nanos) {
  int y, mo, d, h, mi, se, n = 0;
  // The %n count must be 19, the full width of date and time, so a shortened field such as a
  // one-digit month fails, and the code below can start at index 19.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &n) != 6 || n != 19)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t i = 19;
  nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    // The first fraction digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine
    // digits the scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return false;
    // The offset is subtracted at the end to reach UTC: 12:00+02:00 has offset 7200 and becomes
    // 10:00Z.
    offset = (oh * 60 + om) * 60 * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  secs = int64_t(timegm(&t)) - offset;
  return true;
}

// Lexical clean of a "/"-joined path: no empty or "." steps, ".." takes back one step; "." when nothing is left.
std::string cleanJoin(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) joined += (i ? "/" : "") + parts[i];
  bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> steps;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string step = joined.substr(at, end - at);
    if (step == "..") {
      // A ".." that has nothing to take back is kept in a relative path and dropped in a rooted
      // one: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!steps.empty() && steps.back() != "..") steps.pop_back();
      else if (!rooted) steps.push_back(step);
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < steps.size(); i++) out += (i ? "/" : "") + steps[i];
  return out.empty() ? "." : out;
}

}  // namespace

std::string chatName(const std::string& name, const std::vector<ChatMessage>& pins) {
  if (!name.empty()) return name;
  for (const auto& m : pins) {
    bool blank =
        std::all_of(m.text.begin(), m.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!blank) return glimpse(m.text, 80);
  }
  return "";
}

nlohmann::ordered_json history(std::string_view logBytes, const std::vector<ChatMeta>& chats) {
  std::vector<nlohmann::ordered_json> records;
  try {
    auto log = nlohmann::ordered_json::parse(logBytes);
    if (log.is_array())
      for (auto& r : log)
        if (r.is_object()) records.push_back(std::move(r));
  } catch (const std::exception&) {
    // An unreadable log costs only its own records; the chats are still listed.
    records.clear();
  }
  for (const auto& c : chats) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["date"] = rfc3339(c.when != 0 ? c.when : c.created);
    r["author"] = c.author;
    std::string subject = chatName(c.name, c.pins);
    r["subject"] = subject.empty() ? "a chat" : subject;
    r["chat"] = cleanJoin({c.place.empty() ? "." : c.place, ".chats", c.id});
    r["state"] = c.state;
    records.push_back(std::move(r));
  }
  struct Dated {
    bool ok;
    int64_t secs, nanos;
  };
  std::vector<std::pair<Dated, size_t>> order;
  for (size_t i = 0; i < records.size(); i++) {
    Dated d{false, 0, 0};
    if (records[i].contains("date")) {
      const auto& v = records[i]["date"];
      // A date that is not a string is dumped as text, fails to parse and leaves its record
      // undated instead of throwing.
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      d.ok = parseRFC3339(text, d.secs, d.nanos);
    }
    order.push_back({d, i});
  }
  // Undated records go last. The sort is stable, so they keep their incoming order, and at equal
  // times log records stay ahead of chats, which were appended after them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.ok != b.first.ok) return a.first.ok;
    if (!a.first.ok) return false;
    if (a.first.secs != b.first.secs) return a.first.secs > b.first.secs;
    return a.first.nanos > b.first.nanos;
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& [d, i] : order) out.push_back(std::move(records[i]));
  return out;
}

}  // namespace torvane
