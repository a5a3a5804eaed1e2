/*
 * Checks how errors become HTTP answers and how request bodies are read within limits. A Recorder
 * stands in for the connection and keeps the code, headers and body; its code stays 0 until
 * something is answered.
 */
#include "places/refusals.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

TEST(Refusals, WrappedRefusalKeepsItsCodeAndWords) {
  Recorder w;
  w.header().set("Content-Length", "99");
  w.header().set("X-Kept", "yes");
  // The refusal is found beneath both wraps, so its 403 is used and the given 500 is not.
  refuseOr(w, wrap(wrap(notYours, "sharing"), "outer"), 500, "server error");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "not yours\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  // The length belonged to another body: 99 would not match the 10 bytes sent now.
  EXPECT_FALSE(w.headers.has("Content-Length"));
  EXPECT_EQ(w.headers.get("X-Kept"), "yes");
}

TEST(Refusals, PlainErrorsTakeTheGivenAnswer) {
  Recorder a;
  refuse(a, Error("x"));
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.body, "x\n");
  Recorder b;
  // The error's own text stays out of the answer, unlike with refuse above, which sends it.
  refuseOr(b, wrap(Error("disk on fire"), "put"), 500, "could not keep");
  EXPECT_EQ(b.code, 500);
  EXPECT_EQ(b.body, "could not keep\n");
  Recorder c;
  refuse(c, noRoom);
  EXPECT_EQ(c.code, 402);
  EXPECT_EQ(c.body, "storage limit reached\n");
}

TEST(Refusals, WriteJSONEscapesAndEndsWithANewline) {
  Recorder w;
  nlohmann::ordered_json v;
  v["b"] = "<a & b>";
  v["a"] = 1;
  writeJSON(w, v);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // The three characters are written as escapes, so the text holds no HTML markup, and keys keep
  // the order in which they were set.
  EXPECT_EQ(w.body, "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":1}\n");
  EXPECT_EQ(w.code, 200);
}

TEST(Refusals, SmallBodyLimit) {
  {
    Recorder w;
    Request r = makeRequest("POST", "/x", "  \n" + std::string(4000, 'a') + "\t ");
    auto got = smallBody(w, r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::string(4000, 'a'));
    EXPECT_FALSE(w.closing);
  }
  {
    Recorder w;
    Request r = makeRequest("POST", "/x", std::string(4096, 'b'));
    ASSERT_TRUE(smallBody(w, r).ok());
  }
  {
    Recorder w;
    // One byte over the limit of 4096. The connection is marked for closing, as unread body bytes
    // would otherwise be taken for the next request.
    Request r = makeRequest("POST", "/x", std::string(4097, 'c'));
    auto got = smallBody(w, r);
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(w.closing);
  }
}

TEST(Refusals, BadJSONLimitsAndFirstValue) {
  struct Case {
    std::string name, body;
    bool refused;
  };
  auto sized = [](size_t n) {
    // {"s":"aaaa..."} of exactly n bytes.
    return "{\"s\":\"" + std::string(n - 8, 'a') + "\"}";
  };
  // Only the first of two values is read. The long row of digits cut at 1 MiB would still be a
  // valid number, so the limit itself has to refuse it.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", sized(1 << 20), false},
      {"one byte more", sized((1 << 20) + 1), true},
      {"two values in a row", "{\"a\":1}{\"a\":2}", false},
      {"not json", "{oops", true},
      {"empty", "", true},
      {"number cut at the limit", std::string((1 << 20) + 1, '1'), true},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r = makeRequest("POST", "/x", c.body);
    nlohmann::json v;
    EXPECT_EQ(badJSON(w, r, v), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(w.code, 400) << c.name;
      EXPECT_EQ(w.body, "bad request\n") << c.name;
    } else {
      EXPECT_EQ(w.code, 0) << c.name;
      EXPECT_TRUE(v.is_object()) << c.name;
    }
    if (c.name == "two values in a row") {
      EXPECT_EQ(v["a"], 1);
    }
  }
}

TEST(Refusals, BadJSONIntoARecord) {
  Recorder w;
  // Valid JSON of the wrong type: the failed conversion also has to end in a 400.
  Request r = makeRequest("POST", "/x", "{\"a\":\"not a number\"}");
  std::map<std::string, int> target;
  EXPECT_TRUE(badJSON(w, r, target));
  EXPECT_EQ(w.code, 400);
}

TEST(Refusals, WantsJSON) {
  Request r = makeRequest("GET", "/");
  EXPECT_FALSE(wantsJSON(r));
  // Weights are not compared: the type counts even at q=0.1, behind others.
  r.header.set("Accept", "text/html,application/xhtml+xml;q=0.9,application/json;q=0.1");
  EXPECT_TRUE(wantsJSON(r));
  r.header.set("Accept", "text/html");
  EXPECT_FALSE(wantsJSON(r));
}

}  // namespace
}  // namespace torvane
