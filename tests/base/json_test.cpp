/*
 * Pins down the exact bytes that toWire, appendQuoted and wireLine produce, for key-sorted json
 * values and insertion-ordered ordered_json values. Some tests compare the output with fixed text;
 * others generate seeded random input and read the output back through nlohmann's json::parse,
 * which acts as an independent check. The random string tests pass what was written through
 * expectSafeOutput before they parse it and compare it with the input. No state is shared between
 * tests, so they can run in any order.
 */
#include "base/json/json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace torvane {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWire, GoldenEscaping) {
  ordered_json v;
  // The s suffix makes a std::string that keeps its length. As a plain C string the value would
  // end at the leading zero byte and be empty.
  v["controls"] =
      "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
      "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"s;
  v["quotes"] = "say \"hi\" C:\\dir/file del\x7f";
  v["html"] = "<a href='x'>&amp;</a>";
  // U+2027 and U+202A sit on either side of the two separators and stay raw.
  v["separators"] = "line\xe2\x80\xa8para\xe2\x80\xa9 \xe2\x80\xa7\xe2\x80\xaa";
  // é, 中, 😀, U+0080, U+D7FF, U+E000, U+FFFD, U+FFFF, U+10FFFF
  v["raw"] =
      "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \xc2\x80\xed\x9f\xbf\xee\x80\x80"
      "\xef\xbf\xbd\xef\xbf\xbf\xf4\x8f\xbf\xbf";
  // Each byte that cannot be part of a valid sequence becomes its own U+FFFD, rather than one for
  // each broken sequence. For example e2 82 followed by x gives two replacements and then x, so a
  // truncated lead does not swallow the byte after it.
  v["invalid"] = ordered_json::array({
      "a\x80z",                    // stray continuation
      "\xbf",                      // stray continuation, alone
      "\xc0\xaf\xc1\xbf",          // overlong two-byte forms
      "\xe0\x80\xaf",              // overlong three-byte form
      "\xf0\x80\x80\xaf",          // overlong four-byte form
      "\xed\xa0\x80\xed\xbf\xbf",  // UTF-16 surrogates
      "\xf4\x90\x80\x80",          // U+110000
      "\xf5\x80\x80\x80\xfe\xff",  // lead bytes that never occur
      "\xe2\x82x",                 // cut short, then ASCII
      "\xe2\x82\xe2\x82\xac",      // cut short, then a whole euro sign
      "\xc3\xa9\xa9",              // one continuation too many
      "end\xf0\x9f\x98",           // cut short by the end of the string
  });
  // Keys go through the same escaping as values. Here c0 is replaced on its own and the 01 after
  // it is still escaped as a control character.
  v["k\"\\<>&\n\xe2\x80\xa8\xc0\x01"] = true;

  const std::string want =
      R"({"controls":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\t\n\u000b\u000c\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f",)"
      R"("quotes":"say \"hi\" C:\\dir/file del)"
      "\x7f"
      R"(",)"
      R"("html":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e",)"
      R"("separators":"line\u2028para\u2029 )"
      "\xe2\x80\xa7\xe2\x80\xaa"
      R"(",)"
      R"("raw":")"
      "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \xc2\x80\xed\x9f\xbf\xee\x80\x80"
      "\xef\xbf\xbd\xef\xbf\xbf\xf4\x8f\xbf\xbf"
      R"(",)"
      R"("invalid":[)"
      R"("a\ufffdz",)"
      R"("\ufffd",)"
      R"("\ufffd\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd",)"
      R"("\ufffd\ufffdx",)"
      R"("\ufffd\ufffd)"
      "\xe2\x82\xac"
      R"(",)"
      R"(")"
      "\xc3\xa9"
      R"(\ufffd",)"
      R"("end\ufffd\ufffd\ufffd")"
      R"(],)"
      R"("k\"\\\u003c\u003e\u0026\n\u2028\ufffd\u0001":true})";
  EXPECT_EQ(toWire(v), want);
}

