/*
 * Builds small PNG, JPEG, GIF and SVG sources in memory, asks cropOf for the part a list of steps
 * names, and decodes the answer to compare it with the same box of the decoded source. PNG answers
 * are compared sample by sample, JPEG answers byte by byte against a fresh encoding. Sources too
 * large to crop are stood in for by headers that merely claim a size.
 */
#include "protocol/crops.h"

#include <gtest/gtest.h>

#include "support/pictures.h"

namespace torvane {
namespace {

using testing::GifFrame;
using testing::gifOf;
using testing::patterned;
using testing::sampleAt;

TEST(Crops, BoxesOfPictures) {
  std::string png = *encodePNG(patterned(PictureKind::png, 200, 100, 3));
  std::string jpeg = *encodeJPEG(patterned(PictureKind::jpeg, 200, 100, 3), 95);
  GifFrame frame{10, 20, 40, 30, {}, -1, false};
  for (int i = 0; i < 40 * 30; i++) frame.indexes.push_back(uint8_t(i % 3));
  std::string gif = gifOf(100, 100, {frame});
  std::string tiny = *encodePNG(patterned(PictureKind::png, 3, 3, 3));
  const std::string svg = "<svg/>";

  struct Case {
    const char* what;
    // A reference, so each picture must be a named string that outlives the table. A literal here
    // would leave the copied case pointing at a dead temporary.
    const std::string& bytes;
    std::vector<std::string> steps;
    Crop::Status status;
    std::string type;
    int64_t x0, y0, width, height;  // the crop, in the source's coordinates
  };
  // Boxes are percentages. On the 200x100 png, xywh[90,90,20,20] starts at 180,90 and would be
  // 40x20, but the edges leave 20x10. Half of the 3x3 picture is 1.5, which becomes 2. A width of
  // 0.2 percent is 0.4 of a pixel, so there is no crop. For the gif the percentages count within
  // the frame, not the 100x100 screen: half of 40 is 20, so the box starts at 10 + 20 = 30.
  const std::vector<Case> cases = {
      {"png quarter", png, {"xywh[0,0,50,50]"}, Crop::ok, "image/png", 0, 0, 100, 50},
      {"jpeg quarter", jpeg, {"xywh[0,0,50,50]"}, Crop::ok, "image/jpeg", 0, 0, 100, 50},
      {"cut at the edges", png, {"xywh[90,90,20,20]"}, Crop::ok, "image/png", 180, 90, 20, 10},
      {"halves round up", tiny, {"xywh[0,0,50,50]"}, Crop::ok, "image/png", 0, 0, 2, 2},
      {"the last box counts", png, {"xywh[0,0,10,10]", "xywh[50,50,50,50]"}, Crop::ok, "image/png", 100, 50, 100, 50},
      {"a gif's frame, as png", gif, {"xywh[50,0,50,100]"}, Crop::ok, "image/png", 30, 20, 20, 30},
      {"under a pixel wide", png, {"xywh[10,10,0.2,50]"}, Crop::none, "", 0, 0, 0, 0},
      {"wholly past the edge", png, {"xywh[100,0,10,10]"}, Crop::none, "", 0, 0, 0, 0},
      {"a time", png, {"t[1]"}, Crop::none, "", 0, 0, 0, 0},
      {"a time then a box", png, {"t[1]", "xywh[0,0,50,50]"}, Crop::none, "", 0, 0, 0, 0},
      {"a node step", png, {"p[1]"}, Crop::none, "", 0, 0, 0, 0},
      {"no steps", png, {}, Crop::none, "", 0, 0, 0, 0},
      {"no picture", svg, {"xywh[0,0,50,50]"}, Crop::none, "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Crop got = cropOf(c.bytes, c.steps);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.type, c.type) << c.what;
    // A wrong status has been reported above, and without a crop on both sides there are no bytes
    // to decode.
    if (c.status != Crop::ok || got.status != Crop::ok) continue;
    Decoded crop = decodePicture(got.bytes, 1 << 20);
    ASSERT_EQ(crop.status, Decoded::ok) << c.what;
    EXPECT_EQ(int64_t(crop.picture.width), c.width) << c.what;
    EXPECT_EQ(int64_t(crop.picture.height), c.height) << c.what;
    Decoded source = decodePicture(c.bytes, 1 << 20);
    if (c.type == "image/png") {
      // Lossless: every pixel is the source's own.
      for (int64_t y = 0; y < c.height; y++)
        for (int64_t x = 0; x < c.width; x++)
          for (int s = 0; s < crop.picture.channels; s++)
            ASSERT_EQ(sampleAt(crop.picture, x, y, s), sampleAt(source.picture, c.x0 + x, c.y0 + y, s))
                << c.what << " at " << x << "," << y;
    } else {
      // The source's samples in that box, encoded at quality 90.
      auto part = subPicture(source.picture, c.x0, c.y0, c.x0 + c.width, c.y0 + c.height);
      ASSERT_TRUE(part);
      EXPECT_EQ(got.bytes, *encodeJPEG(*part, 90)) << c.what;
      // Shows that quality matters for these samples; otherwise the equality above would prove
      // nothing about the 90.
      EXPECT_NE(got.bytes, *encodeJPEG(*part, 75)) << c.what;
    }
  }
}

TEST(Crops, PicturesPastFiftyMegapixelsAreRefusedFromTheirHeaders) {
  // The first two claims lie barely past the limit (8000 x 6251 is 50,008,000), and the gif's
  // product no longer fits a signed 32-bit integer.
  const std::vector<std::pair<const char*, std::string>> huge = {
      {"png", testing::pngHeaderClaiming(7072, 7072)},  // 50,013,184 pixels
      {"jpeg", testing::jpegHeaderClaiming(8000, 6251)},
      {"gif", testing::gifHeaderClaiming(65535, 65535)},
  };
  for (const auto& [kind, bytes] : huge) {
    EXPECT_EQ(cropOf(bytes, {"xywh[0,0,10,10]"}).status, Crop::tooLarge) << kind;
    // A time step asks for no crop, so nothing is refused.
    EXPECT_EQ(cropOf(bytes, {"t[1]"}).status, Crop::none) << kind;
  }
}

}  // namespace
}  // namespace torvane
