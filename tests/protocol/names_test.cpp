/*
 * Checks the functions that read and order file names, and the extension sets built from the web
 * app's view files. The set tests follow one path: TORVANE_SRC picks the app folder, makeAppFiles
 * takes it up, makeNameTables rebuilds the sets, and drawnExts, mediaExts, printExts, htmlExts and
 * extsOf answer from them. Those sets are shared by the whole process, so the order of these calls
 * matters and the test class restores the shipped state around its tests. viewAlong is run on an
 * in-memory tree that records which folders were listed, so the tests pin the route of the walk as
 * well as its answer.
 */
#include "protocol/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/app_files.h"
#include "base/fs/root_dir.h"
#include "support/process.h"

namespace torvane {
namespace {

using Exts = std::set<std::string>;

// The extension is what follows the last dot of the last path segment, lower-cased. So
// "dir.d/Makefile" has none, as its dot belongs to the folder, and "a/b.c/" has none because the
// segment after the slash is empty. A leading dot counts like any other: ".people" gives "people".
TEST(Names, ExtOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"Notes.MD", "md"},
      {"archive.tar.gz", "gz"},
      {"Makefile", ""},
      {"dir.d/Makefile", ""},
      {"name.", ""},
      {".people", "people"},
      {"a/b.c/", ""},
      {"", ""},
      {"photos/Holiday.JPEG", "jpeg"},
      {"a/.People", "people"},
      {"Über.ÄÖ", "äö"},
  };
  for (auto [path, want] : cases) EXPECT_EQ(extOf(path), want) << path;
}

// The last literals are split in two because a hex escape takes in following hex digits: "\xFFB"
// would be read as one escape.
TEST(Names, LowerTextIsPerCodePoint) {
  EXPECT_EQ(lowerText("ABC abc"), "abc abc");
  // The closing Σ becomes σ, not the word-final ς, since a letter's neighbours are not looked at.
  EXPECT_EQ(lowerText("ÄÖÜ ΣΑΣ Яблоко"), "äöü σασ яблоко");
  // One code point to one: the special mappings are not used.
  EXPECT_EQ(lowerText("İ"), "i");
  EXPECT_EQ(lowerText("Straße"), "straße");
  // Three bytes become one here, so byte offsets into a name don't carry over to its lowered form.
  EXPECT_EQ(lowerText("\xE2\x84\xAA"), "k");  // the Kelvin sign
  // Bytes that are not UTF-8 stay as they were.
  EXPECT_EQ(lowerText("A\xFF"
                      "B\xC3"),
            "a\xFF"
            "b\xC3");
}

// plainFinal folds one letter and passes others through; nameKey lowers the name, drops the points
// and folds the finals, so pointed and plain spellings share one key.
TEST(Names, FinalLettersAndPointsFold) {
  const std::pair<char32_t, char32_t> finals[] = {
      {U'ך', U'כ'}, {U'ם', U'מ'}, {U'ן', U'נ'}, {U'ף', U'פ'}, {U'ץ', U'צ'}, {U'ש', U'ש'}, {U'a', U'a'},
  };
  for (auto [in, out] : finals) EXPECT_EQ(plainFinal(in), out) << uint32_t(in);
  // Shin with its dot and qamats, lamed, vav with holam, final mem.
  EXPECT_EQ(nameKey("Aשָׁלוֹם"), std::u32string(U"aשלומ"));
  // Every mark of the removed ranges goes; a neighbour outside them stays.
  for (char32_t c : {0x0591, 0x05A0, 0x05BD, 0x05BF, 0x05C1, 0x05C2, 0x05C4, 0x05C5, 0x05C7}) {
    std::string name = "x";
    // encode the mark as UTF-8 (all in the two-byte range)
    name += char(0xC0 | (c >> 6));
    // For 0x05BF the two bytes are 0xD6 and 0xBF. A mark that was kept would make the key two code
    // points long.
    name += char(0x80 | (c & 0x3F));
    EXPECT_EQ(nameKey(name), U"x") << uint32_t(c);
  }
  // 0x05BE lies between the removed 0x05BD and 0x05BF, so a single range from 0x0591 to 0x05C7
  // would take too much.
  EXPECT_EQ(nameKey("x\u05BE"), U"x\u05BE");  // maqaf is a letter-like sign, kept
  EXPECT_EQ(nameKey("x\u05C3"), U"x\u05C3");  // sof pasuq, kept
  // A key holds code points, so a bad byte turns into U+FFFD here, while lowerText leaves the byte
  // alone.
  EXPECT_EQ(nameKey("a\xFFz"), U"a\uFFFDz");
}

