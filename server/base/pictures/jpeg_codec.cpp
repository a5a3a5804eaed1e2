// JPEG through libjpeg-turbo. Its errors end in a longjmp back to the function that set the jump point; that
// function holds no object with a destructor of its own, so nothing is skipped.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "base/pictures/codecs.h"

namespace torvane {
namespace {

// A progressive file can hold any number of scans, each a pass over the whole picture; a few hundred is far more
// than any encoder writes.
constexpr int kMaxScans = 500;

// mgr must stay the first member: the library hands back only c->err, a pointer to mgr, and failed
// casts that to the whole Failure.
struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// The library expects error_exit not to return. The jump lands in readInto or writeFrom, whose
// setjmp then yields 1 and returns the failure value.
void failed(j_common_ptr c) { longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1); }
void quiet(j_common_ptr) {}

// Called by the library as it makes progress. Scan 501 ends the decode through the same jump as
// other errors.
void countScans(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) failed(c);
}

// Lives in readJPEG's frame, outside the function jumped back into, so its destructor still runs
// after a failure. made keeps it from destroying a decompressor that was never created.
struct Reading {
  jpeg_decompress_struct info{};
  Failure err{};
  jpeg_progress_mgr progress{};
  bool made = false;
  ~Reading() {
    if (made) jpeg_destroy_decompress(&info);
  }
};

Decoded::Status readInto(Reading& rd, std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels) {
  if (setjmp(rd.err.jump)) return Decoded::broken;
  jpeg_create_decompress(&rd.info);
  rd.made = true;
  // Creating the decompressor clears the struct but keeps err, so the progress hook has to be
  // attached afterwards.
  rd.progress.progress_monitor = countScans;
  rd.info.progress = &rd.progress;
  jpeg_mem_src(&rd.info, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
  if (jpeg_read_header(&rd.info, TRUE) != JPEG_HEADER_OK) return Decoded::broken;
  header.kind = PictureKind::jpeg;
  header.width = rd.info.image_width;
  header.height = rd.info.image_height;
  header.ok = true;
  if (!out) return Decoded::ok;
  // Checked before jpeg_start_decompress, so a small file claiming huge dimensions costs no pixel
  // memory.
  if (header.pixels() > maxPixels) return Decoded::tooLarge;

  // The library can turn YCCK into CMYK but neither into RGB, so both come out as four channels
  // with cmyk set. Gray keeps its single channel.
  switch (rd.info.jpeg_color_space) {
    case JCS_GRAYSCALE: rd.info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: rd.info.out_color_space = JCS_CMYK; break;
    default: rd.info.out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(&rd.info);
  out->kind = PictureKind::jpeg;
  out->width = rd.info.output_width;
  out->height = rd.info.output_height;
  out->channels = rd.info.output_components;
  out->depth = 8;
  out->cmyk = rd.info.out_color_space == JCS_CMYK;
  if (out->channels != 1 && out->channels != 3 && out->channels != 4) return Decoded::broken;
  size_t rowBytes = out->rowBytes();
  out->pixels.resize(rowBytes * out->height);
  while (rd.info.output_scanline < rd.info.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(rd.info.output_scanline) * rowBytes;
    if (jpeg_read_scanlines(&rd.info, &row, 1) != 1) return Decoded::broken;
  }
  jpeg_finish_decompress(&rd.info);
  return Decoded::ok;
}

// buf starts null with size 0, which makes jpeg_mem_dest allocate it with malloc; hence free here,
// not delete.
struct Writing {
  jpeg_compress_struct info{};
  Failure err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool made = false;
  ~Writing() {
    if (made) jpeg_destroy_compress(&info);
    std::free(buf);
  }
};

bool writeFrom(Writing& wr, const Picture& p, int quality) {
  if (setjmp(wr.err.jump)) return false;
  jpeg_create_compress(&wr.info);
  wr.made = true;
  jpeg_mem_dest(&wr.info, &wr.buf, &wr.size);
  wr.info.image_width = JDIMENSION(p.width);
  wr.info.image_height = JDIMENSION(p.height);
  wr.info.input_components = p.channels;
  // jpeg_set_defaults picks the file's color space from this one, so it has to be set first.
  wr.info.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : p.channels == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&wr.info);
  jpeg_set_quality(&wr.info, quality, TRUE);
  jpeg_start_compress(&wr.info, TRUE);
  size_t rowBytes = p.rowBytes();
  while (wr.info.next_scanline < wr.info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.pixels.data() + size_t(wr.info.next_scanline) * rowBytes);
    jpeg_write_scanlines(&wr.info, &row, 1);
  }
  // Flushes the remaining bytes and stores the final buffer and length in wr.buf and wr.size;
  // encodeJPEG reads them only after this.
  jpeg_finish_compress(&wr.info);
  return true;
}

}  // namespace

namespace codecs {

Decoded::Status readJPEG(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels) {
  Reading rd;
  rd.info.err = jpeg_std_error(&rd.err.mgr);
  rd.err.mgr.error_exit = failed;
  rd.err.mgr.output_message = quiet;
  return readInto(rd, bytes, header, out, maxPixels);
}

}  // namespace codecs

std::optional<std::string> encodeJPEG(const Picture& p, int quality) {
  if (p.width == 0 || p.height == 0 || p.width > JPEG_MAX_DIMENSION || p.height > JPEG_MAX_DIMENSION) return {};
  if (p.depth != 8 || (p.channels != 1 && p.channels != 3 && p.channels != 4)) return std::nullopt;
  // Four channels are accepted only as CMYK, so RGBA is refused. The size must match exactly
  // because writeFrom walks the rows by pointer.
  if ((p.channels == 4) != p.cmyk || p.pixels.size() != p.rowBytes() * p.height) return std::nullopt;
  Writing wr;
  wr.info.err = jpeg_std_error(&wr.err.mgr);
  wr.err.mgr.error_exit = failed;
  wr.err.mgr.output_message = quiet;
  if (!writeFrom(wr, p, quality)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(wr.buf), wr.size);
}

}  // namespace torvane
