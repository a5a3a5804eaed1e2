/*
 * Checks how handleRoot() serves the app: files by path, and the HTML shell for other addresses.
 * The fixture writes a small app into a folder, points TORVANE_SRC at it and calls makeAppFiles();
 * the tests then call the handler directly with a made-up request and read the answer from a
 * Recorder, with no network between. They cover caching headers, tags and ranges, redirects of
 * links from place pages, the card written into the shell, and the wait for the home tab. Several
 * tests edit the folder after set-up and expect the next answer to follow.
 */
#include "front/app_serving.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/app_files.h"
#include "base/text/hashes.h"
#include "fakes/scoped_env.h"
#include "front/root.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::spit;

// The title, "</head>" and "</body>" are the spots where the tests expect the card to be written,
// so they have to stay in this text.
const std::string kShell = "<!doctype html><html><head><title>zull</title></head><body><p>app</p></body></html>";

// The app's files from a folder of the test's own, cards on (the repositories root is set).
class ServeFrontTest : public testing::PlaceFixture {
 protected:
  // The variables for the domain and front place are set before the base set-up, and TORVANE_SRC
  // only once the files are there; makeAppFiles() comes last so that it runs with all of that in
  // place.
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    env.set("TORVANE_FRONT_PLACE", "nobody/nothing");
    PlaceFixture::SetUp();
    app = dir.path() + "/app";
    spit(app + "/index.html", kShell);
    spit(app + "/core/boot.js", "export const boot = 1;\n");
    spit(app + "/views/seal.js", "seal();\n");
    spit(app + "/vendor/pdfjs/pdf.mjs", "pdf();\n");
    spit(app + "/vendor/brand/x.css", "b{}\n");
    spit(app + "/robots.txt", "User-agent: *\n");
    env.set("TORVANE_SRC", app);
    makeAppFiles();
  }
  void TearDown() override {
    // The variable goes first and makeAppFiles() runs again after it, so the app's files are made
    // anew without this test's folder.
    env.unset("TORVANE_SRC");
    makeAppFiles();
    PlaceFixture::TearDown();
  }
  // Sends one request with at most one extra header; an empty header name sends none. Each call
  // gets a fresh Recorder, so answers don't mix.
  Recorder get(const std::string& method, const std::string& target, const std::string& header = "",
               const std::string& value = "") {
    Recorder w;
    auto r = makeRequest(method, target);
    if (!header.empty()) r.header.set(header, value);
    handleRoot(w, r);
    return w;
  }
  std::string app;
  testing::ScopedEnv env;
};

