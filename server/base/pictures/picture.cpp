/*
 * Recognizes a picture by its first bytes and hands it to the matching decoder, for the header
 * alone or for the pixels under a size limit. Bytes that match no signature get no decoder.
 * Rectangles of decoded pictures are copied out here too.
 */
#include "base/pictures/picture.h"

#include <cstring>

#include "base/pictures/codecs.h"

namespace torvane {
namespace {

using Reader = Decoded::Status (*)(std::string_view, PictureHeader&, Picture*, uint64_t);

Reader readerOf(PictureKind kind) {
  switch (kind) {
    case PictureKind::png: return codecs::readPNG;
    case PictureKind::jpeg: return codecs::readJPEG;
    case PictureKind::gif: return codecs::readGIF;
    case PictureKind::none: break;
  }
  return nullptr;
}

}  // namespace

PictureKind pictureKindOf(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return PictureKind::png;
  if (b.size() >= 2 && b.substr(0, 2) == "\xff\xd8") return PictureKind::jpeg;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return PictureKind::gif;
  return PictureKind::none;
}

PictureHeader pictureHeader(std::string_view bytes) {
  PictureHeader h;
  Reader read = readerOf(pictureKindOf(bytes));
  if (!read || read(bytes, h, nullptr, 0) != Decoded::ok) return PictureHeader{};
  return h;
}

Decoded decodePicture(std::string_view bytes, uint64_t maxPixels) {
  Decoded d;
  Reader read = readerOf(pictureKindOf(bytes));
  if (!read) return d;
  PictureHeader h;
  d.status = read(bytes, h, &d.picture, maxPixels);
  // A reader can fail midway through the rows, with size and pixels already set; that partial
  // picture is dropped.
  if (d.status != Decoded::ok) d.picture = Picture{};
  return d;
}

// Coordinates count from the picture's own minX and minY, and x1 and y1 lie just past the
// rectangle. With minX 10, width 5 and 8-bit RGB, x from 12 to 15 gives 3 pixels a row, starting 2
// * 3 = 6 bytes in.
std::optional<Picture> subPicture(const Picture& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  if (x0 < p.minX || y0 < p.minY || x1 > p.minX + int64_t(p.width) || y1 > p.minY + int64_t(p.height))
    return std::nullopt;
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  Picture out;
  out.kind = p.kind;
  out.channels = p.channels;
  out.depth = p.depth;
  out.cmyk = p.cmyk;
  out.minX = x0;
  out.minY = y0;
  out.width = size_t(x1 - x0);
  out.height = size_t(y1 - y0);
  size_t pixelBytes = size_t(p.channels) * size_t(p.depth / 8);
  size_t from = size_t(x0 - p.minX) * pixelBytes, rowBytes = out.rowBytes();
  out.pixels.resize(rowBytes * out.height);
  for (size_t y = 0; y < out.height; y++)
    std::memcpy(out.pixels.data() + y * rowBytes, p.pixels.data() + (size_t(y0 - p.minY) + y) * p.rowBytes() + from,
                rowBytes);
  return out;
}

}  // namespace torvane