TEST(JsonWire, AppendQuotedMatchesWriterAndAppends) {
  const std::vector<std::string> samples = {"", "plain", "a\"b\\c\n\x01<&>", "\xe2\x80\xa8\xc3\xa9",
                                            "\xff\xed\xa0\x80x"};
  for (const auto& s : samples) {
    std::string out = "prefix:";
    // The prefix proves that existing content is kept and the quoted text is added after it.
    appendQuoted(out, s);
    EXPECT_EQ(out, "prefix:" + toWire(json(s))) << s;
  }
  std::string nul;
  // The explicit length 3 carries the zero byte through; a view built from the pointer alone would
  // stop at "a".
  appendQuoted(nul, std::string_view("a\0b", 3));
  EXPECT_EQ(nul, R"("a\u0000b")");
}

// A byte that needs more than a copy is found wherever it falls in a long run of plain text.
TEST(JsonWire, EscapesAnywhereInALongRun) {
  struct Case {
    std::string in, want;
  };
  // The é and 0x7f entries are the opposite check: bytes near the escaped ranges that must be
  // copied unchanged.
  const std::vector<Case> cases = {{"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"}, {"\"", R"(\")"},
                                   {"\\", R"(\\)"},     {"<", R"(\u003c)"},     {">", R"(\u003e)"},
                                   {"&", R"(\u0026)"},     {"\n", R"(\n)"},       {"\xc3\xa9", "\xc3\xa9"},
                                   {"\x7f", "\x7f"},      {"\xff", R"(\ufffd)"}, {"\xe2\x80\xa8", R"(\u2028)"}};
  for (const auto& c : cases)
    for (size_t at = 0; at <= 40; at++) {
      // The padding totals 40 bytes in every round, so only the position of the special sequence
      // moves. At 3, for instance, it follows three a's and precedes 37 b's.
      std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      appendQuoted(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + c.want + after + "\"") << c.want << " at " << at;
    }
}

// Independent UTF-8 encoder for the round-trip test.
void encodeUtf8(std::string& out, char32_t cp) {
  // The range of cp selects one to four bytes, each continuation byte carrying six bits. U+20AC
  // takes the third branch: 0xE0|2, 0x80|2 and 0x80|0x2C give e2 82 ac. Surrogates and values
  // above 0x10FFFF are not rejected here, so the caller has to keep them out.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What the writer emits must be plain ASCII-safe JSON that a strict parser
// accepts, whatever bytes went in.
void expectSafeOutput(const std::string& out) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the 0x20 check. A failed ASSERT returns from this helper only, and the calling test carries
  // on.
  for (unsigned char c : out) {
    ASSERT_GE(c, 0x20) << out;
    ASSERT_TRUE(c != '<' && c != '>' && c != '&') << out;
  }
  // The separators are searched for as whole sequences, since e2 80 also begins characters that
  // may stay raw, such as U+2027.
  EXPECT_EQ(out.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(out.find("\xe2\x80\xa9"), std::string::npos);
}

TEST(JsonWire, ValidTextRoundTrips) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> len(0, 40);
  // Choosing the encoded length first gives all four lengths equal weight. A uniform draw over all
  // code points would yield four-byte characters about 94% of the time.
  std::uniform_int_distribution<int> plane(0, 3);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      char32_t cp;
      switch (plane(rng)) {
        case 0: cp = std::uniform_int_distribution<char32_t>(0, 0x7F)(rng); break;
        case 1: cp = std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng); break;
        case 2: cp = std::uniform_int_distribution<char32_t>(0x800, 0xFFFF)(rng); break;
        default: cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng); break;
      }
      // Mapping to U+2028 also makes a character that needs escaping turn up often, in about 3% of
      // the three-byte draws.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028;  // surrogates are not characters
      encodeUtf8(s, cp);
    }
    // The nested braces form an object with one member whose key and value are both s, so a single
    // round trip covers both positions.
    const std::string out = toWire(json{{s, s}});
    expectSafeOutput(out);
    const json back = json::parse(out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.begin().key(), s);
    EXPECT_EQ(back.begin().value().get<std::string>(), s);
  }
}

