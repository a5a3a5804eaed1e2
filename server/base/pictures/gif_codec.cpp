// The first frame of a GIF through giflib, read record by record: nothing past the first image is decoded.
#include <gif_lib.h>

#include <cstring>

#include "base/pictures/codecs.h"

namespace torvane {
namespace {

struct Source {
  const uint8_t* data;
  size_t size, at;
};

int readFrom(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  size_t take = n < 0 ? 0 : std::min(size_t(n), s->size - s->at);
  std::memcpy(out, s->data + s->at, take);
  s->at += take;
  return int(take);
}

struct Open {
  GifFileType* gif = nullptr;
  ~Open() {
    if (gif) DGifCloseFile(gif, nullptr);
  }
};

}  // namespace

namespace codecs {

Decoded::Status readGIF(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels) {
  Source src{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  Open f;
  int err = 0;
  f.gif = DGifOpen(&src, readFrom, &err);
  if (!f.gif) return Decoded::broken;
  GifFileType* gif = f.gif;

  // The records before the first image: only a graphic control block matters, for its transparent index.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Decoded::broken;
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return Decoded::broken;  // the end, with no image before it
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Decoded::broken;
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] == 4) {
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (ext) {
      if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Decoded::broken;
    }
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) return Decoded::broken;
  const GifImageDesc& frame = gif->Image;
  header.kind = PictureKind::gif;
  header.left = frame.Left;
  header.top = frame.Top;
  header.width = frame.Width;
  header.height = frame.Height;
  header.ok = true;
  if (!out) return Decoded::ok;
  if (header.pixels() > maxPixels) return Decoded::tooLarge;
  if (frame.Width <= 0 || frame.Height <= 0) return Decoded::broken;
  const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!colors || !colors->Colors) return Decoded::broken;

  out->kind = PictureKind::gif;
  out->minX = frame.Left;
  out->minY = frame.Top;
  out->width = size_t(frame.Width);
  out->height = size_t(frame.Height);
  out->channels = 4;
  out->depth = 8;
  size_t rowBytes = out->rowBytes();
  out->pixels.assign(rowBytes * out->height, 0);
  std::vector<GifPixelType> line(out->width);
  // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
  static const size_t firstRow[] = {0, 4, 2, 1}, everyRow[] = {8, 8, 4, 2};
  int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; pass++) {
    size_t from = frame.Interlace ? firstRow[pass] : 0, step = frame.Interlace ? everyRow[pass] : 1;
    for (size_t y = from; y < out->height; y += step) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return Decoded::broken;
      uint8_t* px = out->pixels.data() + y * rowBytes;
      for (size_t x = 0; x < out->width; x++, px += 4) {
        int i = line[x];
        if (i == transparent) continue;  // stays 0, 0, 0, 0
        // An index past the palette shows as opaque black, as browsers show it.
        if (i < colors->ColorCount) {
          px[0] = colors->Colors[i].Red;
          px[1] = colors->Colors[i].Green;
          px[2] = colors->Colors[i].Blue;
        }
        px[3] = 255;
      }
    }
  }
  return Decoded::ok;
}

}  // namespace codecs
}  // namespace torvane
