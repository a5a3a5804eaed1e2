// PNG through libpng. libpng reports errors by longjmp: the functions that set the jump point hold no object with a
// destructor of their own, so nothing is skipped when it is taken; what they fill lives in the caller's objects.
#include <png.h>

#include <cstring>
#include <limits>

#include "base/pictures/codecs.h"

namespace torvane {
namespace {

// The bytes stay in the caller's buffer, which must live as long as the reading does. The position
// never passes size.
struct Source {
  const uint8_t* data;
  size_t size, at;
};

// libpng calls this for every stretch of input and expects exactly n bytes or no return. The test
// subtracts because at never exceeds size, so it cannot wrap, while at + n could. With 10 bytes of
// which 8 are read, a request for 4 fails since 4 > 2.
void readFrom(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (n > s->size - s->at) png_error(png, "cut short");
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
}

// libpng requires that an error handler never returns. The jump lands in the setjmp of readInto or
// writeFrom, which then answers broken or false, and the message is dropped.
void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

// Everything the decoder holds across the jump point.
struct Reading {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source src{};
  std::vector<png_bytep> rows;
  ~Reading() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Without out it stops after the header and ignores maxPixels. The header is filled before the
// size test, so a tooLarge answer still tells the size; when decoding breaks later, out may be
// left partly filled.
Decoded::Status readInto(Reading& rd, PictureHeader& header, Picture* out, uint64_t maxPixels) {
  if (setjmp(png_jmpbuf(rd.png))) return Decoded::broken;
  png_set_read_fn(rd.png, &rd.src, readFrom);
  // The size is judged here, by the limit given, not by libpng's own default bounds.
  png_set_user_limits(rd.png, 0x7fffffff, 0x7fffffff);
  png_read_info(rd.png, rd.info);
  header.kind = PictureKind::png;
  header.width = png_get_image_width(rd.png, rd.info);
  header.height = png_get_image_height(rd.png, rd.info);
  header.ok = true;
  if (!out) return Decoded::ok;
  // Both sides are at most 0x7fffffff, so their product fits in 64 bits.
  if (header.pixels() > maxPixels) return Decoded::tooLarge;

  int type = png_get_color_type(rd.png, rd.info);
  int bits = png_get_bit_depth(rd.png, rd.info);
  // These requests bring samples to whole bytes: palette indices become RGB, and a 2-bit gray of 3
  // becomes 255. Transparency turns into an alpha channel, so gray goes from 1 channel to 2 and
  // RGB from 3 to 4.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(rd.png);
  if (type == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(rd.png);
  if (png_get_valid(rd.png, rd.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(rd.png);
  png_set_interlace_handling(rd.png);
  // The transformations must be requested before this call, and channels and depth read after it,
  // when they describe the converted rows.
  png_read_update_info(rd.png, rd.info);

  out->kind = PictureKind::png;
  out->width = size_t(header.width);
  out->height = size_t(header.height);
  out->channels = png_get_channels(rd.png, rd.info);
  out->depth = png_get_bit_depth(rd.png, rd.info);
  if ((out->depth != 8 && out->depth != 16) || out->channels < 1 || out->channels > 4) return Decoded::broken;
  size_t rowBytes = out->rowBytes();
  // libpng writes through the bare row pointers, so its row length must equal the one the buffer
  // is sized by.
  if (png_get_rowbytes(rd.png, rd.info) != rowBytes) return Decoded::broken;
  out->pixels.resize(rowBytes * out->height);
  rd.rows.resize(out->height);
  for (size_t y = 0; y < out->height; y++) rd.rows[y] = out->pixels.data() + y * rowBytes;
  png_read_image(rd.png, rd.rows.data());
  return Decoded::ok;
}

struct Writing {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string bytes;
  std::vector<png_bytep> rows;
  ~Writing() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void writeTo(png_structp png, png_bytep data, png_size_t n) {
  static_cast<Writing*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
}
// The output is already in memory. Passing null instead would select libpng's default flush, which
// takes the io pointer for a FILE.
void flushNothing(png_structp) {}

bool writeFrom(Writing& wr, const Picture& p) {
  if (setjmp(png_jmpbuf(wr.png))) return false;
  // Indexed by channel count; encodePNG has already limited that to 1 to 4, so entry 0 is never
  // used.
  static const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(wr.png, &wr, writeTo, flushNothing);
  png_set_IHDR(wr.png, wr.info, png_uint_32(p.width), png_uint_32(p.height), p.depth, types[p.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr.png, wr.info);
  png_write_image(wr.png, wr.rows.data());
  png_write_end(wr.png, nullptr);
  return true;
}

}  // namespace

namespace codecs {

Decoded::Status readPNG(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels) {
  Reading rd;
  rd.src = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  rd.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (!rd.png) return Decoded::broken;
  rd.info = png_create_info_struct(rd.png);
  if (!rd.info) return Decoded::broken;
  return readInto(rd, header, out, maxPixels);
}

}  // namespace codecs

std::optional<std::string> encodePNG(const Picture& p) {
  if (p.width == 0 || p.height == 0 || p.width > 0x7fffffff || p.height > 0x7fffffff) return std::nullopt;
  if (p.channels < 1 || p.channels > 4 || (p.depth != 8 && p.depth != 16) || p.cmyk) return std::nullopt;
  // Makes the row pointers below stay inside the buffer: 3 by 2 pixels of 8-bit RGB need 9 * 2 =
  // 18 bytes, and row 1 starts at 9.
  if (p.pixels.size() != p.rowBytes() * p.height) return std::nullopt;
  Writing wr;
  wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (!wr.png) return std::nullopt;
  wr.info = png_create_info_struct(wr.png);
  if (!wr.info) return std::nullopt;
  wr.rows.resize(p.height);
  for (size_t y = 0; y < p.height; y++) wr.rows[y] = const_cast<png_bytep>(p.pixels.data() + y * p.rowBytes());
  if (!writeFrom(wr, p)) return std::nullopt;
  return std::move(wr.bytes);
}

}  // namespace torvane
