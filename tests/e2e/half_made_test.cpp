// A place making killed between its steps, on the real program: the next start finishes or undoes what it left,
// so the name is usable again and every place works, and nothing written is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/served.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class HalfMade : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    testing::spit(dir.path() + "/data/secret", std::string(32, 'k'));
    key = wordKey("ann", "");
  }

  // The program on a fresh port; pauseAt names the step of place making where every making waits.
  void start(const std::string& pauseAt = "") {
    port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env{
        {"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}};
    if (!pauseAt.empty()) env["TORVANE_TEST_PAUSE_MAKING"] = pauseAt;
    program = std::make_unique<testing::Program>(testing::kBinary(), std::vector<std::string>{}, env, dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
  }

  // Ann's places as her space lists them: name to id.
  std::map<std::string, std::string> listed() {
    Answer a = fetch(port, "GET", "/" + key + "/@ann/", "Accept: application/json\r\n");
    EXPECT_EQ(a.status, 200) << a.body;
    std::map<std::string, std::string> out;
    if (a.status != 200) return out;
    auto rows = nlohmann::json::parse(a.body)["rows"];
    for (const auto& row : rows)
      if (row.value("owner", "") == "ann") out[row.value("name", "")] = row.value("id", "");
    return out;
  }

  // The place lists, reads and takes a write over HTTP.
  void works(const std::string& id, const std::string& what) {
    ASSERT_FALSE(id.empty()) << what;
    std::string at = "/" + key + "/" + id + "/";
    Answer put = fetch(port, "PUT", at + "after.txt", "", "written after the start\n");
    EXPECT_EQ(put.status, 204) << what << ": " << put.body;
    Answer got = fetch(port, "GET", at + "after.txt");
    EXPECT_EQ(got.status, 200) << what;
    EXPECT_EQ(got.body, "written after the start\n") << what;
    Answer folder = fetch(port, "GET", at, "Accept: application/json\r\n");
    ASSERT_EQ(folder.status, 200) << what << ": " << folder.body;
    bool found = false;
    auto rows = nlohmann::json::parse(folder.body)["rows"];
    for (const auto& row : rows) found = found || row["name"] == "after.txt";
    EXPECT_TRUE(found) << what << ": " << folder.body;
  }

  std::string key;
  int port = 0;
  std::unique_ptr<testing::Program> program;
};

TEST_F(HalfMade, AMakingKilledBetweenItsStepsIsFinishedOrUndoneAtTheNextStart) {
  struct Case {
    std::string step;  // where the making is killed
    bool files;        // a person's file lies in the folder when the program starts again
    bool freed;        // the folder goes and the name is free again
  };
  const std::vector<Case> cases = {
      {"folder", false, true},                             // an empty folder without a repository
      {"folder", true, false},                             // a folder holding files, without a repository
      {"repository", false, false},                        // a repository without its id
      {"repository", true, false},  {"id", false, false},  // the id set, the rest of the making not done
      {"people", false, false},                            // everything but the owner's line
  };
  // A place made whole before, written to over HTTP before each kill: it keeps every write.
  AccountStore ann("ann", "ann");
  ASSERT_FALSE(ann.makePlace("kept", ""));
  auto keptID = idByLoc("ann", "kept");
  ASSERT_TRUE(keptID.has_value());
  made.push_back(*keptID);
  std::string keptAt = "/" + key + "/" + *keptID + "/";

  int n = 0;
  // A failed check ends its own case only.
  auto kill = [&](const Case& c) {
    std::string what = c.step + (c.files ? " with files" : "");
    std::string name = "p" + std::to_string(n++);
    std::string folder = placeDir("ann", name);

    ASSERT_NO_FATAL_FAILURE(start(c.step));
    std::string round = "round" + std::to_string(n) + ".txt";
    Answer wrote = fetch(port, "PUT", keptAt + round, "", what + "\n");
    ASSERT_EQ(wrote.status, 204) << wrote.body;

    testing::Conn making(port);
    ASSERT_TRUE(making.send("PUT /" + key + "/@ann/" + name + "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return program->stderrText().find("test pause:") != std::string::npos; }))
        << what << ": " << program->stderrText();
    program->kill();
    ASSERT_TRUE(fs::is_directory(folder)) << what;
    if (c.files) testing::spit(folder + "/notes/mine.txt", "a person's words\n");

    ASSERT_NO_FATAL_FAILURE(start());
    auto places = listed();
    if (c.freed) {
      EXPECT_FALSE(fs::exists(folder)) << what << ": the empty folder stays";
      EXPECT_EQ(places.count(name), 0u) << what;
      Answer again = fetch(port, "PUT", "/" + key + "/@ann/" + name + "/", "", "");
      EXPECT_EQ(again.status, 204) << what << ": " << again.body;
      places = listed();
    }
    ASSERT_EQ(places.count(name), 1u) << what << ": not listed";
    std::string id = places[name];
    EXPECT_EQ(id, gitAt(folder, {"config", "torvane.id"}).first) << what;
    made.push_back(id);
    works(id, what);
    if (c.files) {
      Answer mine = fetch(port, "GET", "/" + key + "/" + id + "/notes/mine.txt");
      EXPECT_EQ(mine.status, 200) << what;
      EXPECT_EQ(mine.body, "a person's words\n") << what;
    }
    EXPECT_NE(testing::slurp(folder + "/.git/info/exclude").find(".zull-put-*\n"), std::string::npos) << what;
    EXPECT_EQ(role(PlaceLoc{"ann", name}, "ann"), "own") << what;

    ASSERT_EQ(places.count("kept"), 1u) << what;
    EXPECT_EQ(places["kept"], *keptID) << what;
    for (int i = 1; i <= n; i++) {
      Answer kept = fetch(port, "GET", keptAt + "round" + std::to_string(i) + ".txt");
      EXPECT_EQ(kept.status, 200) << what << ": round " << i;
    }
    works(*keptID, what + ", the place made whole");
    program.reset();
  };
  for (const auto& c : cases) kill(c);
}

}  // namespace
}  // namespace torvane
