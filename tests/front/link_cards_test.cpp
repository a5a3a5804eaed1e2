/*
 * Checks the title, image and meta tags that linkCardFor() gives for an address, what pageSays()
 * reads out of a page, and the web manifest that handleManifest() builds from a card. The fixture
 * makes three places of ann's that differ in sharing and content, and the tests rewrite pages,
 * shares or the environment to move an address from one kind of card to another. Cards and
 * manifests are mostly compared as whole strings, so the order of tags and keys counts too.
 */
#include "front/link_cards.h"

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "front/root.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::spit;

// Puts the content in as it stands, without escaping. Expected values must therefore be written
// escaped already, such as &#34; for a double quote.
std::string meta(const std::string& word, const std::string& key, const std::string& content) {
  return "<meta " + word + "=\"" + key + "\" content=\"" + content + "\">";
}
// The five tags of an address whose page says nothing of itself, in the order the card must have
// them. Both the url and the image must be absolute here, while the card's own image field stays a
// path.
std::string standard(const std::string& title, const std::string& url, const std::string& image,
                     const std::string& kind) {
  return meta("property", "og:title", title) + meta("property", "og:type", "website") +
         meta("property", "og:url", url) + meta("property", "og:image", image) + meta("name", "twitter:card", kind);
}

// The place site is shared and has a page, pics is shared and has a picture but no page, and
// hidden has a page but is shared with nobody.
class LinkCardTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    // Only the name is set here. The place root/front doesn't exist until a test makes it, so the
    // default card starts out without meta tags.
    env.set("TORVANE_FRONT_PLACE", "root/front");
    PlaceFixture::SetUp();
    spit(nameFile("ann"), "Ann Example\n");
    site = place("ann", "site");
    share("ann", "site", "* view");
    // The spaces, the entity and the second title are there on purpose: the card must say "Ann &
    // Co", trimmed, decoded and taken from the first title.
    spit(placeDir("ann", "site") + "/index.html",
         "<html><head><title> Ann &amp; Co </title><title>second</title>"
         "<meta property=\"og:description\" content=\"a &quot;fine&quot; site\"></head></html>");
    spit(placeDir("ann", "site") + "/notes/a.md", "hello\n");
    pics = place("ann", "pics");
    share("ann", "pics", "* view");
    // These eight bytes are no whole picture, yet a.png must become the card's image and turn the
    // card into a large one.
    spit(placeDir("ann", "pics") + "/a.png", "\x89PNG\r\n\x1a\n");
    spit(placeDir("ann", "pics") + "/b.txt", "words\n");
    place("ann", "hidden");
    // This title must not turn up in any card, since the place is never shared.
    spit(placeDir("ann", "hidden") + "/index.html", "<title>secret</title>");
  }
  std::string site, pics;
  testing::ScopedEnv env;
};

// A hidden place, a missing one and a dotted name must all give the same default card, so that the
// card doesn't tell which of them exists. Where a page has meta tags of its own, they replace the
// standard set and aren't added to it: ann/site yields its description alone.
TEST_F(LinkCardTest, EachAddressGetsItsCard) {
  const std::string avatar = "/api/users/ann/avatar";
  const std::string fine = meta("property", "og:description", "a &#34;fine&#34; site");
  struct Case {
    std::string address, title, image, meta;
  };
  const std::vector<Case> cases = {
      {"ann", "Ann Example", avatar,
       standard("Ann Example", "https://torvane.test/ann", "https://torvane.test" + avatar, "summary")},
      {"bob", "bob", "/api/users/bob/avatar",
       standard("bob", "https://torvane.test/bob", "https://torvane.test/api/users/bob/avatar", "summary")},
      {"zed", "", "/images/icon.png", ""},  // no such account
      {"ann/site", "Ann & Co", avatar, fine},
      {"ann/site/index.html", "Ann & Co", avatar, fine},
      {"ann/site/notes", "ann/site/notes", avatar,
       standard("ann/site/notes", "https://torvane.test/ann/site/notes", "https://torvane.test" + avatar, "summary")},
      {"ann/site/notes/a.md", "ann/site/notes/a.md", avatar,
       standard("ann/site/notes/a.md", "https://torvane.test/ann/site/notes/a.md", "https://torvane.test" + avatar,
                "summary")},
      {"ann/pics", "ann/pics", "/-/" + pics + "/a.png",
       standard("ann/pics", "https://torvane.test/ann/pics", "https://torvane.test/-/" + pics + "/a.png",
                "summary_large_image")},
      {"ann/pics/b.txt", "ann/pics/b.txt", avatar,
       standard("ann/pics/b.txt", "https://torvane.test/ann/pics/b.txt", "https://torvane.test" + avatar, "summary")},
      {"ann/hidden", "", "/images/icon.png", ""},  // only its people may see it
      {"ann/nothing", "", "/images/icon.png", ""},
      {"ann/site/.chats", "", "/images/icon.png", ""},
      {"ann/site/.people", "", "/images/icon.png", ""},
      {"ann/.site", "", "/images/icon.png", ""},
      {".users", "", "/images/icon.png", ""},
      {"", "", "/images/icon.png", ""},
  };
  for (const auto& c : cases) {
    LinkCard card = linkCardFor(c.address);
    EXPECT_EQ(card.title, c.title) << c.address;
    EXPECT_EQ(card.image, c.image) << c.address;
    EXPECT_EQ(card.meta, c.meta) << c.address;
  }
}

