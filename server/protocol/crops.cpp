/*
 * Checks the steps, decodes the picture under a pixel cap, turns the percent box into pixel edges
 * and encodes that part again.
 */
#include "protocol/crops.h"

#include <algorithm>
#include <cmath>

#include "base/pictures/picture.h"
#include "protocol/node_paths.h"

namespace torvane {
namespace {

// v + 0.5 cut toward zero, held to 0..span.
int64_t edge(double v, size_t span) {
  double r = std::trunc(v + 0.5);
  if (!(r > 0)) return 0;  // NaN too
  // Compared as doubles first, because casting one that int64_t can't hold is undefined.
  if (r >= double(span)) return int64_t(span);
  return int64_t(r);
}

}  // namespace

Crop cropOf(std::string_view bytes, const std::vector<std::string>& steps) {
  if (steps.empty()) return {};
  MeasureStep box;
  for (const auto& step : steps) {
    box = measureStep(step);
    if (!box.ok || box.name != "xywh") return {};
  }
  Decoded d = decodePicture(bytes, kCropPixels);
  if (d.status == Decoded::tooLarge) return {Crop::tooLarge, "", ""};
  if (d.status != Decoded::ok) return {};
  const Picture& p = d.picture;

  double X = box.numbers[0], Y = box.numbers[1], W = box.numbers[2], H = box.numbers[3];
  double PW = double(p.width), PH = double(p.height);
  // Each edge is rounded by itself, not the width: X 10 and W 25 of 333 pixels give edges 33 and
  // 117, so 84 pixels. minX shifts them to the picture's own origin.
  int64_t x0 = p.minX + edge(X * PW / 100, p.width), x1 = p.minX + edge((W + X) * PW / 100, p.width);
  int64_t y0 = p.minY + edge(Y * PH / 100, p.height), y1 = p.minY + edge((H + Y) * PH / 100, p.height);
  // min and max order the corners if a width or height is negative.
  auto part = subPicture(p, std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
  if (!part) return {};

  if (p.kind == PictureKind::jpeg) {
    auto jpeg = encodeJPEG(*part, 90);
    if (!jpeg) return {};
    return {Crop::ok, std::move(*jpeg), "image/jpeg"};
  }
  auto png = encodePNG(*part);
  if (!png) return {};
  return {Crop::ok, std::move(*png), "image/png"};
}

}  // namespace torvane