TEST(Names, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    // bFirst is the answer with the arguments swapped. Both false means the two names rank as
    // equal, which sorting relies on.
    bool aFirst, bFirst;
  };
  // Runs of digits compare by value: "x07y" and "x7a" tie on 7, then y loses to a. The 20-digit
  // run of nines is past 64 bits, so runs can't simply be parsed into an integer. Elsewhere the
  // code point decides, which puts "z" before "ä" and "-" before "0".
  const Case cases[] = {
      {"file9", "file10", true, false},
      {"File2", "file02", false, false},
      {"a", "a1", true, false},
      {"a1", "ab", true, false},
      {"a-b", "a0", true, false},
      {"Abc", "abc", false, false},
      {"a", "B", true, false},
      {"x007", "x7", false, false},
      {"x7y", "x007z", true, false},
      {"x07y", "x7a", false, true},
      {"v1.10", "v1.9", false, true},
      {"a0", "a00", false, false},
      {"a000", "a", false, true},
      {"n12345678901234567890", "n12345678901234567891", true, false},
      {"n99999999999999999999", "n100000000000000000000", true, false},
      {"", "a", true, false},
      {"", "", false, false},
      {"שָׁלוֹם", "שלום", false, false},
      {"שלום", "שלומ", false, false},
      {"Яблоко", "яблоко", false, false},
      {"z", "ä", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lessName(c.a, c.b), c.aFirst) << c.a << " < " << c.b;
    EXPECT_EQ(lessName(c.b, c.a), c.bFirst) << c.b << " < " << c.a;
  }
}

TEST(Names, StableSortKeepsEqualNamesInOrder) {
  std::vector<std::string> names{"img10.png", "img9.png", "img09.png", "Img1.png"};
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lessName(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"Img1.png", "img9.png", "img09.png", "img10.png"}));
  // The same names with the equal pair the other way round. The result swaps with them, so neither
  // spelling of 9 wins by itself.
  std::vector<std::string> other{"img09.png", "img10.png", "img9.png", "Img1.png"};
  std::stable_sort(other.begin(), other.end(),
                   [](const std::string& a, const std::string& b) { return lessName(a, b); });
  EXPECT_EQ(other, (std::vector<std::string>{"Img1.png", "img09.png", "img9.png", "img10.png"}));
}

// The tables come from the web app's files, so each test makes them afresh and
// leaves the program's own app behind it.
class ViewSets : public ::testing::Test {
 protected:
  void SetUp() override { shipped(); }
  void TearDown() override { shipped(); }
  // The variable has to go first, since makeAppFiles looks at it, and the tables come last, since
  // they are read from the app files. TearDown repeats this because tests below leave TORVANE_SRC
  // set.
  static void shipped() {
    unsetenv("TORVANE_SRC");
    makeAppFiles();
    makeNameTables();
  }
};

TEST_F(ViewSets, ShippedApp) {
  const Exts drawn{
      "css",  "js",  "json", "ts",    "tsx",  "jsx",  "xml",    "yaml", "yml", "sh",   "py",    "go",     "rs",
      "c",    "cpp", "java", "php",   "sql",  "vue",  "svelte", "otf",  "ttf", "woff", "woff2", "glb",    "html",
      "htm",  "png", "jpg",  "jpeg",  "gif",  "webp", "bmp",    "ico",  "csv", "tsv",  "docx",  "glyphs", "play",
      "book", "app", "exe",  "linux", "link", "pdf",  "mid",    "midi", "m4a", "mp3",  "wav",   "ogg",    "flac",
      "aac",  "svg", "md",   "txt",   "mp4",  "webm", "mov",    "m4v",  "avi", "mkv",  "vtt",
  };
  // A set swallows duplicates, so the count catches an extension typed twice in the list above.
  ASSERT_EQ(drawn.size(), 63u);
  EXPECT_EQ(drawnExts(), drawn);
  EXPECT_EQ(mediaExts(), (Exts{"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "mp4", "webm", "mov", "m4v", "avi",
                               "mkv", "pdf", "svg", "glb"}));
  EXPECT_EQ(printExts(), (Exts{"html", "htm", "svg", "png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"}));
  EXPECT_EQ(htmlExts(), (Exts{"html", "htm"}));
  // extsOf takes view names, not extensions: "*" stands for the whole set, several names give
  // their union, and a name that matches no view adds nothing instead of failing.
  EXPECT_EQ(extsOf({"*"}), drawn);
  EXPECT_EQ(extsOf({"text", "vtt"}), (Exts{"md", "txt", "vtt"}));
  EXPECT_EQ(extsOf({"nothing"}), Exts{});
  EXPECT_EQ(extsOf({"../core/latin"}), Exts{});
  EXPECT_EQ(extsOf({""}), Exts{});
}

