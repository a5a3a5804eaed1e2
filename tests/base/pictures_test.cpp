/*
 * Builds small images in memory, turns them into PNG, JPEG or GIF bytes, and checks what comes
 * back from decoding them. The usual path runs from patterned() or gifOf(), through an encoder or
 * a damaged copy of the bytes, to decodePicture(), whose second argument is a limit in pixels. Its
 * status is checked before the picture is looked at, and it tells a size past the limit from bytes
 * that do not decode. sampleAt() takes positions in the picture's own bounds, which start at minX
 * and minY and not at zero. The tests share no state and can run in any order.
 */
#include "base/pictures/picture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/pictures.h"

namespace torvane {
namespace {

using testing::GifFrame;
using testing::gifOf;
using testing::patterned;
using testing::sampleAt;

TEST(Pictures, PNGKeepsItsSamplesThroughEncodeAndDecode) {
  struct Case {
    int channels, depth;
  };
  for (Case c : {Case{1, 8}, Case{2, 8}, Case{3, 8}, Case{4, 8}, Case{3, 16}, Case{4, 16}}) {
    Picture p = patterned(PictureKind::png, 37, 21, c.channels);
    if (c.depth == 16) {
      // Each sample twice as wide, big-endian: high byte the pattern, low byte its complement.
      Picture wide = p;
      wide.depth = 16;
      wide.pixels.clear();
      for (uint8_t v : p.pixels) {
        wide.pixels.push_back(v);
        // A sample 0x12 becomes the bytes 0x12 0xED, so swapping the two or dropping the low one
        // would change the result. The cast is needed because ~ works on an int.
        wide.pixels.push_back(uint8_t(~v));
      }
      p = wide;
    }
    auto png = encodePNG(p);
    ASSERT_TRUE(png) << c.channels << "/" << c.depth;
    PictureHeader h = pictureHeader(*png);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.kind, PictureKind::png);
    EXPECT_EQ(h.width, 37);
    EXPECT_EQ(h.height, 21);
    // 37 * 21 is 777 pixels, inside the limit of 1000.
    Decoded d = decodePicture(*png, 1000);
    ASSERT_EQ(d.status, Decoded::ok) << c.channels << "/" << c.depth;
    EXPECT_EQ(d.picture.kind, PictureKind::png);
    EXPECT_EQ(d.picture.channels, c.channels);
    EXPECT_EQ(d.picture.depth, c.depth);
    // PNG loses nothing, so the samples must match byte for byte.
    EXPECT_EQ(d.picture.pixels, p.pixels) << c.channels << "/" << c.depth;
  }
}

TEST(Pictures, JPEGDecodesToItsSizeAndNearItsColours) {
  for (int channels : {1, 3}) {
    Picture p = patterned(PictureKind::jpeg, 64, 48, channels);
    auto jpeg = encodeJPEG(p, 95);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(pictureKindOf(*jpeg), PictureKind::jpeg);
    // The limit is exactly the picture's 3072 pixels, which still passes.
    Decoded d = decodePicture(*jpeg, 64 * 48);
    ASSERT_EQ(d.status, Decoded::ok);
    EXPECT_EQ(d.picture.kind, PictureKind::jpeg);
    EXPECT_EQ(d.picture.width, 64u);
    EXPECT_EQ(d.picture.height, 48u);
    EXPECT_EQ(d.picture.channels, channels);
    // Channel 0 of the pattern follows the column, so at 40,30 a value near 40 is expected; 6
    // levels are allowed because JPEG is lossy. 63,47 is the far corner.
    for (auto [x, y] : {std::pair{5, 7}, std::pair{40, 30}, std::pair{63, 47}})
      EXPECT_NEAR(sampleAt(d.picture, x, y, 0), x, 6) << channels << " at " << x << "," << y;
  }
  // JPEG takes only 8-bit gray, RGB or CMYK.
  Picture alpha = patterned(PictureKind::png, 4, 4, 4);
  EXPECT_FALSE(encodeJPEG(alpha, 90));
}

TEST(Pictures, AGIFGivesItsFirstFrameWhereItSits) {
  for (bool interlaced : {false, true}) {
    // An 8 by 11 frame placed at 4,2 on a 20 by 20 screen, with index 3 transparent. Eleven rows
    // are enough for each of the four passes of an interlaced GIF to hold at least one.
    GifFrame first{4, 2, 8, 11, {}, 3, interlaced};
    for (int y = 0; y < 11; y++)
      for (int x = 0; x < 8; x++) first.indexes.push_back(uint8_t((x + y) % 4));
    // Covers the whole screen with one colour, so drawing it over the first frame, or taking its
    // size, would show.
    GifFrame second{0, 0, 20, 20, std::vector<uint8_t>(400, 2), -1, false};
    std::string gif = gifOf(20, 20, {first, second});
    ASSERT_FALSE(gif.empty());
    PictureHeader h = pictureHeader(gif);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.left, 4);
    EXPECT_EQ(h.top, 2);
    EXPECT_EQ(h.width, 8);
    EXPECT_EQ(h.height, 11);
    // The first frame has 88 pixels and the screen 400, so a limit of 100 passes only if the frame
    // is what counts.
    Decoded d = decodePicture(gif, 100);
    ASSERT_EQ(d.status, Decoded::ok);
    const Picture& p = d.picture;
    EXPECT_EQ(p.kind, PictureKind::gif);
    EXPECT_EQ(p.minX, 4);
    EXPECT_EQ(p.minY, 2);
    EXPECT_EQ(p.width, 8u);
    EXPECT_EQ(p.height, 11u);
    ASSERT_EQ(p.channels, 4);
    // The colours expected for indexes 0 to 3. Index 3 comes back as black with alpha 0: for x =
    // 1, y = 2 that is the sample at 5,4.
    const int rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    for (int y = 0; y < 11; y++)
      for (int x = 0; x < 8; x++) {
        int i = (x + y) % 4;
        for (int c = 0; c < 3; c++) EXPECT_EQ(sampleAt(p, 4 + x, 2 + y, c), rgb[i][c]) << x << "," << y;
        EXPECT_EQ(sampleAt(p, 4 + x, 2 + y, 3), i == 3 ? 0 : 255) << x << "," << y;
      }
  }
}

