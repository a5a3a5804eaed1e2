// The front door on the real program: the app shell with each address's link card, the app's own files with
// their tags and ranges, the manifest, and a card's picture for those who may read it and nobody else.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_store.h"
#include "base/text/hashes.h"
#include "e2e/served.h"
#include "support/files.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// Runs the built program over three places of ann's, two readable by everyone and one shared with
// bob, and compares its HTTP answers with known bytes. The fixture writes places, people and files
// before it starts the server, so a test does nothing but send requests. Expected bodies come from
// the fixture's own strings for place files and from the source tree for the app's files. The
// shell answers 200 even where nothing may be shown, so the tests look into the body as well as at
// the status.
class Front : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    extraEnv["TORVANE_SERVICE_DOMAIN"] = "torvane.test";
    AccountStore ann("ann", "ann");
    // The first pair spells out the element type; the bare braces after it are converted to that
    // type.
    for (const auto& [name, id] : {std::pair{"site", siteID}, {"pics", picsID}, {"hidden", hiddenID}}) {
      ASSERT_FALSE(ann.makePlace(name, id));
      made.push_back(id);
    }
    share("ann", "site", "* view");
    share("ann", "pics", "* view");
    share("ann", "hidden", "bob view");
    // The title mixes a raw apostrophe with escaped angle brackets, which shows whether the server
    // decodes it before escaping it again for the card.
    testing::spit(placeDir("ann", "site") + "/index.html",
                  "<title>Ann's &lt;site&gt;</title><meta property=\"og:description\" content=\"fine\">");
    testing::spit(placeDir("ann", "pics") + "/a.png", png);
    testing::spit(placeDir("ann", "pics") + "/notes.md", "words\n");
    testing::spit(placeDir("ann", "hidden") + "/a.png", png);
    start();
  }
  const std::string siteID = "1a2b3c4d-0000-4c3d-8e4f-0123456789ab";
  const std::string picsID = "2b3c4d5e-0000-4d4e-9f50-0123456789ab";
  const std::string hiddenID = "3c4d5e6f-0000-4e5f-8061-0123456789ab";
  // The hex escape ends at P, which is no hex digit, so the literal is exactly the eight bytes of
  // the PNG signature. What follows is no image data, so the tests that get it back whole also
  // show that the picture isn't decoded on the way.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture";
};

TEST_F(Front, EveryOtherAddressIsTheShellWithItsCard) {
  Answer root = fetch(port, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("cache-control"), "no-cache");
  EXPECT_NE(root.body.find("<title>zull</title>"), std::string::npos) << root.body;
  // The address goes into the query escaped, so / becomes %2F. Ending the expected text with
  // </head> pins both links to the end of the head.
  EXPECT_NE(root.body.find("<link rel=\"manifest\" href=\"/manifest.webmanifest?at=%2F\">"
                           "<link rel=\"apple-touch-icon\" href=\"/images/icon.png\"></head>"),
            std::string::npos)
      << root.body;

  Answer site = fetch(port, "GET", "/ann/site");
  EXPECT_EQ(site.status, 200);
  // The apostrophe comes out as &#39; and the brackets stay &lt; and &gt;. Escaping the page's
  // source without decoding it first would give &amp;lt; here.
  EXPECT_NE(site.body.find("<title>Ann&#39;s &lt;site&gt;</title>"), std::string::npos) << site.body;
  EXPECT_NE(site.body.find("<noscript><main><h1>Ann&#39;s &lt;site&gt;</h1></main></noscript></body>"),
            std::string::npos);
  EXPECT_NE(site.body.find("<meta property=\"og:description\" content=\"fine\"><link rel=\"manifest\" "
                           "href=\"/manifest.webmanifest?at=%2Fann%2Fsite\">"),
            std::string::npos)
      << site.body;

  // A private place shows nothing of itself, and neither does an address that is no file.
  for (std::string path : {"/ann/hidden", "/ann/hidden/a.png", "/open", "/no/such/thing.js"}) {
    Answer a = fetch(port, "GET", path);
    // The private place and the address that names nothing get the same status, so the answer
    // doesn't tell a caller which of them exists.
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find("<title>zull</title>"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("<meta property"), std::string::npos) << path;
    // ann/hidden holds a picture too, yet the icon stays the app's own; the manifest below shows a
    // readable place's picture used as its icon.
    EXPECT_NE(a.body.find("<link rel=\"apple-touch-icon\" href=\"/images/icon.png\">"), std::string::npos) << path;
  }
  // Opening is not the shell: it answers the place's base.
  Answer open = fetch(port, "POST", "/open", "", "ann/site");
  EXPECT_EQ(open.status, 200);
  // GET on the same path gave the shell in the loop above, so here it is the method that decides.
  EXPECT_EQ(open.body.find("<title>"), std::string::npos);

  Answer robots = fetch(port, "GET", "/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.body, testing::slurp(std::string(TORVANE_SOURCE_DIR) + "/web/src/robots.txt"));
  // The comparison above would also hold for two empty texts; this one needs a real rule in the
  // file.
  EXPECT_NE(robots.body.find("Disallow: /api/\n"), std::string::npos);

  Answer manifest = fetch(port, "GET", "/manifest.webmanifest?at=%2Fann%2Fpics");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("content-type"), "application/manifest+json");
  // The text is compared byte for byte, with sorted keys, no spaces and a final newline. The icon
  // is a.png, not notes.md, under the /-/ address that the picture test below reads.
  EXPECT_EQ(manifest.body, R"({"display":"standalone","icons":[{"sizes":"any","src":"/-/)" + picsID +
                               R"(/a.png"}],"name":"ann/pics","scope":"/","short_name":"pics","start_url":"/ann/pics"})"
                               "\n");
}

