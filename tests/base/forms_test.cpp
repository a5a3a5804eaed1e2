// Posted forms as browsers send them, and URLs resolved as browsers resolve them.
#include "base/http/forms.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(Forms, UrlEncodedBodiesKeepEveryValueInOrder) {
  // Decoding happens after the body is split: %40 becomes @ and + a space, so x=2+3 arrives as "2
  // 3". The two x values stay apart in the order sent. first() answers "" both for honey, sent
  // empty, and for nothing, not sent.
  auto form = parseForm("application/x-www-form-urlencoded", "email=a%40b.example&x=1&x=2+3&honey=&=lost");
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->first("email"), "a@b.example");
  EXPECT_EQ(form->values["x"], (std::vector<std::string>{"1", "2 3"}));
  EXPECT_EQ(form->first("honey"), "");
  EXPECT_EQ(form->first("nothing"), "");
  EXPECT_TRUE(form->files.empty());
  // No Content-Type is read the same way.
  EXPECT_EQ(parseForm("", "email=z%40y.example")->first("email"), "z@y.example");
}

TEST(Forms, MultipartBodiesGiveFieldsAndFiles) {
  // Text before the first boundary and after the closing --XyZ-- belongs to no part. A boundary
  // line may end in a space, and part header names match in either case. The file's body starts
  // with --XyZ, but the words after it make that line content.
  std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"email\"\r\n\r\n"
      "a@b.example\r\n--XyZ \r\n"
      "content-disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n\r\n"
      "two\r\nlines\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"a \\\"b\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "--XyZ is not a boundary here\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  auto form = parseForm("multipart/form-data; boundary=\"XyZ\"", body);
  ASSERT_TRUE(form.ok()) << form.error().text();
  EXPECT_EQ(form->first("email"), "a@b.example");
  // The line break just before a boundary belongs to the boundary. So note keeps the break inside
  // "two\r\nlines" and loses the one after it, and the second note, with nothing before its break,
  // is "".
  EXPECT_EQ(form->values["note"], (std::vector<std::string>{"two\r\nlines", ""}));
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].field, "up");
  EXPECT_EQ(form->files[0].name, "a \"b\".txt");
  EXPECT_EQ(form->files[0].type, "text/plain");
  EXPECT_EQ(form->files[0].body, "--XyZ is not a boundary here");
  // A part with a filename goes to files alone, so a handler looking for up among the values finds
  // nothing.
  EXPECT_EQ(form->values.count("up"), 0u);
}

TEST(Forms, BrokenMultipartBodiesAreRefused) {
  // A part must reach a closing boundary, and its headers must end in a blank line. The last body
  // is refused although --b-- ends it, because --bb is not the boundary b.
  for (std::string body :
       {"", "no boundary at all", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed",
        "--b\r\nContent-Disposition: form-data; name=\"a\"", "--bb\r\n\r\nx\r\n--b--"}) {
    EXPECT_FALSE(parseForm("multipart/form-data; boundary=b", body).ok()) << body;
  }
  EXPECT_FALSE(parseForm("multipart/form-data", "--b\r\n\r\nx\r\n--b--").ok());
  // A body that closes at once is a form without parts, not an error.
  EXPECT_TRUE(parseForm("Multipart/Form-Data; charset=utf-8; boundary=b", "--b--").ok());
}

TEST(Forms, HeaderParameters) {
  struct Case {
    // A semicolon or an escaped quote inside quotes does not end the value, so boundary=z is still
    // found after x. Looking for name must not stop at the end of filename. A missing parameter
    // and an empty one both give "".
    std::string value, name, want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "boundary", "abc"},
      {"multipart/form-data; Boundary = \"a;b\" ; x=1", "boundary", "a;b"},
      {"multipart/form-data; x=\"q\\\"\"; boundary=z", "boundary", "z"},
      {"form-data; name=\"email\"; filename=\"\"", "filename", ""},
      {"form-data; name=\"email\"", "filename", ""},
      {"form-data; filename=\"f\"; name=n", "name", "n"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerParam(c.value, c.name), c.want) << c.value;
}

TEST(Urls, ReferencesResolveAsInTheStandard) {
  UrlParts base;
  ASSERT_TRUE(parseUrl("http://a/b/c/d;p?q", base));
  // The examples of RFC 3986 section 5.4.
  struct Case {
    // An empty reference keeps the base's query, while ?y replaces it. For ../../../g the base
    // folder is /b/c/: two steps up reach the root and the third has no effect, which leaves /g.
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g:h", "g:h"},
      {"g/../h", "http://a/b/c/h"},
  };
  for (const auto& c : cases) {
    UrlParts ref;
    ASSERT_TRUE(parseUrl(c.ref, ref)) << c.ref;
    EXPECT_EQ(resolveUrl(base, ref).text(), c.want) << c.ref;
  }
  UrlParts bad;
  // A space or a tab is refused anywhere, and a scheme may not start with a digit.
  for (std::string s : {"a b", "1x:y", "x\ty"}) EXPECT_FALSE(parseUrl(s, bad)) << s;
}

}  // namespace
}  // namespace torvane
