// Safe names of sent files: encoded words, paths, control characters and long names.
#include "base/text/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

TEST(FileNames, SafeNames) {
  std::string longStem(130, 'a');
  std::string longUnicode;
  for (int i = 0; i < 125; i++) longUnicode += "\u00e9";
  struct Case {
    std::string given, want;
  } cases[] = {
      {"plan.pdf", "plan.pdf"},
      {"=?UTF-8?Q?men=C3=BC.txt?=", "men\u00fc.txt"},
      {"=?utf-8?B?w6l0w6k=?= =?utf-8?B?LnR4dA==?=", "\u00e9t\u00e9.txt"},  // blanks between words go
      {"=?ISO-8859-1?Q?r=E9sum=E9.doc?=", "r\u00e9sum\u00e9.doc"},
      {"=?x-no-such-charset?Q?a.txt?=", ""},                                 // a charset that can't be read: no name
      {"=?UTF-8?Q?broken=ZZ?= rest.txt", "=?UTF-8?Q?broken=ZZ?= rest.txt"},  // not a word: as written
      {"C:\\Users\\zed\\list.txt", "list.txt"},
      {"a/b/c.txt/", "c.txt"},
      {"../../etc/passwd", "passwd"},
      {"tab\there\x01.txt\x7f", "tabhere.txt"},
      {"10:30 @home.txt", "10-30 -home.txt"},
      {"  ...hidden.txt  ", "hidden.txt"},
      {". . .", ""},
      {"..", ""},
      {"", ""},
      {longStem + ".txt", std::string(100, 'a') + ".txt"},
      {std::string(120, 'b'), std::string(120, 'b')},
      {std::string(121, 'b'), std::string(100, 'b')},
      // Code points count, not bytes.
      {longUnicode.substr(0, 2 * 120), longUnicode.substr(0, 2 * 120)},
      {longUnicode + ".md", longUnicode.substr(0, 2 * 100) + ".md"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileName(c.given), c.want) << c.given;
}

}  // namespace
}  // namespace torvane
