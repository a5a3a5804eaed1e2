#pragma once
// Posted HTML forms: URL-encoded and multipart bodies, and the URLs a browser is sent back to.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvane {

struct FormFile {
  std::string field, name, type, body;
};

struct PostedForm {
  std::map<std::string, std::vector<std::string>> values;  // text fields, each name's values in the order sent
  std::vector<FormFile> files;                             // parts that carried a file name, in the order sent
  // The first value of the field; "" when it has none.
  std::string first(std::string_view name) const;
};

// The form in a body of the Content-Type: "multipart/form-data" with a boundary, else URL-encoded. A multipart
// body that does not parse is an error; an URL-encoded one keeps the pieces that decode.
Result<PostedForm> parseForm(std::string_view contentType, std::string_view body);

// The value of a parameter of a header such as Content-Type ("boundary" of "multipart/form-data; boundary=x"),
// unquoted; "" when absent.
std::string headerParam(std::string_view value, std::string_view name);

// An URL cut into its parts (RFC 3986); a part that is absent is empty and not had.
struct UrlParts {
  std::string scheme, host, path, query, fragment;  // host holds the whole authority
  bool hasHost = false, hasQuery = false, hasFragment = false;
  std::string text() const;
};
// False for text with control characters or blanks, or whose scheme is malformed.
bool parseUrl(std::string_view text, UrlParts& out);
// The reference resolved against the base (RFC 3986 section 5.2).
UrlParts resolveUrl(const UrlParts& base, const UrlParts& ref);

}  // namespace torvane
