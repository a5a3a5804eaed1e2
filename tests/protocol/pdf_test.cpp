/*
 * Checks how a path in a place becomes a PDF. framesOf picks the files, sheetOf puts them on one
 * HTML page, and printAnswer serves that page and its files to the browser under a host name made
 * for the print. treePDF joins these up: it runs the browser program under a time limit and
 * answers with its output, using servePDF and pdfName. The browser here is a recorder script
 * steered by files in its own folder: given.pdf, status and sleep are written before a print, and
 * argv, env, pid, engine and runs are read after it or while it goes on.
 */
#include "protocol/pdf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "fakes/scoped_env.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/place_fixture.h"
#include "protocol/map_store.h"
#include "support/files.h"
#include "support/recorder.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace torvane {
namespace {

using testing::slurp;
using testing::spit;

const char* kSiteID = "7c3e2a10-5b4d-4e8f-9a61-2d0c8e4b7f15";
// The fixed start of the sheet. Page and element share the size 1920 by 1080 with no margin, and
// each element ends its page, so one file fills one page.
const std::string kHead =
    "<!doctype html><style>@page{size:1920px 1080px;margin:0}html,body{margin:0}iframe,img{display:block;width:1920px;"
    "height:1080px;border:0;break-after:page;object-fit:contain}</style>";

// A final newline adds no empty line: "a\n" gives one entry, and empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Alive and not just waiting to be reaped.
bool running(pid_t pid) {
  // pidIn gives -1 while there is no pid to read.
  if (pid <= 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold a ")", so the last one counts.
  // The state letter follows after a space: in "12 (zull) S 1" it is the S. Z marks a process that
  // has ended but is not reaped yet. Empty text has no ")" and counts as not running.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The print set comes from the app's views, which the tables read.
class PrintFrames : public testing::PlaceFixture {};

TEST_F(PrintFrames, AFolderPrintsItsPagesDrawingsAndPicturesInListingOrder) {
  testing::MapStore m;
  m.file("deck", "index.html", "cover");
  // Added ahead of a.svg, so that listing order and alphabetical order differ.
  m.file("deck", "z.html", "z");
  m.file("deck", "a.svg", "<svg/>");
  m.file("deck", "b.png", "png");
  m.file("deck", "notes.txt", "not printed");
  m.file("deck", ".hidden.html", "hidden");
  // A link is left out of the print, even though its target is printed under its own name.
  m.file("deck", "link.html", "l").link = "z.html";
  m.dir("deck", "sub");
  m.file("deck/sub", "deep.html", "not printed");
  m.file("only", "index.html", "alone");
  m.file("hid", ".page.html", "hidden");
  m.dir("hid", "inner");
  m.file("", "index.html", "root cover");
  m.file("", "x.jpg", "jpg");
  struct Case {
    std::string path;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      // The cover page goes; the rest keep the listing's order, not the alphabet's.
      {"deck", {"deck/z.html", "deck/a.svg", "deck/b.png"}},
      // A lone index page is the print.
      {"only", {"only/index.html"}},
      // Hidden names and folders print nothing.
      {"hid", {}},
      {"", {"x.jpg"}},
      // What can't be listed prints itself, whatever its kind.
      {"deck/z.html", {"deck/z.html"}},
      {"notes.md", {"notes.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(framesOf(m, c.path), c.frames) << c.path;
}

// Two escapings are stacked: first for the URL path, then for the HTML attribute. "&" may stand in
// a path and so becomes "&amp;", while a quote is already "%27" by then. Pictures get an img,
// whatever the case of their extension, and other kinds get an iframe.
TEST_F(PrintFrames, TheSheetHoldsOneEscapedElementAFrame) {
  EXPECT_EQ(sheetOf({}), kHead);
  EXPECT_EQ(
      sheetOf({"deck/a b.html", "deck/R&D.svg", "x/p.png", "notes.txt", "it's <1>.html", "\xc3\xa9t\xc3\xa9.JPG"}),
      kHead +
          "<iframe src=\"/deck/a%20b.html\"></iframe>"
          "<img src=\"/deck/R&amp;D.svg\">"
          "<img src=\"/x/p.png\">"
          "<iframe src=\"/notes.txt\"></iframe>"
          "<iframe src=\"/it%27s%20%3C1%3E.html\"></iframe>"
          "<img src=\"/%C3%A9t%C3%A9.JPG\">");
}

// The name is the last path segment without its last extension, so "a/b.tar.gz" gives "b.tar". The
// root takes the store's name, or "print" if that is empty.
TEST(PrintNames, ThePDFIsNamedAfterThePathOrThePlace) {
  testing::MapStore talk;
  talk.name = "talk";
  testing::MapStore nameless;
  struct Case {
    Store& store;
    std::string path, name;
  };
  const std::vector<Case> cases = {
      {talk, "deck", "deck"}, {talk, "deck/", "deck"}, {talk, "notes.html", "notes"},   {talk, "a/b.tar.gz", "b.tar"},
      {talk, "", "talk"},     {nameless, "", "print"}, {nameless, "slides/", "slides"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfName(c.store, c.path), c.name) << c.path;

  testing::Recorder w;
  servePDF(w, talk, "deck/", "%PDF-1.4 bytes");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=deck.pdf");
  EXPECT_EQ(w.body, "%PDF-1.4 bytes");
  // A space forces quotes round the file name in the header; a plain name goes bare.
  testing::Recorder spaced;
  servePDF(spaced, talk, "my deck", "%PDF");
  EXPECT_EQ(spaced.headers.get("Content-Disposition"), "attachment; filename=\"my deck.pdf\"");
}

class PrintTest : public testing::PlaceFixture {
 protected:
  // The base class must set up first, and the place must exist before files are written into its
  // folder.
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "site", kSiteID);
    root = placeDir("ann", "site");
    spit(root + "/index.html", "<h1>Home</h1>\n");
    spit(root + "/deck/index.html", "<h1>Cover</h1>\n");
    spit(root + "/deck/a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    spit(root + "/deck/b.png", "\x89PNG\r\n");
    spit(root + "/.well-known/hi.txt", "known\n");
    // Chats, visits and .people lie outside the site's own folder, yet the store shows them under
    // dotted names. They are here so that the print server has something to hold back.
    spit(chatsDir("ann", "site") + "/c1/chat.json", "{\"secret\":1}\n");
    spit(backstageOf(root) + "/.visits/days.json", "{\"visits\":1}\n");
    spit(backstageOf(root) + "/.people", "ann own\n");
    // The browser program: the recording stand-in, in a folder of its own where it leaves what it saw.
    bin = dir.path() + "/bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/print_recorder", bin + "/zull");
    env.set("TORVANE_BROWSER", bin + "/zull");
    // A temporary folder of its own, so that whatever a print leaves behind can be listed.
    tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp);
  }
  DiskStore store() { return storeAt("ann", "site", kSiteID, "ann"); }
  // Prints the path as a request would.
  testing::Recorder print(const std::string& path, Context ctx = Context()) {
    Request r = testing::makeRequest("GET", "/k/" + std::string(kSiteID) + "/" + path + "?pdf");
    r.ctx = ctx;
    testing::Recorder w;
    // Opened anew for each print, as ann, the place's owner.
    DiskStore s = store();
    treePDF(w, r, s, path);
    return w;
  }
  std::vector<std::string> printFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().string());
    return out;
  }
  // The files may not exist yet when a test starts polling. The -1 then reads as not running, so
  // callers can poll from the start.
  pid_t pidIn(const std::string& name) {
    std::string text = slurp(bin + "/" + name);
    return text.empty() ? -1 : pid_t(std::stol(text));
  }

  testing::ScopedEnv env;
  std::string root, bin, tmp;
};

// Calls printAnswer directly, with no browser or socket. The host is compared first, without its
// port and without regard to case, and has to match whole: a name in front of it is refused. Paths
// are then answered as a reader sees the tree, so "/deck/" gives the folder's index page, and
// hidden data is 404 even though the store can read it.
TEST_F(PrintTest, ThePrintServerAnswersItsOwnHostAndOnlyWhatTheReaderReadsAtTheTree) {
  DiskStore s = store();
  // Controls: the store itself holds what the print server keeps back.
  ASSERT_TRUE(s.read(".chats/c1/chat.json").ok());
  ASSERT_TRUE(s.read(".visits/days.json").ok());
  ASSERT_TRUE(fs::exists(root + "/.git/HEAD"));
  const std::string host = "0123456789abcdef01234567.localhost";
  const std::string sheet = sheetOf({"deck/a.svg"});
  struct Case {
    std::string hostHeader, path;
    int code;
    std::string body;  // the whole body, or empty to skip
  };
  const std::vector<Case> cases = {
      {host + ":41234", "/.print", 200, sheet},
      {host, "/.print", 200, sheet},
      {"0123456789ABCDEF01234567.localhost:1", "/.print", 200, sheet},
      {"127.0.0.1:41234", "/.print", 404, "404 page not found\n"},
      {"localhost", "/deck/a.svg", 404, "404 page not found\n"},
      {"other." + host, "/deck/a.svg", 404, "404 page not found\n"},
      {host, "/deck/a.svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {host, "/deck/", 200, "<h1>Cover</h1>\n"},
      {host, "/", 200, "<h1>Home</h1>\n"},
      {host, "/.well-known/hi.txt", 200, "known\n"},
      // An unclean path is the root.
      {host, "/deck/../../x", 200, "<h1>Home</h1>\n"},
      {host, "/.git/HEAD", 404, ""},
      {host, "/deck/.git/config", 404, ""},
      {host, "/.chats/c1/chat.json", 404, "404 page not found\n"},
      {host, "/.chats/", 404, "404 page not found\n"},
      {host, "/.zull/here", 404, "404 page not found\n"},
      {host, "/.visits/days.json", 404, "404 page not found\n"},
      {host, "/.people", 404, "404 page not found\n"},
      {host, "/@log", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request r = testing::makeRequest("GET", c.path);
    // The host is set both as a field and as a header, so the two agree whichever is read.
    r.host = c.hostHeader;
    r.header.set("Host", c.hostHeader);
    testing::Recorder w;
    printAnswer(w, r, s, host, sheet);
    EXPECT_EQ(w.code, c.code) << c.hostHeader << " " << c.path;
    // The .git rows leave the body empty because just their code matters here.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.hostHeader << " " << c.path;
    }
    if (c.path == "/.print" && c.code == 200) {
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST_F(PrintTest, TheBrowserRunsWithItsExactArgumentsAndEnvironment) {
  spit(bin + "/given.pdf", "%PDF-1.7 made by the stand-in\n");
  auto w = print("deck");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "%PDF-1.7 made by the stand-in\n");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=deck.pdf");

  auto argv = linesOf(slurp(bin + "/argv"));
  // Stops the test on a wrong count, since entries 5, 8 and 11 are read by index below.
  ASSERT_EQ(argv.size(), 12u) << slurp(bin + "/argv");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(argv[5], m, std::regex("--user-data-dir=(.*)/profile"))) << argv[5];
  // Copied into a string because m is filled again by the next match.
  std::string folder = m[1];
  EXPECT_EQ(fs::path(folder).parent_path().string(), tmp);
  EXPECT_EQ(fs::path(folder).filename().string().rfind("print", 0), 0u) << folder;
  ASSERT_TRUE(std::regex_match(argv[11], m, std::regex("http://([0-9a-f]{24}\\.localhost)/\\.print"))) << argv[11];
  std::string host = m[1];
  // The URL carries no port; this rule is what leads the host name to the local port where the
  // sheet is served. That port differs from run to run, so argv[8] is matched here and then stands
  // for itself in the full list.
  ASSERT_TRUE(std::regex_match(argv[8], m, std::regex("--host-resolver-rules=MAP (\\S+) 127\\.0\\.0\\.1:(\\d+)")))
      << argv[8];
  EXPECT_EQ(m[1], host);
  // The proxy settings send requests for other hosts to port 9 on this machine and let the print's
  // own host through directly. "<-loopback>" is needed because Chromium otherwise skips the proxy
  // for local addresses. Profile and output share the print's folder, so removing that folder
  // removes both.
  const std::vector<std::string> want = {
      "--headless",
      "--no-pdf-header-footer",
      "--hide-scrollbars",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--user-data-dir=" + folder + "/profile",
      "--proxy-server=http://127.0.0.1:9",
      "--proxy-bypass-list=<-loopback>;" + host,
      argv[8],
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--print-to-pdf=" + folder + "/out.pdf",
      "http://" + host + "/.print",
  };
  EXPECT_EQ(argv, want);
  const char* ownPath = getenv("PATH");
  // Exactly these three variables: the server's own environment, TORVANE_BROWSER among it, is not
  // handed on.
  EXPECT_EQ(linesOf(slurp(bin + "/env")),
            (std::vector<std::string>{"HOME=" + folder, "TMPDIR=" + folder, std::string("PATH=") + ownPath}));
  // The print's folder, with the profile and the output in it, is gone.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(printFolders().empty());

  // Every print has a host of its own.
  ASSERT_EQ(print("deck/a.svg").code, 200);
  EXPECT_EQ(linesOf(slurp(bin + "/argv")).size(), 12u);
  EXPECT_NE(linesOf(slurp(bin + "/argv"))[11], argv[11]);
}

// The codes tell the causes apart: 404 when there is nothing to print, 502 when the browser ran
// without giving a usable PDF, 501 when there is no program to run.
TEST_F(PrintTest, RefusalsSayWhatWentWrong) {
  FILE* log = tmpfile();
  ASSERT_TRUE(log);
  setLogSink(log);
  fs::create_directories(root + "/empty/inner");
  spit(root + "/empty/.only.html", "hidden");
  auto nothing = print("empty");
  EXPECT_EQ(nothing.code, 404);
  EXPECT_EQ(nothing.body, "nothing here to print\n");
  // This has to be checked before the prints below, because they write argv.
  EXPECT_FALSE(fs::exists(bin + "/argv")) << "nothing to print runs nothing";

  // The stand-in fails after it said something.
  spit(bin + "/status", "3");
  spit(bin + "/given.pdf", "%PDF");
  auto failed = print("deck");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, "it didn't print\n");
  // It ran well but left no PDF.
  fs::remove(bin + "/status");
  fs::remove(bin + "/given.pdf");
  auto empty = print("deck");
  EXPECT_EQ(empty.code, 502);
  EXPECT_EQ(empty.body, "it didn't print\n");
  // An empty PDF is none.
  spit(bin + "/given.pdf", "");
  EXPECT_EQ(print("deck").code, 502);
  EXPECT_TRUE(printFolders().empty());

  env.set("TORVANE_BROWSER", bin + "/absent");
  auto absent = print("deck");
  EXPECT_EQ(absent.code, 501);
  EXPECT_EQ(absent.body, "no chromium here to print with\n");
  // A file that can't be run is no program.
  spit(bin + "/plain", "#!/bin/sh\n");
  env.set("TORVANE_BROWSER", bin + "/plain");
  EXPECT_EQ(print("deck").code, 501);

  // The sink is taken back before the file is closed, or later log lines would go to a closed
  // stream.
  setLogSink(nullptr);
  fflush(log);
  rewind(log);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, log)) > 0;) text.append(buf, n);
  fclose(log);
  // The log line holds the path, how the run ended and what the program wrote to both its outputs.
  // The client sees just the short message.
  EXPECT_NE(text.find("pdf: deck: exit status 3 the recorder printed and said so on its error too\n"),
            std::string::npos)
      << text;
  // "<nil>" stands for a run that ended without an error and still left no PDF.
  EXPECT_NE(text.find("pdf: deck: <nil> the recorder printed"), std::string::npos) << text;
}

