#pragma once
// Small text helpers shared everywhere.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

// The text without white space at either end.
std::string trimSpace(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string lowerASCII(std::string_view s);
// The words of the text, split at runs of white space.
std::vector<std::string> fieldsOf(std::string_view s);
// The fields joined by single blanks.
std::string collapsed(std::string_view text);
// The pieces between the separators, empty ones kept; with most, the last piece holds the rest.
std::vector<std::string_view> splitOn(std::string_view s, char sep, size_t most = std::string_view::npos);
// The text safe inside HTML text and quoted attributes: & ' < > " as character references.
std::string htmlEscape(std::string_view s);
// The text without "/" at either end.
std::string trimSlashes(std::string_view s);
// The text before the first c and the text after it; all of it and "" when there is no c.
std::pair<std::string, std::string> cutFirst(std::string_view s, char c);
// The text before the last c and the text after it; "" and all of it when there is no c.
std::pair<std::string, std::string> cutLast(std::string_view s, char c);
// folder "/" name, or the name alone in the root ("").
std::string joinPath(std::string_view folder, std::string_view name);
// Equal texts, compared in time that does not depend on where they differ: for codes, tokens and MACs.
bool sameText(std::string_view a, std::string_view b);
// The bytes as lower-case hex digits, two a byte.
std::string hexOf(std::string_view bytes);
// n bytes from the system's secure random source, as 2n lower-case hex digits.
std::string randHex(size_t n);

// An e-mail address as people type them, shorter than 255 characters.
bool isEmail(std::string_view text);

}  // namespace torvane
