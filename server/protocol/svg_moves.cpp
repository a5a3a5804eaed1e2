/*
 * Moves one picture inside an SVG by rewriting its open tag. moveThing reads the destination box
 * from the body, walks the steps to the node, has placedIn turn percents into the drawing's units
 * with svgSize, and puts the whole new text while holding the place lock. The nodes must have been
 * parsed from the same bytes, as the tag is found by its offset in them.
 */
#include "protocol/svg_moves.h"

#include <charconv>
#include <map>

#include "base/docs/html_tree.h"
#include "base/http/answers.h"
#include "base/text/strings.h"
#include "live/seats.h"
#include "places/place_gate.h"
#include "protocol/folders.h"
#include "protocol/node_paths.h"

namespace torvane {
namespace {

// A decimal number, all of the text; anything else is 0.
double numberOr0(std::string_view s) {
  // from_chars takes a leading minus but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing text voids the number: "12cm" gives 0, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Split at runs of blanks and commas.
std::vector<std::string_view> viewBoxFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t a = s.find_first_not_of(" ,", i);
    if (a == std::string_view::npos) break;
    size_t b = s.find_first_of(" ,", a);
    if (b == std::string_view::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    i = b;
  }
  return out;
}

void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += htmlEscape(value);
  out += '"';
}

}  // namespace

std::pair<double, double> svgSize(std::string_view svg) {
  size_t at = 0;
  for (;; at++) {
    at = svg.find('<', at);
    // Fewer than four bytes can't hold "<svg", so the search ends with no size.
    if (at == std::string_view::npos || svg.size() - at < 4) return {0, 0};
    if (lowerASCII(svg.substr(at + 1, 3)) == "svg") break;
  }
  OpenTag tag = htmlOpenTag(svg, at);
  std::map<std::string, std::string> attrs;
  // Names are lowered so that "viewBox" is found as "viewbox"; a missing attribute reads as empty
  // and ends as 0.
  for (const auto& [name, value] : tag.attrs) attrs[lowerASCII(name)] = value;
  auto view = viewBoxFields(attrs["viewbox"]);
  if (view.size() == 4) return {numberOr0(view[2]), numberOr0(view[3])};
  auto length = [](std::string_view v) {
    if (v.size() >= 2 && v.substr(v.size() - 2) == "px") v.remove_suffix(2);
    return numberOr0(v);
  };
  return {length(attrs["width"]), length(attrs["height"])};
}

std::optional<std::string> placedIn(std::string_view svg, const DocNode* node, const std::vector<double>& box) {
  if (!node || (node->name != "image" && node->name != "rect" && node->name != "use") || box.size() != 4) return {};
  auto [width, height] = svgSize(svg);
  // Written as a negation so that NaN, which from_chars can give, is turned away as well.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  // The node's offset must meet a tag of its own name in this text before anything is cut there.
  if (node->start >= svg.size() || svg[node->start] != '<') return std::nullopt;
  OpenTag tag = htmlOpenTag(svg, node->start);
  if (tag.name != node->name) return std::nullopt;

  std::string out(svg.substr(0, node->start));
  out += '<';
  out += tag.name;
  for (const auto& [name, value] : tag.attrs)
    if (name != "x" && name != "y" && name != "width" && name != "height") appendAttr(out, name, value);
  // An x of 10 in a drawing 400 wide becomes 10 * 400 / 100 = 40.
  appendAttr(out, "x", svgNum(box[0] * width / 100));
  appendAttr(out, "y", svgNum(box[1] * height / 100));
  appendAttr(out, "width", svgNum(box[2] * width / 100));
  appendAttr(out, "height", svgNum(box[3] * height / 100));
  if (tag.selfClosing) out += '/';
  out += '>';
  out += svg.substr(std::min(tag.end, svg.size()));
  return out;
}

void moveThing(ResponseWriter& w, Request& r, Store& store, const std::string& placeID, const std::string& file,
               const std::vector<std::string>& steps, const std::vector<DocNode>& nodes, std::string_view bytes) {
  // A longer destination is cut at the limit and read as usual.
  bool tooLong = false;
  auto body = r.readUpTo(4096, &tooLong);
  if (tooLong) w.closeAfterAnswer();
  std::string dest = trimSpace(body ? *body : std::string());
  // Only the leading file and the last step count: "a.svg/g/xywh[10,20,30,40]" gives the box 10,
  // 20, 30, 40, while the node comes from steps, not from the body.
  MeasureStep box =
      measureStep(std::string_view(dest).substr(dest.rfind('/') == std::string::npos ? 0 : dest.rfind('/') + 1));
  if (!box.ok || box.name != "xywh" || trimSlashes(dest).rfind(file + "/", 0) != 0)
    return httpError(w, "a thing moves to a box of its own picture: " + file + "/xywh[x,y,w,h]", 400);

  NodeWalk at = nodeWalk(nodes, steps);
  auto text = at.ok ? placedIn(bytes, at.node, box.numbers) : std::nullopt;
  if (!text) return httpError(w, "only a picture in the svg moves", 400);

  PlaceLock lock = lockPlace(placeID, true);
  StringBody next(std::move(*text));
  if (auto err = store.put(file, next)) return refuseOr(w, *err, 500, "could not keep");
  gestured(placeID, file);
  answerRow(w, r, store, file);
}

}  // namespace torvane
