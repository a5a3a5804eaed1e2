#include "keeper/keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "live/events.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "places/place_gate.h"
#include "support/events.h"
#include "support/files.h"
#include "support/git.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::eventsOf;

using namespace std::chrono_literals;
using testing::spit;

// Virtual time for the keeper's passes: scripted happenings at their moments, and nothing takes time but what the
// script says. A wait ends at its time, or sooner at a poke or nudge that came during it. Between two passes it
// checks that nobody but the test holds the place's gate.
class Script : public KeepTime {
 public:
  explicit Script(std::string id) : id_(std::move(id)) {}

  Clock::time_point now() override { return t_; }
  double at() const { return std::chrono::duration<double>(t_ - start_).count(); }
  void on(double seconds, std::function<void()> fn) {
    events_.emplace(start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                    std::move(fn));
  }
  void every(double from, double to, double step, const std::function<void()>& fn) {
    for (double s = from; s < to + 1e-9; s += step) on(s, fn);
  }

  void waitUntil(Keeper& k, Clock::time_point t) override {
    if (!testHolds) {
      if (!tryLockPlace(id_)) gateHeldBetweenPasses = true;
    }
    bool already = k.woken();
    for (;;) {
      if (!already && k.woken()) return;
      if (t_ >= t) return;
      auto to = t;
      if (!events_.empty() && events_.begin()->first < to) to = events_.begin()->first;
      advance(to);
    }
  }
  // A look that takes time: happenings meanwhile run.
  void sleepUntil(Clock::time_point t) {
    if (t > t_) advance(t);
  }

  bool testHolds = false;
  bool gateHeldBetweenPasses = false;

 private:
  void advance(Clock::time_point to) {
    while (!events_.empty() && events_.begin()->first <= to) {
      auto it = events_.begin();
      t_ = std::max(t_, it->first);
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
    }
    t_ = std::max(t_, to);
    if (at() > 4000) throw std::runtime_error("the keeper never ended");
  }

  std::string id_;
  Clock::time_point start_ = Clock::time_point{} + 1000h, t_ = start_;
  std::multimap<Clock::time_point, std::function<void()>> events_;
};

// A tree whose files are a map, whose commits are noted with their moment.
class FakeTree : public TreeKind {
 public:
  FakeTree(Script& s, std::string id) : s_(s), id_(std::move(id)) {}
  bool commit(const std::string& who, const std::string& subject) override {
    commits.push_back(s_.at());
    authors.push_back(who);
    if (tryLockPlace(id_, true)) gateFreeInCommit = true;
    return true;
  }
  std::optional<Stamps> stamps() override {
    if (lookTakes > 0)
      s_.sleepUntil(s_.now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lookTakes)));
    looks.push_back(s_.at());
    return files;
  }
  bool foreign() const override { return isForeign; }

  void touch(const std::string& path) {
    Stamp& st = files[path];
    st.mtime += 1000;
    st.size += 1;
  }
  std::vector<double> commitsIn(double from, double to) const {
    std::vector<double> out;
    for (double c : commits)
      if (c > from && c <= to) out.push_back(c);
    return out;
  }

  Stamps files;
  std::vector<double> commits, looks;
  std::vector<std::string> authors;
  bool gateFreeInCommit = false;
  bool isForeign = false;
  double lookTakes = 0;

 private:
  Script& s_;
  std::string id_;
};

// The key's events after the seq.
// A keeper over a fake tree for a real place's id, run on the test's thread in virtual time. At 0 the keeper
// starts (its first, empty commit comes 2 s later); the script's writes begin at 10. At `end` the place leaves
// the id index, which ends the keeper.
class KeepRules : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    setStirPayload(nullptr);  // these tell the keeper's own payload
    fresh();
  }
  // A new place with a keeper of its own, for each case of a table.
  void fresh() {
    id = place("ann", "notes" + std::to_string(places++));
    script = std::make_unique<Script>(id);
    // Making the place told its people list; only what follows is the keeper's.
    seen = logSince(id, 0).cur;
    keeper = enlist(id, [&](Keeper&) {
      auto t = std::make_unique<FakeTree>(*script, id);
      tree = t.get();
      t->files["a.md"] = Stamp{1, 1};
      return t;
    });
  }
  void write(const std::string& path) {
    tree->touch(path);
    attend(id);
  }
  // Runs until the keeper ends; the moment it ended.
  double run(double end) {
    script->on(end, [this] { idDel(id); });
    keep(keeper, *script);
    EXPECT_FALSE(script->gateHeldBetweenPasses) << "the gate was held between passes";
    if (!tree->commits.empty()) {
      EXPECT_FALSE(tree->gateFreeInCommit) << "a commit ran without the gate";
    }
    return script->at();
  }

  int places = 0;
  int64_t seen = 0;
  std::string id;
  std::unique_ptr<Script> script;
  std::shared_ptr<Keeper> keeper;
  FakeTree* tree = nullptr;
};

