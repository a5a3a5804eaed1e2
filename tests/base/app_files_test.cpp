#include "base/app_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "places/names.h"
#include "support/process.h"

namespace torvane {
namespace {

TEST(AppFiles, CarriedInTheProgram) {
  auto app = embeddedApp();
  auto latin = app->read("core/latin.json");
  ASSERT_TRUE(latin.ok()) << latin.error().text();
  std::ifstream src(std::string(TORVANE_SOURCE_DIR) + "/web/src/core/latin.json");
  std::string want((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  EXPECT_EQ(*latin, want);
  auto top = app->list(".");
  ASSERT_TRUE(top.ok());
  bool core = false;
  for (const auto& e : *top) {
    EXPECT_NE(e.name[0], '.');
    if (e.name == "core") core = e.isDir;
  }
  EXPECT_TRUE(core);
  EXPECT_FALSE(app->read("core/nothing.json").ok());
}

TEST(AppFiles, PathsMustBeValid) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/app/core");
  std::ofstream(dir.path() + "/app/core/a.txt") << "A";
  std::ofstream(dir.path() + "/secret.txt") << "S";
  auto folder = folderApp(dir.path() + "/app");
  auto embedded = embeddedApp();
  for (const AppFiles* app : {folder.get(), embedded.get()}) {
    for (std::string bad : {"", "/core/a.txt", "core//a.txt", "./core/a.txt", "core/./a.txt", "../secret.txt",
                            "core/../../secret.txt", "core/"}) {
      EXPECT_FALSE(app->read(bad).ok()) << bad;
    }
    EXPECT_FALSE(app->list("..").ok());
  }
  auto a = folder->read("core/a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "A");
  // Read afresh each time, so edits show at once.
  std::ofstream(dir.path() + "/app/core/a.txt") << "B";
  EXPECT_EQ(*folder->read("core/a.txt"), "B");
  auto listing = folder->list("core");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "a.txt");
}

TEST(AppFiles, LatinLettersFromTheCarriedTable) {
  unsetenv("TORVANE_SRC");
  makeAppFiles();
  ASSERT_FALSE(loadLatinLetters().has_value());
  const auto& t = latinLetters();
  EXPECT_EQ(t.at(U'ש'), "sh");
  EXPECT_EQ(t.at(U'ץ'), "tz");
  EXPECT_EQ(t.at(U'ף'), "f");
  EXPECT_EQ(t.size(), 27u);
}

}  // namespace
}  // namespace torvane