// The size comes from the header alone: a claim past the limit is refused before anything is decoded (these bytes
// hold no pixels, so a decode would break), and a claim within it is decoded and breaks.
TEST(Pictures, AClaimedSizePastTheLimitIsRefusedUndecoded) {
  struct Case {
    const char* kind;
    std::string under, over;  // 100 by 100, and 101 by 100
  };
  const std::vector<Case> cases = {
      {"png", testing::pngHeaderClaiming(100, 100), testing::pngHeaderClaiming(101, 100)},
      {"jpeg", testing::jpegHeaderClaiming(100, 100), testing::jpegHeaderClaiming(101, 100)},
      {"gif", testing::gifHeaderClaiming(100, 100), testing::gifHeaderClaiming(101, 100)},
  };
  for (const auto& c : cases) {
    PictureHeader h = pictureHeader(c.over);
    EXPECT_TRUE(h.ok) << c.kind;
    EXPECT_EQ(h.width, 101) << c.kind;
    EXPECT_EQ(h.height, 100) << c.kind;
    // 101 * 100 is 10100, past the limit; 100 * 100 is exactly 10000, so it goes on to the decoder
    // and breaks there.
    EXPECT_EQ(decodePicture(c.over, 10000).status, Decoded::tooLarge) << c.kind;
    EXPECT_EQ(decodePicture(c.under, 10000).status, Decoded::broken) << c.kind;
  }
  // Sizes no decoder could hold in memory are turned away just the same.
  EXPECT_EQ(decodePicture(testing::pngHeaderClaiming(2000000000, 2000000000), 50000000).status, Decoded::tooLarge);
  // 65000 * 65000 is 4225000000. In a signed 32-bit product this would wrap to a negative number
  // and slip under the limit; 65535 squared would do the same.
  EXPECT_EQ(decodePicture(testing::jpegHeaderClaiming(65000, 65000), 50000000).status, Decoded::tooLarge);
  EXPECT_EQ(decodePicture(testing::gifHeaderClaiming(65535, 65535), 50000000).status, Decoded::tooLarge);
}