TEST_F(KeepRules, CommitsComeAfterTwoQuietSecondsOrOnceAChangeHasWaitedFifteen) {
  struct Case {
    const char* name;
    double writeEvery, writeUntil;  // writes of a.md from 10 on; every 0 is one write at 10.3
    double lookTakes;
    std::vector<std::pair<double, double>> commitsWithin;  // each commit after 10 falls in its window
  };
  std::vector<Case> cases = {
      {"a single write commits 2 s later", 0, 0, 0, {{12.3, 13.3}}},
      // Writes for 10 s: one commit, once writing has stopped, and within 15 s of the first write.
      {"writes every 0.5 s for 10 s", 0.5, 20, 0, {{22, 25}}},
      // Writes for 20 s: the first change is committed once it has waited 15 s, the rest after the writes end.
      {"writes every 0.5 s for 20 s", 0.5, 30, 0, {{25, 26}, {32, 33.5}}},
      // Some looks see no change, none sees 2 quiet seconds: the change waits its 15 s.
      {"writes every 1.5 s for 30 s", 1.5, 40, 0, {{25, 26.5}, {41, 44}}},
      // Every look sees a change (writes land while it looks): still the change waits no longer than 15 s.
      {"writes every 0.1 s for 20 s, every look seeing some", 0.1, 30, 0.2, {{25, 26.5}, {32, 34}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    script->on(9, [this, &c] { tree->lookTakes = c.lookTakes; });
    if (c.writeEvery == 0) script->on(10.3, [this] { write("a.md"); });
    else script->every(10, c.writeUntil, c.writeEvery, [this] { write("a.md"); });
    run(60);
    ASSERT_EQ(tree->commits.size(), c.commitsWithin.size() + 1)
        << ::testing::PrintToString(tree->commits) << " looks " << ::testing::PrintToString(tree->looks);
    EXPECT_NEAR(tree->commits[0], 2, 0.01) << "the start commits what an earlier run left";
    for (size_t i = 0; i < c.commitsWithin.size(); i++) {
      EXPECT_GE(tree->commits[i + 1], c.commitsWithin[i].first) << i;
      EXPECT_LE(tree->commits[i + 1], c.commitsWithin[i].second) << i;
    }
  }
}

// A write the file watch shows first is seen by the look it wakes; the program's poke for the same write comes in
// behind (during that look, so a second later, or late of its own). The quiet time counts from the look that saw
// the change all the same.
TEST_F(KeepRules, TheQuietTimeCountsFromTheLookThatSawTheChange) {
  struct Case {
    const char* name;
    double lookTakes;
    double pokeAt;  // the poke after a write at 10.3 that the watch showed; 0: a poke alone at 10.3, no write seen
    std::pair<double, double> commitWithin;
  };
  const std::vector<Case> cases = {
      // The look ends at 10.35 and sees the change; the poke waits for the busy rule until 11.35.
      {"the poke comes during the look", 0.05, 10.32, {12.35, 12.45}},
      {"the poke comes late", 0, 11.0, {12.3, 12.35}},
      {"a poke no look can tell apart waits from its own look", 0, 0, {12.3, 12.35}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    script->on(9, [this, &c] { tree->lookTakes = c.lookTakes; });
    if (c.pokeAt == 0) {
      script->on(10.3, [this] { attend(id); });
    } else {
      script->on(10.3, [this] {
        tree->touch("a.md");
        nudge(id);
      });
      script->on(c.pokeAt, [this] { attend(id); });
    }
    run(30);
    auto after = tree->commitsIn(10, 30);
    ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(tree->commits) << " looks "
                                << ::testing::PrintToString(tree->looks);
    EXPECT_GE(after[0], c.commitWithin.first) << ::testing::PrintToString(tree->looks);
    EXPECT_LE(after[0], c.commitWithin.second) << ::testing::PrintToString(tree->looks);
  }
}

TEST_F(KeepRules, ABusyPlaceCommitsOnTheNextFreeTurn) {
  script->on(10.3, [this] { write("a.md"); });
  PlaceLock held;
  script->on(11, [&] {
    held = lockPlace(id, false);
    script->testHolds = true;
  });
  script->on(20.5, [&] {
    held = PlaceLock();
    script->testHolds = false;
  });
  run(40);
  auto after = tree->commitsIn(10, 40);
  ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(tree->commits);
  EXPECT_GE(after[0], 20.5);
  EXPECT_LE(after[0], 21.5);
}

TEST_F(KeepRules, TheLastWriterIsTheAuthor) {
  script->on(10.3, [this] {
    tree->touch("a.md");
    attend(id, [](Keeper& k) {
      k.who = "bob";
      k.subject = "a post to sheet.csv";
    });
  });
  run(20);
  ASSERT_EQ(tree->authors.size(), 2u);
  EXPECT_EQ(tree->authors[0], "");
  EXPECT_EQ(tree->authors[1], "bob");
  std::lock_guard<std::mutex> lock(keeper->mu);
  EXPECT_EQ(keeper->who, "") << "a commit takes the author";
  EXPECT_EQ(keeper->subject, "");
}

TEST_F(KeepRules, ViewersAreToldWhatChanged) {
  struct Case {
    int files;
    bool reset;
  };
  for (const auto& c : std::vector<Case>{{1, false}, {256, false}, {257, true}}) {
    SCOPED_TRACE(c.files);
    fresh();
    script->on(10.3, [this, &c] {
      for (int i = 0; i < c.files; i++) tree->touch("f" + std::to_string(i) + ".md");
      attend(id);
    });
    run(20);
    int trees = 0, resets = 0;
    for (const auto& e : eventsOf(id, seen)) {
      if (e["type"] == "reset") {
        resets++;
        EXPECT_EQ(e.size(), 2u) << "a reset has no fields: " << e.dump();
      }
      if (e["type"] != "tree") continue;
      trees++;
      EXPECT_EQ(e["paths"].size(), size_t(c.files));
      EXPECT_EQ(e["dirs"], nlohmann::json::object());
    }
    EXPECT_EQ(trees, c.reset ? 0 : 1);
    EXPECT_EQ(resets, c.reset ? 1 : 0);
  }
}

TEST_F(KeepRules, AChangeOnlyInGitIsToldButNotCommitted) {
  script->on(10.3, [this] {
    tree->touch(".git/refs/heads/main");
    nudge(id);
  });
  run(30);
  EXPECT_TRUE(tree->commitsIn(10, 30).empty());
  int gits = 0, trees = 0;
  for (const auto& e : eventsOf(id, seen)) {
    gits += e["type"] == "git";
    trees += e["type"] == "tree";
  }
  EXPECT_EQ(gits, 1);
  EXPECT_EQ(trees, 0);
}

TEST_F(KeepRules, UnderAStreamOfPokesLooksStayASecondApart) {
  tree->lookTakes = 0.2;
  script->every(10, 15, 0.1, [this] { write("a.md"); });
  run(30);
  std::vector<double> during;
  for (double l : tree->looks)
    if (l > 10 && l < 15) during.push_back(l);
  ASSERT_GE(during.size(), 3u);
  // The first look after a quiet spell answers at once; from then on pokes wait for the busy rule.
  for (size_t i = 2; i < during.size(); i++) EXPECT_GE(during[i] - during[i - 1], 1.0 - 1e-6) << i;
  EXPECT_LE(during.size(), 7u);
}

TEST_F(KeepRules, AnIdleUnwatchedTreeIsLookedAtOnEveryFifthTick) {
  run(40);
  std::vector<double> idle;
  for (double l : tree->looks)
    if (l > 10 && l <= 35) idle.push_back(l);
  ASSERT_GE(idle.size(), 4u);
  for (size_t i = 1; i < idle.size(); i++) EXPECT_NEAR(idle[i] - idle[i - 1], 5, 1e-6);
}

TEST_F(KeepRules, AWatchedIdleTreeIsLookedAtOnlyWhenWoken) {
  keeper->watched = true;
  script->on(20.3, [this] { nudge(id); });
  script->on(30.3, [this] { keeper->watched = false; });
  run(31);
  std::vector<double> idle;
  for (double l : tree->looks)
    if (l > 3 && l <= 30.3) idle.push_back(l);
  ASSERT_EQ(idle.size(), 1u) << ::testing::PrintToString(tree->looks);
  EXPECT_NEAR(idle[0], 20.3, 1e-6);
}

TEST_F(KeepRules, AForeignTreeNobodyWatchesIsForgottenWhenIdle) {
  tree->isForeign = true;
  script->on(10.3, [this] { write("a.md"); });
  double ended = run(120);
  // The commit at 12.3 is its last change; 15 s later, at a look, it is dropped, and it ends at the next look.
  EXPECT_GE(ended, 27.3);
  EXPECT_LE(ended, 39);
  EXPECT_FALSE(current(keeper));
}

TEST_F(KeepRules, AForeignTreeWithAViewerStays) {
  tree->isForeign = true;
  Joined viewer = join(id, "ann", "");
  script->on(10.3, [this] { write("a.md"); });
  double ended = run(60);
  viewer.leave();
  EXPECT_GE(ended, 60);
}

TEST_F(KeepRules, AKeeperWhosePlaceIsGoneEnds) {
  double ended = run(10);
  EXPECT_GE(ended, 10);
  EXPECT_LE(ended, 15);
  EXPECT_FALSE(current(keeper));
  EXPECT_EQ(attend(id), nullptr);
}

TEST(Stamps, DiffListsChangedAddedAndGonePathsAndFlagsGit) {
  Stamps before = {{"a.md", {1, 1}}, {"b.md", {2, 2}}, {"gone.md", {3, 3}}, {".git/HEAD", {4, 4}}};
  struct Case {
    const char* name;
    Stamps now;
    std::set<std::string> paths;
    bool git;
  };
  std::vector<Case> cases = {
      {"the same", before, {}, false},
      {"a changed size",
       {{"a.md", {1, 2}}, {"b.md", {2, 2}}, {"gone.md", {3, 3}}, {".git/HEAD", {4, 4}}},
       {"a.md"},
       false},
      {"a changed time",
       {{"a.md", {9, 1}}, {"b.md", {2, 2}}, {"gone.md", {3, 3}}, {".git/HEAD", {4, 4}}},
       {"a.md"},
       false},
      {"one gone, one new",
       {{"a.md", {1, 1}}, {"b.md", {2, 2}}, {"new.md", {7, 7}}, {".git/HEAD", {4, 4}}},
       {"gone.md", "new.md"},
       false},
      {"only git", {{"a.md", {1, 1}}, {"b.md", {2, 2}}, {"gone.md", {3, 3}}, {".git/HEAD", {5, 4}}}, {}, true},
      {"git gone and a ref new",
       {{"a.md", {1, 1}}, {"b.md", {2, 2}}, {"gone.md", {3, 3}}, {".git/refs/heads/main", {1, 1}}},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = stampDiff(before, c.now);
    EXPECT_EQ(std::set<std::string>(d.paths.begin(), d.paths.end()), c.paths);
    EXPECT_EQ(d.paths.size(), c.paths.size());
    EXPECT_EQ(d.git, c.git);
  }
}

TEST(Stamps, TextIsHexMtimeAndSize) {
  EXPECT_EQ((Stamp{0x17c3f1a2b4d5e6f7, 0x1f}).text(), "17c3f1a2b4d5e6f7-1f");
  EXPECT_EQ((Stamp{0, 0}).text(), "0-0");
}

class TreeStamps : public ::testing::Test {
 protected:
  std::string git(const std::vector<std::string>& args) { return testing::git(folder, args); }
  testing::TempDir dir;
  std::string folder = dir.path() + "/tree";
};

TEST_F(TreeStamps, EveryKeptFileAndGitsRefsAreStamped) {
  gitAt("", {"init", "-q", "-b", "main", folder});
  git({"config", "user.email", "t@t.io"});
  git({"config", "user.name", "t"});
  spit(folder + "/a.md", "a\n");
  spit(folder + "/dir/b.md", "bb\n");
  spit(folder + "/.gitignore", "*.tmp\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  spit(folder + "/untracked.md", "u\n");
  spit(folder + "/ignored.tmp", "i\n");
  spit(folder + "/.zull-put-0123abcd", "half\n");
  git({"branch", "side"});

  auto stamps = treeStamps(folder);
  ASSERT_TRUE(stamps.has_value());
  std::set<std::string> keys;
  for (const auto& [k, _] : *stamps) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{".gitignore", "a.md", "dir/b.md", "untracked.md", ".git/HEAD",
                                         ".git/refs/heads/main", ".git/refs/heads/side"}));
  struct stat st {};
  ASSERT_EQ(stat((folder + "/dir/b.md").c_str(), &st), 0);
  EXPECT_EQ(stamps->at("dir/b.md"), stampOf(st));
  EXPECT_EQ(stamps->at("dir/b.md").size, 3);

  auto files = keptFiles(folder);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(std::set<std::string>(files->begin(), files->end()),
            (std::set<std::string>{".gitignore", "a.md", "dir/b.md", "untracked.md", ".zull-put-0123abcd"}));

  // A commit moves a ref and changes no file: only git is told.
  git({"commit", "-q", "--allow-empty", "-m", "empty"});
  auto later = treeStamps(folder);
  ASSERT_TRUE(later.has_value());
  auto d = stampDiff(*stamps, *later);
  EXPECT_TRUE(d.git);
  EXPECT_TRUE(d.paths.empty()) << ::testing::PrintToString(d.paths);
}

TEST_F(TreeStamps, AFolderGitCannotListHasNone) {
  fs::create_directories(folder);
  EXPECT_FALSE(treeStamps(folder).has_value());
  EXPECT_FALSE(keptFiles(folder).has_value());
  EXPECT_FALSE(treeStamps("").has_value());
}

}  // namespace
}  // namespace torvane