// The front place lends its meta tags to addresses that have no card, but neither its title nor
// its image. It has to be open without a word first, as a card is made for a reader who has given
// none.
TEST_F(LinkCardTest, TheFrontPlaceSpeaksOnTheDefaultCard) {
  EXPECT_EQ(linkCardFor("").meta, "");  // no front place yet
  place("root", "front");
  spit(placeDir("root", "front") + "/index.html",
       "<title>The front</title><meta name=\"description\" content=\"what we do\">");
  share("root", "front", "* see open sesame");
  EXPECT_EQ(linkCardFor("").meta, "");  // seen only with the word
  share("root", "front", "* view");
  for (std::string address : {"", "zed", "ann/hidden", "ann/site/.chats"}) {
    LinkCard card = linkCardFor(address);
    EXPECT_EQ(card.title, "") << address;
    EXPECT_EQ(card.image, "/images/icon.png") << address;
    EXPECT_EQ(card.meta, meta("name", "description", "what we do")) << address;
  }
  // The variable changes in the middle of the test, and the very next card must follow it.
  env.set("TORVANE_FRONT_PLACE", "ann/site");
  EXPECT_EQ(linkCardFor("").meta, meta("property", "og:description", "a &#34;fine&#34; site"));
}

// Keys are lower-cased, an empty property gives way to the name beside it, and a tag without
// content counts as an empty one. The viewport and charset tags are dropped.
TEST_F(LinkCardTest, WhatAPageSaysOfItself) {
  PageSays says = pageSays(
      "<html><head><title>\n  First &lt;one&gt; </title><title>Second</title>"
      "<meta property=\"OG:Title\" content=\"Big\"><meta property=\"og:title\" content=\"later\">"
      "<meta name=\"Twitter:Card\" content=\"summary\"><meta name=\"viewport\" content=\"w\">"
      "<meta property=\"\" name=\"description\" content=\"it's <b>\"><meta charset=\"utf-8\">"
      "<meta property=\"og:image\"></head><body><svg><title>no</title></svg></body></html>");
  EXPECT_EQ(says.title, "First <one>");
  // The tags are written anew with their content escaped again, and a repeated key stays: both
  // og:title tags are here, in page order.
  EXPECT_EQ(says.meta, meta("property", "og:title", "Big") + meta("property", "og:title", "later") +
                           meta("name", "twitter:card", "summary") + meta("name", "description", "it&#39;s &lt;b&gt;") +
                           meta("property", "og:image", ""));
  // Unlike the tags, this map holds decoded text and one value for a key, the first. The four keys
  // are og:title, twitter:card, description and og:image.
  EXPECT_EQ(says.first.at("og:title"), "Big");
  EXPECT_EQ(says.first.at("description"), "it's <b>");
  EXPECT_EQ(says.first.count("viewport"), 0u);
  EXPECT_EQ(says.first.size(), 4u);
  EXPECT_EQ(pageSays("no markup at all").title, "");
}

// The short name is what follows the last slash of the title, so "ann/pics" gives "pics" and "A /
// B <x>" gives " B <x>" with its leading space. An address without a card gets the name torvane
// and starts at the root, even when it was asked for by name, like ann/hidden.
TEST_F(LinkCardTest, ManifestsComeFromTheCard) {
  spit(placeDir("ann", "site") + "/index.html", "<title>A / B &lt;x&gt;</title>");
  struct Case {
    std::string query, body;
  };
  const std::vector<Case> cases = {
      {"", R"({"display":"standalone","icons":[{"sizes":"any","src":"/images/icon.png"}],"name":"torvane",)"
           R"("scope":"/","short_name":"torvane","start_url":"/"})"},
      {"?at=%2F", R"({"display":"standalone","icons":[{"sizes":"any","src":"/images/icon.png"}],"name":"torvane",)"
                  R"("scope":"/","short_name":"torvane","start_url":"/"})"},
      {"?at=/ann/site/",
       R"({"display":"standalone","icons":[{"sizes":"any","src":"/api/users/ann/avatar"}],)"
       R"("name":"A / B \u003cx\u003e","scope":"/","short_name":" B \u003cx\u003e","start_url":"/ann/site"})"},
      {"?at=ann", R"({"display":"standalone","icons":[{"sizes":"any","src":"/api/users/ann/avatar"}],)"
                  R"("name":"Ann Example","scope":"/","short_name":"Ann Example","start_url":"/ann"})"},
      {"?at=ann/pics/", R"({"display":"standalone","icons":[{"sizes":"any","src":"/-/)" + pics +
                            R"(/a.png"}],)"
                            R"("name":"ann/pics","scope":"/","short_name":"pics","start_url":"/ann/pics"})"},
      {"?at=ann/hidden",
       R"({"display":"standalone","icons":[{"sizes":"any","src":"/images/icon.png"}],"name":"torvane",)"
       R"("scope":"/","short_name":"torvane","start_url":"/"})"},
  };
  for (const auto& c : cases) {
    testing::Recorder w;
    auto r = testing::makeRequest("GET", "/manifest.webmanifest" + c.query);
    handleManifest(w, r);
    EXPECT_EQ(w.code, 200) << c.query;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/manifest+json") << c.query;
    EXPECT_EQ(w.body, c.body + "\n") << c.query;
  }
  // A title of slashes alone keeps one.
  spit(placeDir("ann", "site") + "/index.html", "<title>//</title>");
  testing::Recorder w;
  auto r = testing::makeRequest("GET", "/manifest.webmanifest?at=ann/site");
  handleManifest(w, r);
  // Nothing follows the last slash of "//", so the rule above would leave the short name empty.
  // The full name keeps both slashes.
  EXPECT_NE(w.body.find(R"("name":"//","scope":"/","short_name":"/")"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace torvane