TEST(JsonWire, ArbitraryBytesGiveParseableOutput) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(byte(rng)));
    const std::string out = toWire(json::array({s}));
    expectSafeOutput(out);
    json back;
    // The variable is declared outside the macro so that the parsed value remains available to the
    // checks below.
    ASSERT_NO_THROW(back = json::parse(out)) << out;
    // Nothing is dropped: every input byte is either kept or stands for one
    // replacement character, so the ASCII bytes survive in order.
    std::string asciiIn, asciiOut;
    for (char c : s)
      if (static_cast<unsigned char>(c) < 0x80) asciiIn.push_back(c);
    // U+FFFD encodes as ef bf bd, all above 0x7F, so replacements drop out of this filter. Input
    // a, c3, b is read back as a, U+FFFD, b, and both sides reduce to "ab".
    for (char c : back[0].get<std::string>())
      if (static_cast<unsigned char>(c) < 0x80) asciiOut.push_back(c);
    EXPECT_EQ(asciiIn, asciiOut);
  }
}

// The json value keeps its number kind (signed, unsigned or floating), so integers and doubles of
// equal value can be tested separately.
struct NumberCase {
  json value;
  const char* want;
};

// Doubles use the shortest digits that read back exactly, without a trailing ".0". Magnitudes from
// 1e-6 up to but not including 1e21 are written in plain decimal and others with an exponent; the
// nextafter rows probe just below both limits. Doubles near 1e15 are 0.125 apart, so 1e15 + 0.3 is
// stored as 1000000000000000.25, and ".2" is enough to identify it.
TEST(JsonWire, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<NumberCase> cases = {
      {json(0), "0"},
      {json(-1), "-1"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(1.0), "1"},
      {json(-1.5), "-1.5"},
      {json(100.0), "100"},
      {json(0.1), "0.1"},
      {json(0.1 + 0.2), "0.30000000000000004"},
      {json(1.0 / 3.0), "0.3333333333333333"},
      {json(123.456), "123.456"},
      {json(4.35), "4.35"},
      {json(1e15 + 0.3), "1000000000000000.2"},
      {json(9007199254740992.0), "9007199254740992"},
      {json(1e20), "100000000000000000000"},
      {json(123456789012345680000.0), "123456789012345680000"},
      {json(std::nextafter(1e21, 0.0)), "999999999999999900000"},
      {json(1e21), "1e+21"},
      {json(2.5e21), "2.5e+21"},
      {json(1e100), "1e+100"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json(1e-5), "0.00001"},
      {json(0.000123), "0.000123"},
      {json(1e-6), "0.000001"},
      {json(std::nextafter(1e-6, 0.0)), "9.999999999999997e-7"},
      {json(1e-7), "1e-7"},
      {json(1.5e-7), "1.5e-7"},
      {json(-1e-7), "-1e-7"},
      {json(1.2345e-10), "1.2345e-10"},
      {json(-2.5e-300), "-2.5e-300"},
      {json(5e-324), "5e-324"},
      {json(0.0), "0"},
      {json(-0.0), "-0"},
      {json(std::nan("")), "null"},
      {json(inf), "null"},
      {json(-inf), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toWire(c.value), c.want) << "type " << c.value.type_name();
  }
  // Every finite float written must read back to the same double.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 5000; ++i) {
    // Random bit patterns reach every exponent, including subnormals, where a uniform range would
    // mostly give large values. Infinities and NaNs are skipped because they are written as null.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string out = toWire(json(d));
    EXPECT_EQ(json::parse(out).get<double>(), d) << out;
  }
}

