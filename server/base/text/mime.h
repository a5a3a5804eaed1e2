#pragma once
// The writers that mail needs: quoted-printable bodies, RFC 2047 encoded words, Base64 lines,
// media types with their parameters, and the media type of a file extension.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// Quoted-printable (RFC 2045) in text mode: any line end (CR LF, a lone CR or a lone LF) comes out
// as CR LF, no line is longer than 76 characters (soft breaks with "="), and bytes outside printable
// ASCII, "=" and blanks before a line end are written as "=" and two upper-case hex digits.
std::string quoted(std::string_view text);

// RFC 2047 encoded words in UTF-8, each at most 75 characters, joined by one blank; a character is
// never split across words. Text of printable ASCII (and tabs) is returned unchanged.
std::string qEncode(std::string_view text);
std::string bEncode(std::string_view text);

// The text formatted as a display name before an address in angle brackets: printable ASCII in
// double quotes, other text as encoded words (Base64 ones when it holds characters that a
// Q-encoded word in a phrase may not carry). An empty name gives "<address>" alone.
std::string mailbox(std::string_view name, std::string_view address);

// Standard padded Base64 cut into lines of 76 characters joined by CR LF, without a final line end.
std::string base64Lines(std::string_view data);

struct MediaType {
  std::string type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> params;  // names lower case
};
// "type/subtype" followed by "; name=value" parameters, a value a token or a quoted string.
std::optional<MediaType> parseMediaType(std::string_view text);
// Parameters sorted by name, values quoted when they are not tokens, RFC 2231 encoding for values
// outside printable ASCII. "" when the type or a parameter name is not a token.
std::string formatMediaType(const MediaType& m);

// The media type known for an extension (".txt"; looked up without regard to case), "" when none.
// Text types carry "; charset=utf-8".
std::string typeByExtension(std::string_view ext);

}  // namespace torvane
