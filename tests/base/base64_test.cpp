// Base64 both ways: strict decoding (padding, unused bits, the alphabet), and every length round trip.
#include "base/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace torvane {
namespace {

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"/+8=", "\xff\xef"},
      {"Zg", std::nullopt},    // padding is required
      {"Zg=", std::nullopt},   // and whole
      {"Zh==", std::nullopt},  // unused bits must be zero
      {"Zm9=", std::nullopt},
      {"Zm9v!A==", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm9v\r\n", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet is another one
  };
  for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
  EXPECT_EQ(base64URLDecode("_-8"), std::optional<std::string>("\xff\xef"));
  EXPECT_EQ(base64URLDecode("_-8="), std::nullopt);  // no padding in the URL form
  EXPECT_EQ(base64URLDecode("/+8"), std::nullopt);
  EXPECT_EQ(base64URLDecode("Zh"), std::nullopt);
}

TEST(Base64, RoundTrips) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; n++) {
    std::string data(n, '\0');
    for (auto& c : data) c = char(rng());
    EXPECT_EQ(base64Decode(base64Encode(data)), data) << n;
    EXPECT_EQ(base64URLDecode(base64URLEncode(data)), data) << n;
  }
}

}  // namespace
}  // namespace torvane