TEST(JsonWire, Literals) {
  EXPECT_EQ(toWire(json(true)), "true");
  EXPECT_EQ(toWire(json(false)), "false");
  EXPECT_EQ(toWire(json(nullptr)), "null");
  EXPECT_EQ(toWire(json()), "null");
  EXPECT_EQ(toWire(json::object()), "{}");
  EXPECT_EQ(toWire(json::array()), "[]");
  EXPECT_EQ(toWire(ordered_json::object()), "{}");
  // JSON has no binary type, so such a value becomes null; inside an object its key is kept.
  EXPECT_EQ(toWire(json::binary({1, 2, 3})), "null");
  EXPECT_EQ(toWire(json{{"b", json::binary({0xff})}, {"n", 1}}), R"({"b":null,"n":1})");
}

TEST(JsonWire, MapKeysSortedByBytes) {
  json m;
  // Only the empty key gets 0, which makes its place in the output easy to see. Bytes compare as
  // unsigned, so é (c3 a9) sorts after 0x7f.
  for (const char* k : {"b", "a", "B", "\xc3\xa9", "aa", "", "\x7f", "<", "A"}) m[k] = k[0] == 0 ? 0 : 1;
  // Sorted on the raw key: "<" (0x3c) before "A" even though its escape starts with '\'.
  EXPECT_EQ(toWire(m), "{\"\":0,\"\\u003c\":1,\"A\":1,\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\x7f\":1,\"\xc3\xa9\":1}");
}

TEST(JsonWire, RecordFieldsKeepInsertionOrder) {
  ordered_json r;
  r["zeta"] = 1;
  r["alpha"] = "x";
  r["mid"] = ordered_json::object();
  r["mid"]["z"] = true;
  r["mid"]["a"] = false;
  // Order has to hold at every depth, so this puts y before x in an object inside an array.
  r["list"] = ordered_json::array({ordered_json{{"y", 1}, {"x", 2}}});
  EXPECT_EQ(toWire(r), R"({"zeta":1,"alpha":"x","mid":{"z":true,"a":false},"list":[{"y":1,"x":2}]})");
  // The same fields in a map come out sorted.
  EXPECT_EQ(toWire(json::parse(r.dump())),
            R"({"alpha":"x","list":[{"x":2,"y":1}],"mid":{"a":false,"z":true},"zeta":1})");
}

TEST(JsonWire, Nested) {
  // The keys are already sorted and there is no whitespace, so the text must come back unchanged.
  const json v = json::parse(R"({"a":[1,[2,[],{}],{"b":[null,"s",{"c":{"d":[[]]}}]}],"e":{},"f":[[],[{}]]})");
  EXPECT_EQ(toWire(v), R"({"a":[1,[2,[],{}],{"b":[null,"s",{"c":{"d":[[]]}}]}],"e":{},"f":[[],[{}]]})");
  EXPECT_EQ(toWire(json::array({json::array({1, 2}), json::object({{"k", json::array()}})})), R"([[1,2],{"k":[]}])");
}

TEST(JsonWire, DeepNestingDoesNotExhaustStack) {
  constexpr int kDepth = 1'000'000;
  json v = json::array();
  for (int i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // Moving keeps each step cheap; copying would duplicate the whole nested value on every pass.
    // The loop starts at 1 because the initial empty array is already the first level.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string out = toWire(v);
  EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(JsonWire, WireLineEndsWithOneNewline) {
  const json v{{"text", "two\nlines\n"}, {"n", 1.5}};
  const std::string line = wireLine(v);
  EXPECT_EQ(line, toWire(v) + "\n");
  // find returns the first newline, so a match with the last index proves there is no other.
  // Newlines inside strings are escaped, which lets a reader split the stream on line ends.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  ordered_json r;
  r["b"] = "\n";
  r["a"] = 1;
  EXPECT_EQ(wireLine(r), "{\"b\":\"\\n\",\"a\":1}\n");
  EXPECT_EQ(wireLine(json::array()), "[]\n");
}

}  // namespace
}  // namespace torvane
