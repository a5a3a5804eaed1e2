#include "places/names.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/app_files.h"
#include "base/text/utf8.h"

namespace torvane {
namespace {

// Decodes one UTF-8 character at i and steps past it; U+FFFD and one byte for a bad sequence.
char32_t nextRune(std::string_view s, size_t& i) {
  Rune r = runeAt(s, i);
  i += r.len;
  return r.c;
}

// The first code point of UTF-8 text; U+FFFD when there is none or it is not valid.
char32_t firstRuneOf(std::string_view s) { return s.empty() ? 0xFFFD : runeAt(s, 0).c; }
std::map<char32_t, std::string>& latinTable = *new std::map<char32_t, std::string>();

}  // namespace

bool validNamePart(std::string_view s) {
  if (s.empty() || s[0] == '.') return false;
  // One pass, not a search of the set for every byte: every request checks a name or two.
  for (char c : s)
    if (c == '/' || c == '\\' || c == '@' || c == ' ') return false;
  return s.find("..") == std::string_view::npos;
}

bool validName(std::string_view s) {
  return validNamePart(s) && s.find('.') == std::string_view::npos && s != "view" && s != "edit";
}

std::string latin(std::string_view name) {
  const auto& table = latinLetters();
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t r = nextRune(name, i);
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '_') {
      out += char(r);
    } else if (auto it = table.find(r); it != table.end()) {
      out += it->second;
    } else if ((r >= 0x0591 && r <= 0x05C7) || r == 0x05F3 || r == 0x05F4) {
      // points, marks, geresh and gershayim are dropped
    } else {
      out += '-';
    }
  }
  static const RE2* runs = new RE2("-{2,}|\\.{2,}");
  RE2::GlobalReplace(&out, *runs, "-");
  size_t a = out.find_first_not_of("-.");
  if (a == std::string::npos) return "";
  return out.substr(a, out.find_last_not_of("-.") - a + 1);
}

std::string latinName(std::string_view name) {
  std::string l = latin(name);
  return l.empty() ? "Folder" : l;
}

Err newPlaceName(std::string_view name) {
  size_t at = name.find('@');
  std::string_view base = name.substr(0, at);
  bool ok = validNamePart(base) && latinName(base) == base;
  if (ok && at != std::string_view::npos) ok = validNamePart(name.substr(at + 1));
  if (ok) return std::nullopt;
  return Error(Refusal{400, "a place's name is latin letters, digits, '-', '_' and '.', like " + latinName(base)});
}

Err loadLatinLetters() {
  const Error none("src/core/latin.json says no letters");
  auto text = appFiles().read("core/latin.json");
  if (!text) return none;
  std::map<char32_t, std::string> table;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return none;
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) return none;
      table[firstRuneOf(k)] = v.get<std::string>();
    }
  } catch (const std::exception&) {
    return none;
  }
  if (table.empty()) return none;
  latinTable = std::move(table);
  return std::nullopt;
}

const std::map<char32_t, std::string>& latinLetters() { return latinTable; }

}  // namespace torvane
