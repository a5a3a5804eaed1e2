#pragma once
// Safe names for files that arrive with a name of their sender's choosing: uploads posted into sheets and the
// attachments of received letters.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// The text with its RFC 2047 encoded words decoded to UTF-8; blanks between two encoded words go. A word that
// does not decode stays as written; none when a word's charset can't be turned into UTF-8.
std::optional<std::string> decodeWords(std::string_view text);

// The name's last path element ("\" counts as "/"), encoded words decoded, control characters dropped, ":" and
// "@" as "-", without white space around it or leading dots and blanks; past 120 code points the first 100 of its
// stem and then its extension. "" when nothing is left or the words do not decode.
std::string fileName(std::string_view uploaded);

// NAME when it is free; else the stem, the separator and the first free count from 2 (or from the number the stem
// already ends in), then the extension: notes.txt gives "notes 2.txt", "notes 2.txt" gives "notes 3.txt".
std::string beside(const std::string& name, const std::string& separator,
                   const std::function<bool(const std::string&)>& taken);

}  // namespace torvane
