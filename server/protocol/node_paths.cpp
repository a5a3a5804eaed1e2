/*
 * Reads the steps that follow a file in a path and turns them into tree nodes, listing rows or
 * fragment text. stepOf makes the bracket split that nodeStep and measureStep build on; nodePathAt
 * uses both to tell whether a path points inside a file, and splitNodePath finds where that file
 * ends. nodeWalk then follows node steps down the tree, and nodeRows lists what it reaches.
 * Malformed steps are reported by an ok left false, which callers must check before using the
 * other fields.
 */
#include "protocol/node_paths.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "protocol/names.h"

namespace torvane {
namespace {

// Empty segments are kept, "a//b" giving "a", "" and "b", so joining them with "/" restores the
// text.
std::vector<std::string> segmentsOf(std::string_view p) {
  std::vector<std::string> out;
  for (;;) {
    size_t slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// A plain decimal floating-point number, all of the text; a leading "+" is taken as a reader of such numbers does.
std::optional<double> numberOf(std::string_view s) {
  // from_chars refuses a leading "+", so it is dropped here. Exponents do pass: "1e2" is 100.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The shortest plain decimal (no exponent) that reads back as the same double.
std::string plainNumber(double v) {
  if (v == 0) return "0";  // and -0 with it
  // Room for the longest fixed forms, which run to a little over 300 characters: the largest
  // double has 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

void fillRow(Row& row, std::string_view text, const DocNode& node, size_t index) {
  // The start is bounded first because clamp needs its low end not above its high end. In a text
  // of 10 bytes, a node from 4 to 20 gets offset 4 and size 6, and one starting at 12 gets offset
  // 10 and size 0.
  size_t start = std::min(node.start, text.size()), end = std::clamp(node.end, start, text.size());
  row.name = node.name + "[" + std::to_string(index) + "]";
  row.dir = !node.kids.empty();
  row.size = int64_t(end - start);
  row.offset = int64_t(start);
  // Hashed from the bytes alone, so nodes with equal text share an id.
  row.id = shortHash(text.substr(start, end - start), 8);
  row.text = trimSpace(node.text);
}

}  // namespace

Step stepOf(std::string_view step) {
  size_t open = step.find('[');
  // An empty INNER passes here, and both callers refuse it. For "p[3]" open is 1, and INNER is the
  // 4 - 1 - 2 = 1 character from position 2.
  if (open == std::string_view::npos || open == 0 || step.size() < open + 2 || step.back() != ']') return {};
  return {std::string(step.substr(0, open)), std::string(step.substr(open + 1, step.size() - open - 2)), true};
}

NodeStep nodeStep(std::string_view step) {
  Step s = stepOf(step);
  if (!s.ok) return {};
  std::string_view digits = s.inner;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  size_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size() || index > size_t(std::numeric_limits<int64_t>::max()))
    return {};
  // nodeWalk compares names exactly, so the lower-casing is what lets "P[2]" reach a node named
  // "p".
  return {lowerText(s.name), index, true};
}

// Names are matched as written, so "T[5]" is a node step only, while "t[5]" is valid as both
// kinds.
MeasureStep measureStep(std::string_view step) {
  Step s = stepOf(step);
  if (!s.ok || (s.name != "t" && s.name != "xywh")) return {};
  std::vector<double> numbers;
  std::string_view rest = s.inner;
  for (;;) {
    size_t comma = rest.find(',');
    // An empty piece is no number, so "t[]" and "t[10,]" are refused.
    auto v = numberOf(rest.substr(0, comma));
    if (!v || std::isnan(*v) || *v < 0) return {};
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.name == "t") {
    if (numbers.size() > 2 || (numbers.size() == 2 && numbers[1] < numbers[0])) return {};
  } else if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) {
    return {};
  }
  return {s.name, std::move(numbers), true};
}

NodeSplit splitNodePath(std::string_view path, const std::function<bool(const std::string&)>& isFile) {
  std::string trimmed = trimSlashes(path);
  if (trimmed.empty()) return {};
  auto segments = segmentsOf(trimmed);
  // Longest prefix first, so a file whose own name looks like a step wins. For
  // "docs/a.md/p[0]/b[1]" the prefixes of 4 and 3 segments are asked before "docs/a.md" matches,
  // leaving p[0] and b[1] as steps.
  for (size_t n = segments.size(); n > 0; n--) {
    std::string prefix;
    for (size_t i = 0; i < n; i++) prefix += (i ? "/" : "") + segments[i];
    if (!isFile(prefix)) continue;
    return {std::move(prefix), std::vector<std::string>(segments.begin() + long(n), segments.end()), true};
  }
  return {};
}

NodePath nodePathAt(Store& store, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view last = path.substr(slash + 1);
  // Judged from the text alone, so ordinary paths return before the store is asked.
  if (!nodeStep(last).ok && !measureStep(last).ok) return {};
  if (store.isFile(trimSlashes(path))) return {};
  return {true, splitNodePath(path, [&](const std::string& p) { return store.isFile(p); })};
}

// The result points into top, which must outlive it unchanged. An index counts all siblings, not
// just those of the same name: among h, p, p the last is "p[2]".
NodeWalk nodeWalk(const std::vector<DocNode>& top, const std::vector<std::string>& steps) {
  NodeWalk at{nullptr, &top, true};
  for (const auto& step : steps) {
    NodeStep s = nodeStep(step);
    if (!s.ok || s.index >= at.kids->size() || (*at.kids)[s.index].name != s.name) return {};
    at.node = &(*at.kids)[s.index];
    at.kids = &at.node->kids;
  }
  return at;
}

Row nodeRow(std::string_view text, const DocNode& node, size_t index) {
  // Built without recursion: each row's kids are sized before any of them is filled, so the pointers held on the
  // list stay good.
  Row top;
  std::vector<std::pair<const DocNode*, Row*>> todo;
  fillRow(top, text, node, index);
  todo.emplace_back(&node, &top);
  while (!todo.empty()) {
    // Copies the pair, so the pop below does not touch it.
    auto [at, row] = todo.back();
    todo.pop_back();
    row->kids.resize(at->kids.size());
    for (size_t i = 0; i < at->kids.size(); i++) {
      fillRow(row->kids[i], text, at->kids[i], i);
      if (!at->kids[i].kids.empty()) todo.emplace_back(&at->kids[i], &row->kids[i]);
    }
  }
  return top;
}

// A node without children gives ok and no rows, which keeps it apart from a failed walk.
NodeRows nodeRows(const std::vector<DocNode>& top, std::string_view text, const std::vector<std::string>& steps) {
  NodeWalk at = nodeWalk(top, steps);
  if (!at.ok) return {};
  NodeRows out{{}, true};
  out.rows.reserve(at.kids->size());
  for (size_t i = 0; i < at.kids->size(); i++) out.rows.push_back(nodeRow(text, (*at.kids)[i], i));
  return out;
}

// True for an empty list as well.
bool allMeasureSteps(const std::vector<std::string>& steps) {
  for (const auto& step : steps)
    if (!measureStep(step).ok) return false;
  return true;
}

// Expects steps that measureStep accepts: "xywh[0,0,50,50]" and "t[+1.50]" give
// "xywh=percent:0,0,50,50&t=1.5".
std::string fragmentOf(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& step : steps) {
    MeasureStep m = measureStep(step);
    if (!out.empty()) out += '&';
    out += m.name == "xywh" ? "xywh=percent:" : "t=";
    for (size_t i = 0; i < m.numbers.size(); i++) out += (i ? "," : "") + plainNumber(m.numbers[i]);
  }
  return out;
}

// 12.345 becomes 123.45, then 123, then "12.3"; -0.04 rounds to -0, which plainNumber writes as
// "0".
std::string svgNum(double v) { return plainNumber(std::round(v * 10) / 10); }

}  // namespace torvane