TEST(Pictures, BrokenBytesDecodeToNothing) {
  auto png = encodePNG(patterned(PictureKind::png, 50, 50, 3));
  auto jpeg = encodeJPEG(patterned(PictureKind::jpeg, 50, 50, 3), 90);
  std::string gif = gifOf(8, 8, {GifFrame{0, 0, 8, 8, std::vector<uint8_t>(64, 1), -1, false}});
  // Both are dereferenced from here on, so a failed encode has to stop the test.
  ASSERT_TRUE(png && jpeg);
  std::string pngBadCRC = *png;
  // 8 bytes of signature, 4 of length, 4 of type and 13 of data put the first checksum byte at
  // index 29.
  pngBadCRC[29] ^= 1;  // inside the IHDR's checksum
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "just some words"},
      {"png signature only", png->substr(0, 8)},
      {"png cut in its pixels", png->substr(0, png->size() / 2)},
      {"png with a bad IHDR checksum", pngBadCRC},
      {"jpeg markers only", jpeg->substr(0, 2)},
      {"gif signature only", "GIF89a"},
      {"gif cut in its pixels", gif.substr(0, gif.size() - 6)},
      {"gif with no image", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
      {"gif with no palette", testing::gifHeaderClaiming(2, 2) + std::string("\x01\x00;", 3)},
  };
  // The limit of 1048576 pixels is far above these sizes, so the refusal must come from the bytes
  // and not from the size.
  for (const auto& [name, bytes] : cases) EXPECT_EQ(decodePicture(bytes, 1 << 20).status, Decoded::broken) << name;
  // A JPEG cut short in its scan is filled in by its decoder, as browsers show it; cut in its tables it is broken.
  auto big = encodeJPEG(patterned(PictureKind::jpeg, 300, 200, 3), 90);
  ASSERT_TRUE(big);
  Decoded cut = decodePicture(big->substr(0, big->size() * 3 / 4), 1 << 20);
  EXPECT_EQ(cut.status, Decoded::ok);
  EXPECT_EQ(cut.picture.width, 300u);
  EXPECT_EQ(decodePicture(jpeg->substr(0, 300), 1 << 20).status, Decoded::broken);
}

TEST(Pictures, SubPictureCutsInsideTheBounds) {
  Picture p = patterned(PictureKind::png, 10, 6, 3);
  // The bounds now run from 5 to 15 across and from 1 to 7 down, the far edges not included.
  p.minX = 5;
  p.minY = 1;
  // The numbers are two corners in the picture's own bounds, the second one exclusive: 10 - 7
  // gives 3 columns and 6 - 2 gives 4 rows. The part keeps those positions, so its minX is 7 and
  // the same x and y name the same sample in both.
  auto part = subPicture(p, 7, 2, 10, 6);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 3u);
  EXPECT_EQ(part->height, 4u);
  EXPECT_EQ(part->minX, 7);
  for (int y = 2; y < 6; y++)
    for (int x = 7; x < 10; x++) EXPECT_EQ(sampleAt(*part, x, y, 0), sampleAt(p, x, y, 0));
  EXPECT_FALSE(subPicture(p, 4, 2, 8, 4));   // starts left of the bounds
  EXPECT_FALSE(subPicture(p, 7, 2, 16, 4));  // runs past the right
  EXPECT_FALSE(subPicture(p, 7, 2, 7, 4));   // no width
}

}  // namespace
}  // namespace torvane
