#pragma once
// The three decoders behind picture.h, one file each. With out null a decoder reads the header alone; otherwise it
// decodes into out, after checking the header's size against the limit.
#include <cstdint>
#include <string_view>

#include "base/pictures/picture.h"

namespace torvane::codecs {

Decoded::Status readPNG(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels);
Decoded::Status readJPEG(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels);
Decoded::Status readGIF(std::string_view bytes, PictureHeader& header, Picture* out, uint64_t maxPixels);

}  // namespace torvane::codecs
