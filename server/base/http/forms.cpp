/*
 * Turns posted bodies into form fields and files, and parses, prints and resolves URLs. parseForm
 * picks the decoder from the media type: multipart bodies are walked boundary by boundary, with
 * headerParam reading the boundary and each part's field and file name, and other bodies go to
 * parseQuery. For URLs, parseUrl cuts text into UrlParts, resolveUrl combines two of them and
 * removes dot segments, and text() joins the parts again. Results own copies of their text, so the
 * input need not outlive them.
 */
#include "base/http/forms.h"

#include <cctype>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

const Refusal brokenForm{400, "the form is broken"};

// The header block of one part: each line's name, lower-cased, to its value.
std::map<std::string, std::string> partHeaders(std::string_view block) {
  std::map<std::string, std::string> out;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated name keeps its last value.
    out[lowerASCII(trimSpace(line.substr(0, colon)))] = trimSpace(line.substr(colon + 1));
  }
  return out;
}

// Walks the body with at just past a boundary on each turn of the loop. A body that ends before
// the closing boundary gives an error, not the parts read so far.
Result<PostedForm> multipartForm(std::string_view body, const std::string& boundary) {
  PostedForm form;
  const std::string dash = "--" + boundary;
  size_t at = body.find(dash);
  // Text before the first boundary is skipped, but the boundary must begin the body or a line.
  if (at == std::string_view::npos || (at != 0 && (at < 2 || body.substr(at - 2, 2) != "\r\n")))
    return Error(brokenForm);
  at += dash.size();
  // The CR LF before a boundary belongs to the boundary, not to the content: "ab\r\n--x" holds the
  // value "ab".
  const std::string next = "\r\n" + dash;
  for (;;) {
    // Two dashes right after a boundary end the form; what follows them is ignored.
    if (body.substr(at, 2) == "--") return form;
    // The rest of the boundary line: blanks allowed before its CR LF.
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos || !trimSpace(body.substr(at, eol - at)).empty()) return Error(brokenForm);
    size_t start = eol + 2;
    size_t headEnd = body.find("\r\n\r\n", start);
    std::string_view head;
    size_t content;
    // A part without headers has its blank line at once. Taking headEnd here would run on to a
    // blank line further down.
    if (body.substr(start, 2) == "\r\n") {
      content = start + 2;
    } else {
      if (headEnd == std::string_view::npos) return Error(brokenForm);
      head = body.substr(start, headEnd - start);
      content = headEnd + 4;
    }
    size_t close = body.find(next, content);
    if (close == std::string_view::npos) return Error(brokenForm);
    auto headers = partHeaders(head);
    // A missing header reads as "", so the part is neither field nor file and is passed over.
    std::string disposition = headers["content-disposition"];
    std::string kind = lowerASCII(trimSpace(disposition.substr(0, disposition.find(';'))));
    if (kind == "form-data") {
      std::string name = headerParam(disposition, "name");
      std::string value(body.substr(content, close - content));
      if (disposition.find("filename") != std::string::npos) {
        form.files.push_back({name, headerParam(disposition, "filename"), headers["content-type"], std::move(value)});
      } else if (!name.empty()) {
        // A text part without a name is dropped, while a file is kept even when its name is empty.
        form.values[name].push_back(std::move(value));
      }
    }
    at = close + next.size();
  }
}

}  // namespace

std::string PostedForm::first(std::string_view name) const {
  auto it = values.find(std::string(name));
  // front() needs a non-empty list, so a name with no values is checked for too.
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// Steps from one ";" to the next, comparing names without regard to case. In form-data;
// name="a;b"; filename=x the ";" inside the quotes splits nothing, because the next one is looked
// for only after the closing quote.
std::string headerParam(std::string_view value, std::string_view name) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) return "";
    std::string key = lowerASCII(trimSpace(value.substr(0, eq)));
    std::string_view rest = value.substr(eq + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    std::string got;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        // A backslash is dropped and the character after it taken as it is, so \" does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        got += rest[i];
      }
      // Without a closing quote i + 1 lies past the end, where substr would throw.
      rest = rest.substr(std::min(i + 1, rest.size()));
      semi = rest.find(';');
    } else {
      semi = rest.find(';');
      got = trimSpace(rest.substr(0, semi));
    }
    if (key == lowerASCII(name)) return got;
    value = rest;
    if (semi != std::string_view::npos) semi = value.find(';');
  }
  return "";
}

Result<PostedForm> parseForm(std::string_view contentType, std::string_view body) {
  std::string media = lowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (media == "multipart/form-data") {
    std::string boundary = headerParam(contentType, "boundary");
    // An empty boundary would make every "--" at a line's start a delimiter.
    if (boundary.empty()) return Error(brokenForm);
    return multipartForm(body, boundary);
  }
  PostedForm form;
  form.values = parseQuery(body);
  return form;
}

std::string UrlParts::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // The flags, not empty strings, decide on the marks, so "a?" keeps its "?".
  if (hasHost) out += "//" + host;
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

bool parseUrl(std::string_view s, UrlParts& out) {
  // After a false return, out may hold some of the parts.
  out = UrlParts{};
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // The fragment goes first, as it may hold a "?": "a?b#c?d" has query "b" and fragment "c?d".
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    out.fragment = s.substr(hash + 1);
    out.hasFragment = true;
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    out.query = s.substr(q + 1);
    out.hasQuery = true;
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  size_t slash = s.find('/');
  // A colon after a slash belongs to the path or host: "a/b:c" and "//h:80/x" have no scheme.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = s.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    out.scheme = lowerASCII(scheme);
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    // Query and fragment are already cut off, so only a "/" can end the host.
    size_t end = s.find('/');
    out.host = s.substr(0, end);
    out.hasHost = true;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  out.path = s;
  return true;
}

namespace {

// RFC 3986 section 5.2.4.
std::string removeDots(std::string in) {
  // Moves segments from in to out, and ".." takes the last one back: "/a/b/../c" has "/a/b" in
  // out, cuts it to "/a", then adds "/c".
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // With nothing left to take back, ".." has no effect: "/../x" gives "/x".
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") in.clear();
    else {
      // Searching from 1 keeps a leading slash with its segment and makes every turn consume
      // something.
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

UrlParts resolveUrl(const UrlParts& base, const UrlParts& ref) {
  UrlParts t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDots(ref.path);
  } else if (ref.hasHost) {
    t = ref;
    t.scheme = base.scheme;
    t.path = removeDots(ref.path);
  } else {
    t.scheme = base.scheme;
    t.host = base.host;
    t.hasHost = base.hasHost;
    if (ref.path.empty()) {
      // An empty path means the base's own document: "?y" replaces the query, "" keeps it.
      t.path = base.path;
      t.query = ref.hasQuery ? ref.query : base.query;
      t.hasQuery = ref.hasQuery || base.hasQuery;
    } else {
      if (ref.path[0] == '/') {
        t.path = removeDots(ref.path);
      } else {
        std::string merged;
        if (base.hasHost && base.path.empty()) merged = "/" + ref.path;
        else {
          // The reference replaces what follows the base's last slash: "../d" on "/a/b/c" merges
          // to "/a/b/../d", then "/a/d".
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = removeDots(merged);
      }
      t.query = ref.query;
      t.hasQuery = ref.hasQuery;
    }
  }
  // The base's fragment is never inherited.
  t.fragment = ref.fragment;
  t.hasFragment = ref.hasFragment;
  return t;
}

}  // namespace torvane
