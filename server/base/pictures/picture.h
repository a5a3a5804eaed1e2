#pragma once
// Pictures in memory: PNG, JPEG and the first frame of a GIF decoded to rows of samples, a rectangle cut out of
// them, and the rows encoded again as PNG or JPEG. A picture's size is read from its header before a byte of it is
// decoded, so a file that claims a huge size is turned away before anything is allocated for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

enum class PictureKind { none, png, jpeg, gif };

// The kind told by the first bytes alone.
PictureKind pictureKindOf(std::string_view bytes);

// What the header says of the picture a decode would give: for a GIF its first frame, which sits at (left, top)
// inside the GIF's screen.
struct PictureHeader {
  PictureKind kind = PictureKind::none;
  int64_t left = 0, top = 0;
  int64_t width = 0, height = 0;
  bool ok = false;  // a header of a known kind was read whole

  uint64_t pixels() const { return uint64_t(width) * uint64_t(height); }
};
PictureHeader pictureHeader(std::string_view bytes);

// Decoded samples, row after row from the top, with no padding. PNG keeps its 8 or 16 bits a sample (16-bit samples
// stay in the file's big-endian order) and its gray, gray and alpha, RGB or RGBA; JPEG gives gray, RGB or CMYK in 8
// bits; a GIF gives RGBA in 8 bits, its transparent index with alpha 0.
struct Picture {
  PictureKind kind = PictureKind::none;
  int64_t minX = 0, minY = 0;  // the top-left corner of the bounds (a GIF frame's place on its screen)
  size_t width = 0, height = 0;
  int channels = 0;  // 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA (or CMYK for a JPEG)
  int depth = 8;     // bits a sample: 8, or 16 for some PNGs
  bool cmyk = false;
  std::vector<uint8_t> pixels;

  size_t rowBytes() const { return width * size_t(channels) * size_t(depth / 8); }
};

struct Decoded {
  enum Status { ok, broken, tooLarge };
  Status status = broken;
  Picture picture;
};
// Decodes the bytes unless their header claims more than maxPixels (tooLarge, nothing decoded). Anything that is
// no picture of a known kind, or that breaks off, is broken.
Decoded decodePicture(std::string_view bytes, uint64_t maxPixels);

// The rectangle from (x0, y0) to (x1, y1) in the picture's own coordinates (so counting from minX and minY); none
// when it is empty or does not lie inside the bounds.
std::optional<Picture> subPicture(const Picture& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// The encodings; none when the encoder fails or cannot take the samples (JPEG takes 8 bits of gray, RGB or CMYK).
std::optional<std::string> encodePNG(const Picture& p);
std::optional<std::string> encodeJPEG(const Picture& p, int quality);

}  // namespace torvane