TEST_F(PrintTest, ARunPastItsTimeIsStoppedWithItsEngine) {
  // In seconds, with fractions. The recorder would sleep for 30, so an answer within 10 shows that
  // the run was cut short.
  env.set("TORVANE_PRINT_TIMEOUT", "0.5");
  spit(bin + "/sleep", "30");
  spit(bin + "/given.pdf", "%PDF");
  auto start = Clock::now();
  auto w = print("deck");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "it didn't print\n");
  EXPECT_LT(Clock::now() - start, 10s);
  // The engine is a second process started by the browser, so stopping the browser alone would
  // leave it behind. It may take a moment to go, hence the polling. The browser itself must be
  // gone by the time the print returns and is checked at once.
  EXPECT_TRUE(testing::eventually([&] { return !running(pidIn("engine")); })) << "the engine is left running";
  EXPECT_FALSE(running(pidIn("pid")));
  EXPECT_TRUE(printFolders().empty());
}

TEST_F(PrintTest, ARequestThatEndsStopsItsPrint) {
  spit(bin + "/sleep", "30");
  spit(bin + "/given.pdf", "%PDF");
  // print takes a copy of this context, so cancelling here has to reach the copy inside the
  // request.
  Context ctx = Context::withCancel(Context());
  std::thread cancel([&] {
    // Waits until the engine is up, so that the cancel lands in the middle of a run and not before
    // it.
    testing::eventually([&] { return running(pidIn("engine")); });
    ctx.cancel();
  });
  auto start = Clock::now();
  auto w = print("deck", ctx);
  cancel.join();
  EXPECT_EQ(w.code, 502);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(testing::eventually([&] { return !running(pidIn("engine")); })) << "the engine is left running";
  EXPECT_TRUE(printFolders().empty());
}

