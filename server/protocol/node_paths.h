#pragma once
// Paths that go on past a file: FILE/NAME[I]/... names a node of the file's document tree, FILE/t[A,B] a stretch
// of time and FILE/xywh[X,Y,W,H] a box of a picture. Only the grammar and the split lie here; the document
// readers take the steps from there.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace torvane
