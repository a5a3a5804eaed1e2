#pragma once
// Paths that go on past a file: FILE/NAME[I]/... names a node of the file's document tree, FILE/t[A,B] a stretch
// of time and FILE/xywh[X,Y,W,H] a box of a picture. The grammar, the split, the walk down a tree, the rows that
// list nodes to clients and the fragments of measure steps; the answers are node_reads.h's.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"
#include "places/store.h"

namespace torvane {

// NAME "[" INNER "]": NAME before the first "[", not empty; INNER up to the final "]".
struct Step {
  std::string name, inner;
  bool ok = false;
};
Step stepOf(std::string_view step);

// A node step: INNER a whole number (a leading "+" allowed); the name lower-cased.
struct NodeStep {
  std::string name;
  size_t index = 0;
  bool ok = false;
};
NodeStep nodeStep(std::string_view step);

// A measure step: "t" with one or two times (B not below A) or "xywh" with four percents, W and H above 0.
// No number is negative or NaN.
struct MeasureStep {
  std::string name;
  std::vector<double> numbers;
  bool ok = false;
};
MeasureStep measureStep(std::string_view step);

// The longest run of leading whole segments that is a file, and the segments after it. The path is trimmed of "/"
// at both ends first; an empty path, or one with no file prefix, is not ok.
struct NodeSplit {
  std::string file;
  std::vector<std::string> steps;
  bool ok = false;
};
NodeSplit splitNodePath(std::string_view path, const std::function<bool(const std::string&)>& isFile);

// Whether a read of the path is a node read at all: it has a "/" (trailing ones aside), its last segment is a node
// or measure step, and the whole of it is not a file. When it is, split says where the file ends (not ok: no file).
struct NodePath {
  bool nodePath = false;
  NodeSplit split;
};
NodePath nodePathAt(Store& store, std::string_view path);

// Down from the top nodes, one node step at a time: each must index the current list and bear the name of the node
// there. With no steps, no node and the top list.
struct NodeWalk {
  const DocNode* node = nullptr;
  const std::vector<DocNode>* kids = nullptr;
  bool ok = false;
};
NodeWalk nodeWalk(const std::vector<DocNode>& top, const std::vector<std::string>& steps);

// The row of a node and of its whole subtree: "name" NAME[index], "dir", "size", "offset" (left out at 0), "id"
// (the shortHash of its bytes of the text), "text" trimmed and "kids".
Row nodeRow(std::string_view text, const DocNode& node, size_t index);

// The rows of the children of the node the steps reach (of the top nodes with no steps); not ok when the walk
// fails.
struct NodeRows {
  std::vector<Row> rows;
  bool ok = false;
};
NodeRows nodeRows(const std::vector<DocNode>& top, std::string_view text, const std::vector<std::string>& steps);

// Every step a measure step.
bool allMeasureSteps(const std::vector<std::string>& steps);

// The media fragment of measure steps: t=A,B and xywh=percent:X,Y,W,H joined by "&", each number in the shortest
// plain decimal that reads back as itself.
std::string fragmentOf(const std::vector<std::string>& steps);

// A number of an SVG attribute: to the nearest tenth (halves away from zero), in the shortest plain decimal.
std::string svgNum(double v);

}  // namespace torvane
