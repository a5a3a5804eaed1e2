#pragma once
// A box of a picture, FILE/xywh[X,Y,W,H] in percent of its width and height, cut out and sent as a picture again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// A picture whose header claims more pixels than this is not decoded for a crop.
constexpr uint64_t kCropPixels = 50'000'000;

struct Crop {
  enum Status { ok, none, tooLarge };
  Status status = none;
  std::string bytes, type;
};

// Every step an "xywh" measure step, the last one's box cut out of the picture (a GIF's first frame), clipped at
// its edges: a JPEG comes back as JPEG at quality 90, anything else as PNG. None for any other steps, for bytes
// that are no picture, or for a box under one pixel; tooLarge, without decoding, for a picture past kCropPixels.
Crop cropOf(std::string_view bytes, const std::vector<std::string>& steps);

}  // namespace torvane
