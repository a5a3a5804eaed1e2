// An account's picture on the real program: put through the account's space, then read as any file is, with
// ranges and the conditions of its date.
#include <gtest/gtest.h>

#include <string>

#include "e2e/served.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// The lengths are given because the second literal starts with NUL bytes, where a plain C string
// would end. The whole is 8 + 8 + 40 = 56 bytes: a PNG's opening, not a picture that can be drawn.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(40, '\1');

// The picture is written with ann's key through her own space and read back without a key from the
// public address.
class Avatars : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    start();
    Answer put = fetch(port, "PUT", "/" + keyOf("ann") + "/@ann/.avatar", "", kPNG);
    ASSERT_EQ(put.status, 204) << put.body;
  }
  // The headers go in as raw lines, so each must end in "\r\n".
  Answer avatar(const std::string& headers = "") { return fetch(port, "GET", "/api/users/ann/avatar", headers); }
};

TEST_F(Avatars, ARangeIsPartOfThePicture) {
  Answer whole = avatar();
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kPNG);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  // Both ends of a range are included: 0-7 is 8 bytes, answered as "bytes 0-7/56".
  Answer part = avatar("Range: bytes=0-7\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPNG.substr(0, 8));
  EXPECT_EQ(part.header("content-range"), "bytes 0-7/" + std::to_string(kPNG.size()));
  EXPECT_EQ(part.header("content-type"), "image/png");

  Answer past = avatar("Range: bytes=1000-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(kPNG.size()));

  // A range against the picture's own date holds; against another date the whole comes back.
  std::string modified = whole.header("last-modified");
  // An empty date would make the conditions below meaningless.
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(avatar("Range: bytes=8-15\r\nIf-Range: " + modified + "\r\n").status, 206);
  EXPECT_EQ(avatar("Range: bytes=8-15\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
}

TEST_F(Avatars, ConditionsAreThoseOfAFile) {
  std::string modified = avatar().header("last-modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    const char* what;
    std::string headers;
    int code;
  };
  // A date equal to the picture's own counts as unmodified. If-None-Match outranks
  // If-Modified-Since: with the tag "x" the picture comes back whole, though the date alone would
  // give 304.
  const std::vector<Case> cases = {
      {"changed since a date long ago", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 412},
      {"unchanged since its own date", "If-Unmodified-Since: " + modified + "\r\n", 200},
      {"not modified since its date", "If-Modified-Since: " + modified + "\r\n", 304},
      {"modified since a date long ago", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200},
      {"any tag", "If-None-Match: *\r\n", 304},
      {"a tag it has not: the date is not asked", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n",
       200},
      {"a tag to match", "If-Match: \"x\"\r\n", 412},
  };
  for (const auto& c : cases) {
    Answer a = avatar(c.headers);
    EXPECT_EQ(a.status, c.code) << c.what;
    // Neither a 304 nor a 412 may carry any of the picture.
    EXPECT_EQ(a.body, c.code == 200 ? kPNG : "") << c.what;
  }
}

}  // namespace
}  // namespace torvane