TEST_F(ServeFrontTest, FilesByPathAndTheShellForEverythingElse) {
  // The head expected at "/", where the page has no card of its own: a manifest for the escaped
  // address "/" and the stock icon.
  const std::string defaultHead =
      "<link rel=\"manifest\" href=\"/manifest.webmanifest?at=%2F\">"
      "<link rel=\"apple-touch-icon\" href=\"/images/icon.png\"></head>";
  const std::string shell =
      "<!doctype html><html><head><title>zull</title>" + defaultHead + "<body><p>app</p></body></html>";
  struct Case {
    std::string method, target;
    int code;
    std::string body, cache, csp;
  };
  // An empty body here doesn't mean an empty answer: for GET and POST it stands for a shell whose
  // exact text differs by address and is checked in pieces below. Only for HEAD must the body
  // really be empty.
  const std::vector<Case> cases = {
      {"GET", "/", 200, shell, "no-cache", ""},
      {"GET", "/core/boot.js", 200, "export const boot = 1;\n", "no-cache", ""},
      {"GET", "/robots.txt", 200, "User-agent: *\n", "no-cache", ""},
      {"GET", "/views", 200, "", "no-cache", ""},   // a folder: the shell, with its own card
      {"GET", "/views/", 200, "", "no-cache", ""},  // no listing either
      {"GET", "/core/nothing.js", 200, "", "no-cache", ""},
      {"GET", "/core//boot.js", 200, "", "no-cache", ""},  // a name the tree refuses
      {"GET", "/vendor/pdfjs/pdf.mjs", 200, "pdf();\n", "public, max-age=31536000, immutable", ""},
      {"GET", "/vendor/brand/x.css", 200, "b{}\n", "no-cache", ""},
      {"GET", "/views/seal.js", 200, "seal();\n", "no-cache", "default-src 'none'; script-src blob:"},
      {"HEAD", "/core/boot.js", 200, "", "no-cache", ""},
      {"GET", "/open", 200, "", "no-cache", ""},
      {"POST", "/open/", 200, "", "no-cache", ""},
  };
  for (const auto& c : cases) {
    Recorder w = get(c.method, c.target);
    std::string at = c.method + " " + c.target;
    EXPECT_EQ(w.code, c.code) << at;
    EXPECT_EQ(w.headers.get("Cache-Control"), c.cache) << at;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), c.csp) << at;
    // True only for rows that spell out a file's content. The row for "/" spells out the shell,
    // which has no file tag, so it is excluded.
    bool file = !c.body.empty() && c.body != shell && c.code == 200;
    if (file || (c.method == "HEAD")) {
      // The target doubles as the path below the app folder, so the expected tag and length come
      // from the bytes on disk. HEAD goes through the same checks: it must report the file's
      // length although it sends no body.
      std::string bytes = testing::slurp(app + c.target);
      EXPECT_EQ(w.headers.get("ETag"), "\"" + shortHash(bytes, 12) + "\"") << at;
      // 24 characters of hash and the two quotes.
      EXPECT_EQ(w.headers.get("ETag").size(), 26u) << at;
      EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(bytes.size())) << at;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << at;
    } else if (c.code == 200 && c.method != "HEAD") {
      // The shell, written for the address asked.
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << at;
      EXPECT_EQ(w.headers.get("ETag"), "") << at;
      EXPECT_NE(w.body.find("<title>zull</title>"), std::string::npos) << at;
      EXPECT_NE(w.body.find("<p>app</p>"), std::string::npos) << at;
    } else {
      EXPECT_EQ(w.body, "") << at;
    }
  }
  // The address in the manifest link is escaped and loses its closing slash: "/views/" becomes
  // "%2Fviews".
  EXPECT_NE(get("GET", "/views/").body.find("?at=%2Fviews\""), std::string::npos);
  EXPECT_EQ(get("GET", "/core/boot.js").headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(ServeFrontTest, TagsRangesAndRevalidation) {
  std::string bytes = testing::slurp(app + "/core/boot.js");
  std::string tag = "\"" + shortHash(bytes, 12) + "\"";
  // A client that already holds this version gets 304 with the tag and no content.
  Recorder same = get("GET", "/core/boot.js", "If-None-Match", tag);
  EXPECT_EQ(same.code, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.headers.get("ETag"), tag);
  EXPECT_EQ(get("GET", "/core/boot.js", "If-None-Match", "\"0000\"").code, 200);
  // Both ends of a range count: bytes 7 to 11 are the five letters after "export ", out of 23 in
  // the file.
  Recorder part = get("GET", "/core/boot.js", "Range", "bytes=7-11");
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "const");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 7-11/" + std::to_string(bytes.size()));
  // An edit shows at once, under a new tag.
  spit(app + "/core/boot.js", "export const boot = 2;\n");
  // The old tag is sent after the edit and must no longer match. Both versions are 23 bytes long,
  // so a tag made from the size alone would fail here.
  Recorder edited = get("GET", "/core/boot.js", "If-None-Match", tag);
  EXPECT_EQ(edited.code, 200);
  EXPECT_EQ(edited.body, "export const boot = 2;\n");
}

// A page inside a place may link to "/logo.png" and mean its own folder. The Referer tells which
// place the request came from, and the answer is a redirect to the same path below that place.
TEST_F(ServeFrontTest, PlacePagesLinksGoBackIntoTheirPlace) {
  const std::string page = "http://torvane.test/k.x/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/index.html";
  struct Case {
    std::string method, target, referer;
    std::string location;  // empty: no redirect
  };
  // The first two parts of the referring path, or three after "/~", name the place: from
  // "/~/@ann/site/" the prefix is "/~/@ann". The third row shows that the redirect wins even when
  // the app has a file of that path. The rows without a location each break one condition: the
  // method, the host, the port, or a Referer that is usable and lies in a place.
  const std::vector<Case> cases = {
      {"GET", "/logo.png", page, "/k.x/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/logo.png"},
      {"GET", "/a%20b/c.png?v=1&w=2", page, "/k.x/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/a%20b/c.png?v=1&w=2"},
      {"GET", "/core/boot.js", "http://torvane.test/~/@ann/site/", "/~/@ann/core/boot.js"},
      {"HEAD", "/logo.png", page, ""},
      {"POST", "/logo.png", page, ""},
      {"GET", "/logo.png", "http://elsewhere.test/k.x/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/index.html", ""},
      {"GET", "/logo.png", "http://torvane.test:8080/k.x/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/", ""},
      {"GET", "/logo.png", "http://torvane.test/ann/site", ""},  // an app page, no place path
      {"GET", "/logo.png", "", ""},
      {"GET", "/logo.png", "::not a url", ""},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = makeRequest(c.method, c.target);
    // rawPath gets the target without its query and stays escaped, while path holds the decoded
    // form. The expected Location keeps "%20" and the query, so a redirect built from path would
    // fail.
    if (auto q = c.target.find('?'); q != std::string::npos) r.rawPath = c.target.substr(0, q);
    if (c.target.find('%') != std::string::npos) r.path = "/a b/c.png";
    if (!c.referer.empty()) r.header.set("Referer", c.referer);
    handleRoot(w, r);
    std::string at = c.method + " " + c.target + " from " + c.referer;
    if (c.location.empty()) {
      // Only the redirect is ruled out; what is served in its place is left open, as it differs
      // from row to row.
      EXPECT_NE(w.code, 307) << at;
      EXPECT_EQ(w.headers.get("Location"), "") << at;
    } else {
      EXPECT_EQ(w.code, 307) << at;
      EXPECT_EQ(w.headers.get("Location"), c.location) << at;
    }
  }
}

