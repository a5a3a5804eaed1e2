/*
 * Matches a request's method and path to a handler. handle parses a pattern into typed segments,
 * refuses bad or clashing ones, then stores the route and files its index by first segment. serve
 * redirects an unclean path, splits a clean one, has find pick the best candidate, and then
 * redirects, answers 404 or 405, or runs the handler. The tables are read without a lock, so
 * registration must be over before other threads serve requests.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <stdexcept>

namespace torvane {

// Works as a stack: a name is pushed, ".." pops the last one, and at the root it pops nothing.
// "/a/./b/../c/" leaves a and c and gives "/a/c/"; "a" gives "/a".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// Whether cleanPath would give the path back as it is; most paths are clean, and this allocates nothing.
static bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  // For "/a/" i reaches the size after "a", so the final "/" is not taken for an empty part; the
  // one inside "/a//b" is found.
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

// path begins with "/"; a final "/" leaves an empty last element, noted as trailing. Into segs, emptied first.
template <class Seg>
static void splitInto(std::vector<Seg>& segs, std::string_view path, bool* trailing) {
  segs.clear();
  *trailing = false;
  if (path.size() <= 1) {
    *trailing = true;
    return;
  }
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      segs.emplace_back(path.substr(i));
      break;
    }
    segs.emplace_back(path.substr(i, j - i));
    i = j + 1;
    if (i == path.size()) {
      *trailing = true;
      break;
    }
  }
}

static std::vector<std::string> splitSegments(std::string_view path, bool* trailing) {
  std::vector<std::string> segs;
  splitInto(segs, path, trailing);
  return segs;
}

// The route is built and checked in a local, so each throw here comes before the tables change.
// "GET /a/{id}" becomes method GET, a literal and a wildcard.
void Mux::handle(const std::string& pattern, Handler handler) {
  Route route;
  route.pattern = pattern;
  std::string path = pattern;
  size_t space = pattern.find(' ');
  if (space != std::string::npos) {
    route.method = pattern.substr(0, space);
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path[0] != '/') throw std::invalid_argument("pattern needs a path: " + pattern);
  bool trailing;
  std::vector<std::string> segs = splitSegments(path, &trailing);
  for (const auto& s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      route.segments.push_back({Segment::wildcard, s.substr(1, s.size() - 2)});
    } else {
      if (s.empty() || s.find_first_of("{}") != std::string::npos)
        throw std::invalid_argument("bad segment in pattern: " + pattern);
      route.segments.push_back({Segment::literal, s});
    }
  }
  // A subtree segment is the last of its route, so looking at back() is enough to tell a subtree
  // route. "/" has this one segment alone, so no route has an empty list.
  if (trailing) route.segments.push_back({Segment::subtree, ""});
  // Wildcard names do not count: "/a/{x}" and "/a/{y}" clash, while "GET /a" and "/a" may both
  // stand, and moreSpecific chooses between them.
  for (const auto& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < other.segments.size() && same; i++) {
      const auto &a = other.segments[i], &b = route.segments[i];
      same = a.kind == b.kind && (a.kind != Segment::literal || a.text == b.text);
    }
    if (same) throw std::invalid_argument("pattern " + pattern + " conflicts with " + other.pattern);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  const Route& added = routes_.back();
  size_t index = routes_.size() - 1;
  if (added.segments.back().kind == Segment::subtree)
    subtreeSizes_ |= uint64_t(1) << std::min<size_t>(added.segments.size(), 63);
  // After "/{x}" (0), "/a" (1) and "/" (2), the group "a" holds 0, 1, 2 and open_ holds 0, 2. A
  // route with no literal first must join every group as well as open_, because candidates returns
  // just one list.
  if (added.segments[0].kind == Segment::literal) {
    auto group = std::find_if(byFirst_.begin(), byFirst_.end(),
                              [&](const auto& g) { return g.first == added.segments[0].text; });
    if (group == byFirst_.end()) {
      // A new first segment starts with every route that takes any.
      byFirst_.emplace_back(added.segments[0].text, open_);
      group = byFirst_.end() - 1;
    }
    group->second.push_back(index);
  } else {
    open_.push_back(index);
    for (auto& group : byFirst_) group.second.push_back(index);
  }
}

const std::vector<size_t>& Mux::candidates(std::string_view first) const {
  for (const auto& group : byFirst_)
    if (group.first == first) return group.second;
  return open_;
}

// Expects two routes that match the same path, so literals at one position are equal and comparing
// kinds is enough. The first difference decides by the enum's values, whose order therefore
// matters: "/a/{id}" (wildcard, 1) beats "/a/" (subtree, 0).
bool Mux::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; i++) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind > b.segments[i].kind;
    if (a.segments[i].kind == Segment::subtree) break;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return !a.method.empty() && b.method.empty();
}

// otherMethod is set when a route fits the path but not the method, even if another route is
// found, so it means 405 only together with a nullptr result.
const Mux::Route* Mux::find(const std::string& method, const std::vector<std::string_view>& segs, bool trailing,
                            bool* exact, bool* otherMethod) const {
  const Route* best = nullptr;
  bool bestExact = false;
  *otherMethod = false;
  // A route whose first segment is another literal cannot match: only the candidates are looked at.
  for (size_t index : candidates(segs.empty() ? std::string_view() : segs[0])) {
    const Route& route = routes_[index];
    bool matched = true, isExact = true;
    size_t i = 0;
    for (; i < route.segments.size() && matched; i++) {
      const Segment& s = route.segments[i];
      if (s.kind == Segment::subtree) {
        // "/a/" takes "/a/" and everything below it, not "/a".
        if (i > segs.size() || (i == segs.size() && !trailing)) matched = false;
        isExact = i == segs.size();
        i = route.segments.size();
        break;
      }
      if (i >= segs.size()) matched = false;
      else if (s.kind == Segment::literal) matched = s.text.size() == segs[i].size() && s.text == segs[i];
      else matched = !segs[i].empty();
    }
    if (!matched) continue;
    bool subtree = !route.segments.empty() && route.segments.back().kind == Segment::subtree;
    if (!subtree && (route.segments.size() != segs.size() || trailing)) continue;
    if (!route.method.empty() && route.method != method && !(route.method == "GET" && method == "HEAD")) {
      *otherMethod = true;
      continue;
    }
    if (!best || moreSpecific(route, *best)) {
      best = &route;
      bestExact = isExact;
    }
  }
  *exact = bestExact;
  return best;
}

void Mux::serve(ResponseWriter& w, Request& r) const {
  auto redirect = [&](const std::string& to) {
    std::string target = escapePathText(to);
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    w.header().set("Location", target);
    if (r.method == "GET" || r.method == "HEAD") {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(301);
      w.write("<a href=\"" + target + "\">Moved Permanently</a>.\n\n");
    } else {
      w.writeHeader(301);
    }
  };
  if (r.method != "CONNECT" && !isClean(r.path)) {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) return redirect(clean);
  }
  // Segments are matched decoded, one by one, so an escaped "/" stays inside its segment. A path sent without
  // escapes is its own decoded form, and its segments are looked at where they lie. The lists are this thread's,
  // kept from request to request; they are done with before the handler runs.
  thread_local std::vector<std::string_view> segs;
  thread_local std::vector<std::string> decoded;
  bool trailing;
  if (r.rawPath.empty() && r.path.find('%') == std::string::npos) {
    splitInto(segs, r.path, &trailing);
  } else {
    splitInto(decoded, r.escapedPath(), &trailing);
    // "/a%2Fb" is split first and decoded after, giving the one segment "a/b". A segment with a
    // bad escape stays as sent.
    for (auto& s : decoded) {
      auto d = unescapePath(s);
      if (d) s = *d;
    }
    // The views are taken once every string has its final text, since assigning to a string may
    // move its bytes.
    segs.assign(decoded.begin(), decoded.end());
  }
  bool exact, otherMethod;
  const Route* route = find(r.method, segs, trailing, &exact, &otherMethod);
  bool subtree = route && !route->segments.empty() && route->segments.back().kind == Segment::subtree;
  // Only a subtree route of one segment more than the path can take it with a "/" added.
  bool longer = (subtreeSizes_ >> std::min<size_t>(segs.size() + 1, 63)) & 1;
  // A broader subtree may already hold the path: with "/" and "/a/" registered, "/a" finds "/"
  // inexactly and is redirected to "/a/". The path has one segment, so bit 2 must be set for the
  // second find to run.
  if ((!route || (subtree && !exact)) && !trailing && r.method != "CONNECT" && longer) {
    // "/a" redirects to "/a/" when that names a subtree exactly.
    bool exact2, other2;
    const Route* r2 = find(r.method, segs, true, &exact2, &other2);
    if (r2 && exact2 && !r2->segments.empty() && r2->segments.back().kind == Segment::subtree &&
        r2->segments.size() == segs.size() + 1)
      return redirect(r.path + "/");
  }
  if (!route) {
    if (otherMethod) return httpError(w, "Method Not Allowed", 405);
    return httpError(w, "404 page not found", 404);
  }
  // A Mux can be the handler of another and gets the same request, so the outer match's values are
  // dropped first. The new ones are copied, since segs is refilled by the next serve on this
  // thread.
  r.pathValues.clear();
  for (size_t i = 0; i < route->segments.size() && i < segs.size(); i++)
    if (route->segments[i].kind == Segment::wildcard) r.pathValues[route->segments[i].text] = std::string(segs[i]);
  route->handler(w, r);
}

// The function holds a pointer to this Mux, which must outlive it and stay where it is.
Handler Mux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace torvane
