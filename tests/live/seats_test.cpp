/*
 * Checks how an agent at work appears as a presence row. doingOf turns a tool call into a short
 * line and perhaps a path; sitFor seats the agent under the key of the place its folder lies in,
 * and the seat's doing or agentWent then changes that row. stopRun goes the other way, from a row
 * id back to the run's stop function. The lookups from folder to place are set for the whole
 * process, so the fixture installs its own and clears them afterwards.
 */
#include "live/seats.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/text/hashes.h"
#include "live/events.h"
#include "live/presence.h"
#include "support/wait.h"

namespace torvane {
namespace {

TEST(Seats, DoingOfEachToolKind) {
  struct Case {
    std::string tool, input, line, path;
  };
  const std::string folder = "/home/ann/Torvane/ann/site";
  // A path comes back just for edits and writes inside the folder, and for a relative path, which
  // is taken as it is. Outside the folder the line shows the bare file name: /etc/hosts becomes
  // "hosts". A description wins over the tool's own wording, with its first letter lowered and its
  // closing dots trimmed, and then no path is given, even for an Edit. Input that is unreadable,
  // or lacks the field its tool uses, gives two empty strings.
  const std::vector<Case> cases = {
      {"Read", R"({"file_path":"/home/ann/Torvane/ann/site/notes/a.md"})", "reading notes/a.md", ""},
      {"Read", R"({"file_path":"/etc/hosts"})", "reading hosts", ""},
      {"Edit", R"({"file_path":"/home/ann/Torvane/ann/site/index.html"})", "editing index.html", "index.html"},
      {"MultiEdit", R"({"file_path":"/home/ann/Torvane/ann/site/b/c.css"})", "editing b/c.css", "b/c.css"},
      {"Edit", R"({"file_path":"/home/ann/Torvane/ann/other/x.md"})", "editing x.md", ""},
      {"Write", R"({"file_path":"/home/ann/Torvane/ann/site/new.md"})", "writing new.md", "new.md"},
      {"Write", R"({"file_path":"draft.md"})", "writing draft.md", "draft.md"},
      {"Grep", R"({"pattern":"todo"})", "searching for todo", ""},
      {"Glob", R"({"pattern":"**/*.md"})", "looking for **/*.md", ""},
      {"WebFetch", R"({"url":"https://example.org/a"})", "reading https://example.org/a", ""},
      {"WebSearch", R"({"query":"paper sizes"})", "searching paper sizes", ""},
      {"Bash", R"({"command":"ls","description":"Lists the files..."})", "lists the files", ""},
      {"Edit", R"({"file_path":"/home/ann/Torvane/ann/site/a.md","description":"Fix the title."})", "fix the title",
       ""},
      {"Bash", R"({"command":"ls","description":" ... "})", "", ""},
      {"Read", R"({"pattern":"x"})", "", ""},
      {"Grep", R"({"file_path":"/home/ann/Torvane/ann/site/a.md"})", "", ""},
      {"Bash", "not json", "", ""},
      {"Edit", R"({"file_path":7})", "", ""},
  };
  for (const auto& c : cases) {
    auto [line, path] = doingOf(folder, c.tool, c.input);
    EXPECT_EQ(line, c.line) << c.tool << " " << c.input;
    EXPECT_EQ(path, c.path) << c.tool << " " << c.input;
  }
}

// Answers the seat's questions about places from fixed strings, so no folder has to exist on disk.
class SeatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeatPlaces p;
    // A folder below "/desk/ann/site" sits in that place; every other folder is its own.
    p.home = [](const std::string& folder) {
      const std::string place = "/desk/ann/site";
      if (folder == place) return SeatHome{place, "place-site", ""};
      // The slash in the prefix keeps a sibling such as "/desk/ann/site2" out. For
      // "/desk/ann/site/book" the place is 14 characters long, so substr(15) leaves "book".
      if (folder.rfind(place + "/", 0) == 0) return SeatHome{place, "place-site", folder.substr(place.size() + 1)};
      return SeatHome{folder, "id-of-" + folder, ""};
    };
    p.rootOf = [](const std::string& id) { return id == "place-site" ? std::string("/desk/ann/site") : ""; };
    // Whoever is named here becomes the "who" of the agent's row.
    p.listener = [](const std::string&, const std::string&) { return std::string("ann"); };
    setSeatPlaces(p);
  }
  void TearDown() override { setSeatPlaces({}); }
};

TEST_F(SeatsTest, TheSeatIsARowThatMovesWithWhatTheAgentDoes) {
  Joined viewer = join("place-site", "ann", "viewer-tab");
  Seat seat = sitFor("/desk/ann/site/book", "claude", "chat-1", [] {});
  // Reads the rows afresh at each call, since a row is a copy and does not follow the seat. With
  // no agent seated it gives an empty row, so a check fails rather than reading past the end.
  auto agentRow = [] {
    for (const auto& r : here("place-site"))
      if (r.here.agent == "claude") return r;
    return HereRow{};
  };
  HereRow row = agentRow();
  EXPECT_EQ(row.here.chat, "chat-1");
  EXPECT_EQ(row.here.at, "book");  // the sub-folder the agent works in
  EXPECT_EQ(row.who, "ann");
  EXPECT_EQ(here("place-site").size(), 2u);

  // The path is relative to the folder the agent sits in, so "ch1.md" is shown as "book/ch1.md".
  seat.doing("editing ch1.md", "ch1.md");
  EXPECT_EQ(agentRow().here.doing, "editing ch1.md");
  EXPECT_EQ(agentRow().here.at, "book/ch1.md");
  seat.doing("reading notes.md", "");
  EXPECT_EQ(agentRow().here.doing, "reading notes.md");
  EXPECT_EQ(agentRow().here.at, "book/ch1.md");  // a read does not move it

  // Its own command line's reads move it too, inside the place.
  agentWent("place-site", "claude", "cover.md");
  // Here the path counts from the root of the place, so "book" is not put in front. What the agent
  // is doing stays as it was.
  EXPECT_EQ(agentRow().here.at, "cover.md");
  EXPECT_EQ(agentRow().here.doing, "reading notes.md");

  seat.leave();
  auto rows = here("place-site");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, shortHash("viewer-tab", 6));
  viewer.leave();
}

TEST_F(SeatsTest, ASeatStaysListedThroughABurstOfEvents) {
  Seat seat = sitFor("/desk/ann/site", "claude", "chat-burst", [] {});
  ASSERT_EQ(here("place-site").size(), 1u);
  std::string row = here("place-site")[0].id;
  seat.doing("editing a.md", "a.md");
  // Far more events at once than a stream holds: the seat may be cut off, but sits down again as it was.
  for (int i = 0; i < 1000; ++i) emit("place-site", "tree");
  // The seat may still be sitting down again when the last emit returns, so the row is polled for.
  // It must come back under the same id and with its last line and path, or viewers would see
  // another agent.
  EXPECT_TRUE(testing::eventually([&] {
    auto rows = here("place-site");
    return rows.size() == 1 && rows[0].id == row && rows[0].here.doing == "editing a.md" && rows[0].here.at == "a.md";
  }));
  // The way back from row to run has to survive the new stream as well.
  EXPECT_TRUE(stopRun("place-site", row));  // still the seat it was
  seat.leave();
  EXPECT_TRUE(here("place-site").empty());
}

TEST_F(SeatsTest, StoppingTheRowCallsTheRunsStopOnce) {
  std::atomic<int> stops{0};
  Seat seat = sitFor("/desk/ann/site", "claude", "chat-2", [&] { stops++; });
  std::string row;
  for (const auto& r : here("place-site"))
    if (r.here.chat == "chat-2") row = r.id;
  ASSERT_FALSE(row.empty());
  // Both the key and the row id must match: an unknown id fails, and so does the right row under
  // another place. Neither calls the stop.
  EXPECT_FALSE(stopRun("place-site", "000000000000"));
  EXPECT_FALSE(stopRun("another-place", row));
  EXPECT_TRUE(stopRun("place-site", row));
  EXPECT_EQ(stops.load(), 1);
  seat.leave();
  // Leaving also unregisters the stop, so a late request can't reach a run that is over.
  EXPECT_FALSE(stopRun("place-site", row));  // gone with its seat
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(SeatsTest, AgentWentMovesOnlyTheOneNamedAgent) {
  Seat a = sitFor("/desk/ann/site", "claude", "chat-a", [] {});
  Seat b = sitFor("/desk/ann/site", "other", "chat-b", [] {});
  auto atOf = [](const std::string& agent) {
    for (const auto& r : here("place-site"))
      if (r.here.agent == agent) return r.here.at;
    // Differs from the empty path of an agent that hasn't moved, so the checks for "" also prove
    // that the agent is still listed.
    return std::string("(none)");
  };
  // An empty name is accepted just when it can mean one agent; with two seated, picking either
  // would be a guess.
  agentWent("place-site", "", "a.md");  // two seated, none named: nobody moves
  EXPECT_EQ(atOf("claude"), "");
  EXPECT_EQ(atOf("other"), "");
  agentWent("place-site", "nobody", "a.md");
  EXPECT_EQ(atOf("claude"), "");
  agentWent("place-site", "claude", "a.md");
  EXPECT_EQ(atOf("claude"), "a.md");
  EXPECT_EQ(atOf("other"), "");
  b.leave();
  agentWent("place-site", "", "b.md");  // one seated: no name is needed
  EXPECT_EQ(atOf("claude"), "b.md");
  a.leave();
}

TEST(SeatsOnTheService, NothingMovesWithoutTheMachine) {
  // Without the lookups agentWent has no effect, although a row for "claude" is there and its
  // record could be changed.
  setSeatPlaces({});
  Joined tab = join("cloud-place", "ann", "agent-session");
  setHere("", "cloud-place", "agent-session", R"({"agent":"claude","at":"a.md"})");
  agentWent("cloud-place", "claude", "b.md");
  ASSERT_EQ(here("cloud-place").size(), 1u);
  EXPECT_EQ(here("cloud-place")[0].here.at, "a.md");
  tab.leave();
}

}  // namespace
}  // namespace torvane
