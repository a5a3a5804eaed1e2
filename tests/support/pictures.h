#pragma once
// Pictures made for tests: samples with a pattern that tells every pixel apart, GIFs written with giflib, and
// headers that claim a size no picture behind them has.
#include <gif_lib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/pictures/picture.h"

namespace torvane::testing {

// An 8-bit picture whose pixel (x, y) holds x in its first sample, y in its second and x + y in the third (then
// 255 for alpha); gray gets x.
inline Picture patterned(PictureKind kind, size_t width, size_t height, int channels) {
  Picture p;
  p.kind = kind;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.cmyk = channels == 4 && kind == PictureKind::jpeg;
  p.pixels.resize(p.rowBytes() * height);
  for (size_t y = 0; y < height; y++)
    for (size_t x = 0; x < width; x++) {
      uint8_t* px = p.pixels.data() + y * p.rowBytes() + x * size_t(channels);
      uint8_t v[4] = {uint8_t(x), uint8_t(y), uint8_t(x + y), 255};
      for (int c = 0; c < channels; c++) px[c] = v[c];
    }
  return p;
}

// A sample of a decoded 8-bit picture, counted in the picture's own coordinates.
inline int sampleAt(const Picture& p, int64_t x, int64_t y, int c) {
  return p.pixels[size_t(y - p.minY) * p.rowBytes() + size_t(x - p.minX) * size_t(p.channels) + size_t(c)];
}

inline int appendOut(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), size_t(n));
  return n;
}

// One frame of a GIF: its place on the screen and an index a pixel.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indexes;  // row after row
  int transparent = -1;
  bool interlaced = false;
};

// A GIF89a of the frames over a 4-color palette: 0 red, 1 green, 2 blue, 3 white.
inline std::string gifOf(int screenW, int screenH, const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendOut, &err);
  if (!gif) return "";
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screenW, screenH, 8, 0, map);
  for (const auto& f : frames) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr);
    std::vector<int> order;
    if (f.interlaced) {
      const int first[] = {0, 4, 2, 1}, every[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = first[pass]; y < f.height; y += every[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; y++) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(f.indexes.begin() + y * f.width, f.indexes.begin() + (y + 1) * f.width);
      EGifPutLine(gif, line.data(), f.width);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

inline void putBig(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
}

inline uint32_t crc32Of(const std::string& s) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return c ^ 0xffffffffu;
}

// The start of a PNG that claims width by height RGB pixels: its signature, a whole IHDR and the head of an IDAT
// chunk, and no pixel data at all.
inline std::string pngHeaderClaiming(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  putBig(ihdr, width);
  putBig(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  putBig(s, 13);
  s += ihdr;
  putBig(s, crc32Of(ihdr));
  putBig(s, 1000);
  s += "IDAT";
  return s;
}

// The markers a JPEG decoder reads for its header (SOI, a baseline SOF of one component, SOS) and no scan data.
inline std::string jpegHeaderClaiming(uint16_t width, uint16_t height) {
  std::string s("\xff\xd8", 2);
  s += std::string("\xff\xc0\x00\x0b\x08", 5);
  s += char(height >> 8);
  s += char(height & 0xff);
  s += char(width >> 8);
  s += char(width & 0xff);
  s += std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  return s;
}

// A GIF's screen and first image descriptor of that size, and the LZW code size that follows, with no pixels.
inline std::string gifHeaderClaiming(uint16_t width, uint16_t height) {
  auto le = [](std::string& s, uint16_t v) {
    s += char(v & 0xff);
    s += char(v >> 8);
  };
  std::string s = "GIF89a";
  le(s, width);
  le(s, height);
  s += std::string("\x00\x00\x00", 3);
  s += ',';
  le(s, 0);
  le(s, 0);
  le(s, width);
  le(s, height);
  s += std::string("\x00\x08", 2);
  return s;
}

}  // namespace torvane::testing