TEST_F(ViewSets, AppFolderChangesTheSetsAtTheNextStart) {
  testing::TempDir dir;
  std::string views = dir.path() + "/views";
  std::filesystem::create_directories(views + "/book");
  std::filesystem::create_directories(views + "/abc.js");
  // The lists are picked out of the text. Of the second one just 'ok' counts: 'Bad' has a capital
  // and "dq" has double quotes. Another key is passed over, and a list may run over several lines.
  std::ofstream(views + "/own.js") << "export default {\n  ext: ['abc', 'x1'],\n  other: ['no'],\n"
                                      "  ext: ['Bad', 'ok', \"dq\"],\n  ext: [\n    'multi',\n    'line'\n  ],\n}\n";
  std::ofstream(views + "/html.js") << "ext: ['html']\n";
  std::ofstream(views + "/image.js") << "nothing listed here\n";
  // Neither a module in a subfolder nor a file without the .js ending adds to the sets.
  std::ofstream(views + "/book/deep.js") << "ext: ['deep']\n";
  std::ofstream(views + "/notes.txt") << "ext: ['txtonly']\n";

  setenv("TORVANE_SRC", dir.path().c_str(), 1);
  makeAppFiles();
  // Nothing changes before the start-up makes the tables again.
  EXPECT_TRUE(drawnExts().count("md"));
  makeNameTables();
  EXPECT_EQ(drawnExts(), (Exts{"abc", "x1", "ok", "multi", "line", "html"}));
  EXPECT_EQ(htmlExts(), Exts{"html"});
  EXPECT_EQ(printExts(), Exts{"html"});
  EXPECT_EQ(mediaExts(), Exts{});
  EXPECT_EQ(extsOf({"own"}), (Exts{"abc", "x1", "ok", "multi", "line"}));
  EXPECT_EQ(extsOf({"book/deep"}), Exts{});
}

TEST_F(ViewSets, NoViewsFolderGivesEmptySets) {
  testing::TempDir dir;
  setenv("TORVANE_SRC", dir.path().c_str(), 1);
  makeAppFiles();
  makeNameTables();
  EXPECT_TRUE(drawnExts().empty());
  EXPECT_TRUE(htmlExts().empty());
}

// A store's folders as the walk sees them, with the folders it asked for.
struct FakeTree {
  std::map<std::string, std::vector<ListedEntry>> folders;
  std::vector<std::string> asked;
  // The returned function points back at this tree, so the tree must outlive it; changes to
  // folders show up in the next walk.
  ListFolder lister() {
    return [this](const std::string& folder) -> Result<std::vector<ListedEntry>> {
      // Noted before the lookup, so that a listing that fails is recorded too.
      asked.push_back(folder);
      auto it = folders.find(folder);
      if (it == folders.end()) return fsError("open", folder, ENOENT);
      return it->second;
    };
  }
};

TEST_F(ViewSets, OwnViewIsTheNearestModuleAbove) {
  FakeTree t;
  t.folders["."] = {{"a", true, "id-a"}, {"abc.js", false, "id-root"}, {"notes.md", false, "id-n"}};
  t.folders["a"] = {{"abc.js", false, "id-a-abc"}, {"b", true, "id-b"}};
  // Here abc.js is a folder, so the walk must pass it by and go up to "a".
  t.folders["a/b"] = {{"abc.js", true, "id-dir"}, {"x.abc", false, "id-x"}};

  auto found = viewAlong(t.lister(), "a/b", "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "a/abc.js");
  EXPECT_EQ(found->id, "id-a-abc");
  // The root is not listed once "a" has the module.
  EXPECT_EQ(t.asked, (std::vector<std::string>{"a/b", "a"}));

  t.folders["a"] = {{"b", true, "id-b"}};
  t.asked.clear();
  found = viewAlong(t.lister(), "a/b/", "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "abc.js");
  EXPECT_EQ(found->id, "id-root");
  EXPECT_EQ(t.asked, (std::vector<std::string>{"a/b", "a", "."}));

  t.asked.clear();
  EXPECT_FALSE(viewAlong(t.lister(), "a/b", "zzz"));
  EXPECT_EQ(t.asked, (std::vector<std::string>{"a/b", "a", "."}));

  // Both "." and the empty path name the root.
  found = viewAlong(t.lister(), ".", "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "abc.js");
  found = viewAlong(t.lister(), "", "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "abc.js");
}

// These kinds are refused before a folder is listed. The file ".js" is there because an empty
// extension plus ".js" would match it.
TEST_F(ViewSets, NoOwnViewForDrawnOrMissingKinds) {
  FakeTree t;
  t.folders["."] = {{"md.js", false, "1"}, {"png.js", false, "2"}, {".js", false, "3"}};
  for (const char* ext : {"md", "png", ""}) {
    t.asked.clear();
    EXPECT_FALSE(viewAlong(t.lister(), ".", ext)) << ext;
    EXPECT_TRUE(t.asked.empty()) << ext;
  }
  // A folder whose listing fails ends the walk.
  t.folders["a"] = {};
  t.asked.clear();
  EXPECT_FALSE(viewAlong(t.lister(), "a/gone", "abc"));
  EXPECT_EQ(t.asked, (std::vector<std::string>{"a/gone"}));
}

}  // namespace
}  // namespace torvane
