// The picture decoders on any bytes: a header read alone agrees with the decode, a claim past the limit is refused
// without decoding, and what is decoded has the samples its size says, and can be cut and encoded again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/pictures/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  constexpr uint64_t kLimit = 1 << 16;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PictureHeader h = pictureHeader(bytes);
  if (h.ok && (h.kind != pictureKindOf(bytes) || h.width < 0 || h.height < 0)) std::abort();
  Decoded d = decodePicture(bytes, kLimit);
  if (d.status == Decoded::tooLarge && !(h.ok && h.pixels() > kLimit)) std::abort();
  if (h.ok && h.pixels() > kLimit && d.status != Decoded::tooLarge) std::abort();
  if (d.status != Decoded::ok) return 0;
  const Picture& p = d.picture;
  if (!h.ok || int64_t(p.width) != h.width || int64_t(p.height) != h.height ||
      p.pixels.size() != p.rowBytes() * p.height)
    std::abort();
  if (p.minX != h.left || p.minY != h.top) std::abort();
  auto part = subPicture(p, p.minX + int64_t(p.width / 4), p.minY + int64_t(p.height / 4),
                         p.minX + int64_t(p.width - p.width / 4), p.minY + int64_t(p.height - p.height / 4));
  if (!part) return 0;
  auto again = p.kind == PictureKind::jpeg ? encodeJPEG(*part, 90) : encodePNG(*part);
  if (!again) std::abort();
  Decoded back = decodePicture(*again, kLimit);
  if (back.status != Decoded::ok || back.picture.width != part->width || back.picture.height != part->height)
    std::abort();
  return 0;
}
