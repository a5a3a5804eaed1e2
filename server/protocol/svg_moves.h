#pragma once
// The one edit a node allows: a picture inside an SVG drawing (an image, rect or use) moved to a new box, given in
// percent of the drawing's size, by rewriting its open tag and nothing else.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/docs/doc_node.h"
#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

// The drawing's size: the last two fields of the first <svg>'s viewBox when it has four, else its width and height
// (one trailing "px" dropped); a value that is missing or no number counts as 0.
std::pair<double, double> svgSize(std::string_view svg);

// The text with the node's open tag written anew: its other attributes in their order, then x, y, width and height
// for the box (X, Y, W, H in percent of the drawing). None for a node that is no image, rect or use, or in a
// drawing without a size.
std::optional<std::string> placedIn(std::string_view svg, const DocNode* node, const std::vector<double>& box);

// Answers a MOVE of FILE/steps inside an SVG file: the body names FILE/.../xywh[X,Y,W,H], the node the steps reach
// is placed in that box, and the file is written whole under the place's gate.
void moveThing(ResponseWriter& w, Request& r, Store& store, const std::string& placeID, const std::string& file,
               const std::vector<std::string>& steps, const std::vector<DocNode>& nodes, std::string_view bytes);

}  // namespace torvane