TEST_F(Front, AppFilesAreTaggedRevalidatedAndRanged) {
  std::string want = testing::slurp(std::string(TORVANE_SOURCE_DIR) + "/web/src/views/code.js");
  // The range below needs at least seven bytes, and an empty read of the source would make the
  // comparisons worthless.
  ASSERT_GT(want.size(), 10u);
  // The quotes belong to the tag: If-None-Match has to send them back as they came.
  std::string tag = "\"" + shortHash(want, 12) + "\"";
  Answer file = fetch(port, "GET", "/views/code.js");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, want);
  EXPECT_EQ(file.header("etag"), tag);
  EXPECT_EQ(file.header("cache-control"), "no-cache");
  EXPECT_EQ(file.header("accept-ranges"), "bytes");

  Answer same = fetch(port, "GET", "/views/code.js", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("etag"), tag);

  Answer part = fetch(port, "GET", "/views/code.js", "Range: bytes=2-6\r\n");
  EXPECT_EQ(part.status, 206);
  // Both ends of a range count, so 2-6 is five bytes from offset 2.
  EXPECT_EQ(part.body, want.substr(2, 5));
  EXPECT_EQ(part.header("content-range"), "bytes 2-6/" + std::to_string(want.size()));

  Answer head = fetch(port, "HEAD", "/views/code.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(head.header("etag"), tag);
}

TEST_F(Front, ACardsPictureIsForItsReadersOnly) {
  Answer pic = fetch(port, "GET", "/-/" + picsID + "/a.png");
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.body, png);
  EXPECT_EQ(pic.header("content-type"), "image/png");
  std::string tag = pic.header("etag");
  // An empty tag would leave the conditional request below with nothing to match.
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(pic.header("cache-control"), "no-cache");
  Answer again = fetch(port, "GET", "/-/" + picsID + "/a.png", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // The place's people read it as themselves; a stranger, signed in or not, gets nothing of it.
  std::string hidden = "/-/" + hiddenID + "/a.png";
  struct Case {
    std::string who;
    int code;
  };
  // Strangers get 404, not 403, the same status as for a missing picture or an unknown place
  // below. An empty name sends no Authorization header at all.
  for (const Case& c : std::vector<Case>{{"", 404}, {"carl", 404}, {"bob", 200}, {"ann", 200}}) {
    std::string auth = c.who.empty() ? "" : "Authorization: token-" + c.who + "\r\n";
    Answer a = fetch(port, "GET", hidden, auth);
    EXPECT_EQ(a.status, c.code) << c.who;
    if (c.code == 200) {
      EXPECT_EQ(a.body, png) << c.who;
    } else {
      EXPECT_EQ(a.body.find("PNG"), std::string::npos) << c.who;
    }
  }
  EXPECT_EQ(fetch(port, "GET", "/-/" + picsID + "/none.png").status, 404);
  EXPECT_EQ(fetch(port, "GET", "/-/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/a.png").status, 404);
  // Only pictures of the tree: anything else there is the app, never the file.
  for (std::string path : {"/-/" + picsID + "/notes.md", "/-/" + picsID + "/.people", "/-/" + picsID + "/"}) {
    Answer a = fetch(port, "GET", path);
    // The status is 200 because this is the shell, so the check for the words of notes.md is what
    // shows that the file stayed back.
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find("<title>zull</title>"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("words"), std::string::npos) << path;
  }
  // This path ends like a picture, and gets a 404 where .people above gets the shell.
  EXPECT_EQ(fetch(port, "GET", "/-/" + picsID + "/.chats/x.png").status, 404);
}

}  // namespace
}  // namespace torvane