TEST_F(ServeFrontTest, NoShellInTheTreeIsNotFound) {
  // Removed after set-up, so the 404 shows that the shell is looked up when asked for. Other files
  // must still be served without it.
  std::filesystem::remove(app + "/index.html");
  Recorder w = get("GET", "/anything");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(get("GET", "/core/boot.js").code, 200);
}

TEST_F(ServeFrontTest, TheCardIsWrittenIntoTheShellEscaped) {
  // The name holds each character that HTML needs escaped, and a line end that must not reach the
  // title.
  spit(nameFile("ann"), "<script>alert('x')</script> & \"co\"\n");
  Recorder w = get("GET", "/ann/");
  std::string t = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;co&#34;";
  EXPECT_EQ(w.code, 200);
  EXPECT_NE(w.body.find("<title>" + t + "</title>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<noscript><main><h1>" + t + "</h1></main></noscript></body>"), std::string::npos);
  // The shell has no script of its own, so a raw tag found here could only have come from the
  // name.
  EXPECT_EQ(w.body.find("<script>"), std::string::npos);
  EXPECT_NE(w.body.find("<meta property=\"og:title\" content=\"" + t + "\">"), std::string::npos);
  EXPECT_NE(w.body.find("<meta name=\"twitter:card\" content=\"summary\">"
                        "<link rel=\"manifest\" href=\"/manifest.webmanifest?at=%2Fann\">"
                        "<link rel=\"apple-touch-icon\" href=\"/api/users/ann/avatar\"></head>"),
            std::string::npos)
      << w.body;
  // Only the first of each is written over.
  spit(app + "/index.html", "<title>zull</title><title>zull</title></head></head></body></body>");
  Recorder twice = get("GET", "/ann");
  // "</title>" is 8 characters long, so the untouched second title must begin right where the
  // rewritten first one ends.
  EXPECT_EQ(twice.body.find("<title>zull</title>"), twice.body.find("</title>") + 8);
  // The noscript part goes in before the first "</body>", and the links before the first
  // "</head>", so in both cases the two closing tags stay side by side.
  EXPECT_NE(twice.body.find("</noscript></body></body>"), std::string::npos);
  EXPECT_NE(twice.body.find("</head></head>"), std::string::npos);
}

TEST_F(ServeFrontTest, TheShellWaitsForTheHomeTabOnce) {
  Signal ready;
  // From now on a request for the shell is held until the signal is closed.
  setHomeReady(ready);
  // A file of the app never waits.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(get("GET", "/core/boot.js").code, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  began = std::chrono::steady_clock::now();
  // The thread has its own copy of the signal, and closing that copy must release the request, so
  // copies share one state. The request below blocks this thread, which is why the closing has to
  // happen on another.
  std::thread opener([ready] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ready.close();
  });
  Recorder w = get("GET", "/");
  auto took = std::chrono::steady_clock::now() - began;
  opener.join();
  EXPECT_EQ(w.code, 200);
  // The signal closes after 300 ms; 250 leaves some room for the timer and still proves that the
  // shell waited. The upper bound shows that the closing let it go, not some long time limit.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Once it is closed the shell never waits again.
  began = std::chrono::steady_clock::now();
  // The signal stays closed, so this request, unlike the one above, must come back at once.
  EXPECT_EQ(get("GET", "/").code, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace torvane