// Counted from the request, the second print would need 1.2 + 1.2 = 2.4 s and miss its limit of 2
// s. Both get 200 because the clock starts with the turn.
TEST_F(PrintTest, PrintsTakeTurnsAndTheLimitCountsFromTheTurn) {
  // Each run takes 1.2 s under a limit of 2 s: the second would miss it if its wait for the turn counted.
  env.set("TORVANE_PRINT_TIMEOUT", "2");
  spit(bin + "/sleep", "1.2");
  spit(bin + "/given.pdf", "%PDF turns");
  // One recorder for each thread, read after both have been joined.
  testing::Recorder first, second;
  std::thread a([&] { first = print("deck"); });
  std::thread b([&] { second = print("deck/a.svg"); });
  a.join();
  b.join();
  EXPECT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(second.code, 200) << second.body;
  auto runs = linesOf(slurp(bin + "/runs"));
  ASSERT_EQ(runs.size(), 4u) << slurp(bin + "/runs");
  // start, end, start, end: never two runs at once.
  for (size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i].rfind(i % 2 ? "end " : "start ", 0), 0u) << runs[i];
  // The third field tells the runs apart: a start and the end after it must belong to the same
  // run.
  EXPECT_EQ(fieldsOf(runs[0])[2], fieldsOf(runs[1])[2]);
  EXPECT_EQ(fieldsOf(runs[2])[2], fieldsOf(runs[3])[2]);
}

}  // namespace
}  // namespace torvane
