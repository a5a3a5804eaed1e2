/*
 * Checks how a form post becomes a CSV row, stored uploads and a chat message. The first tests
 * call single steps with fixed input, and with t0 where a time is needed, so that whole outputs
 * can be compared. The later ones use a place on disk: they send requests through posted, or
 * through takePost when the room left matters, then read back the answer, the sheet, the uploads
 * and the chats. Those tests start with an emptied post limiter, because posts from one address
 * count together.
 */
#include "protocol/posts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/post_limit.h"
#include "base/docs/csv_tree.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/git_files.h"
#include "places/place_fixture.h"
#include "support/recorder.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

using Values = std::map<std::string, std::vector<std::string>>;

// 2027-01-02 03:04:05.678 UTC.
const PostClock::time_point t0 = PostClock::from_time_t(1798859045) + std::chrono::milliseconds(678);

// Old rows keep their text and gain cells at the right: when c joins a and b, the row U,3 becomes
// U,3,, and has four cells like the header. The first column gets the time in whole seconds unless
// the form sends a field called when.
TEST(CsvRow, GrowsTheHeaderAtTheRightAndPadsEveryOlderRow) {
  struct Case {
    std::string name, old;
    Values fields;
    FilePaths files;
    // The fields are a map and have lost the order of sending, so new columns take theirs from
    // here; columns already in the sheet do not move.
    std::vector<std::string> order;
    std::string want;
    // The new row's number, counted from 1 below the header without blank lines: the CRLF case has
    // a header, a blank line and one row, so its new row is 2.
    size_t n;
  };
  std::vector<Case> cases = {
      {"a new sheet", "", {{"a", {"1"}}, {"b", {"2"}}}, {}, {"a", "b"}, "when,a,b\n2027-01-02 03:04:05,1,2\n", 1},
      {"names sent first come first",
       "",
       {{"a", {"1"}}, {"b", {"2"}}},
       {},
       {"b", "a"},
       "when,b,a\n2027-01-02 03:04:05,2,1\n",
       1},
      {"a new column pads the rows before",
       "when,a,b\nT,1,2\nU,3\n",
       {{"c", {"x"}}, {"a", {"9"}}},
       {},
       {"a", "c"},
       "when,a,b,c\nT,1,2,\nU,3,,\n2027-01-02 03:04:05,9,,x\n",
       3},
      {"the columns stay where they are",
       "when,a,b\nT,1,2\n",
       {{"a", {"1"}}, {"b", {"2"}}},
       {},
       {"b", "a"},
       "when,a,b\nT,1,2\n2027-01-02 03:04:05,1,2\n",
       2},
      {"a sheet without its last line feed",
       "when,a\nT,1",
       {{"a", {"2"}}},
       {},
       {"a"},
       "when,a\nT,1\n2027-01-02 03:04:05,2\n",
       2},
      {"old bytes stay as they were",
       "when,a\r\n\r\n\"T\",1\r\n",
       {{"a", {"2"}}},
       {},
       {"a"},
       "when,a\r\n\r\n\"T\",1\r\n2027-01-02 03:04:05,2\n",
       2},
      {"longer rows keep their extra cells",
       "when,a\nT,1,x,y\n",
       {{"b", {"2"}}},
       {},
       {"b"},
       "when,a,b\nT,1,x,y\n2027-01-02 03:04:05,,2\n",
       2},
      {"a sent when fills its column",
       "when,a\n",
       {{"when", {"soon"}}, {"a", {"1"}}},
       {},
       {"a", "when"},
       "when,a\nsoon,1\n",
       1},
      {"values join and quote",
       "",
       {{"a", {"x", "y, z"}}, {"b", {" lead"}}, {"c", {"\\."}}, {"d", {"say \"hi\"\nthen"}}},
       {},
       {"a", "b", "c", "d"},
       "when,a,b,c,d\n2027-01-02 03:04:05,\"x; y, z\",\" lead\",\"\\.\",\"say \"\"hi\"\"\nthen\"\n",
       1},
      {"a file field replaces a text field",
       "",
       {{"photo", {"typed"}}, {"a", {"1"}}},
       {{"photo", {"list/T/p.jpg", "list/T/p 2.jpg"}}},
       {"photo", "a"},
       "when,photo,a\n2027-01-02 03:04:05,list/T/p.jpg; list/T/p 2.jpg,1\n",
       1},
      {"formulas are guarded",
       "",
       {{"a", {"=1+2"}}, {"b", {"@x"}}, {"c", {"-5"}}, {"d", {"+1 (555) 010-9999"}}, {"e", {"+"}}},
       {},
       {"a", "b", "c", "d", "e"},
       "when,a,b,c,d,e\n2027-01-02 03:04:05,'=1+2,'@x,-5,+1 (555) 010-9999,'+\n",
       1},
      {"names are guarded as values are",
       "",
       {{"=HYPERLINK(\"x\")", {"1"}}},
       {},
       {"=HYPERLINK(\"x\")"},
       "when,\"'=HYPERLINK(\"\"x\"\")\"\n2027-01-02 03:04:05,1\n",
       1},
      {"a guarded name finds its column",
       "when,'=x\nT,1\n",
       {{"=x", {"2"}}},
       {},
       {"=x"},
       "when,'=x\nT,1\n2027-01-02 03:04:05,2\n",
       2},
      {"a quote left open is not read into",
       "when,a\n\"T,1\n",
       {{"a", {"2"}}},
       {},
       {"a"},
       "when,a\n\"T,1\n\",\n2027-01-02 03:04:05,2\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = csvRow(c.old, c.fields, c.files, c.order, t0);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->bytes, c.want);
    EXPECT_EQ(got->n, c.n);
    // The new row reads back as the last record, whatever the sheet held.
    auto read = csvRecords(got->bytes);
    // A quote left open would swallow the next row. The last case starts with one, so csvRow
    // closes it and pads that row before adding its own.
    EXPECT_FALSE(read.open);
    EXPECT_EQ(read.records.size(), std::max<size_t>(c.n + 1, 2));
  }
}

// A leading =, @, tab or carriage return gets an apostrophe, so that a spreadsheet shows the cell
// as text. A leading + or - is spared when the rest looks like a number: +1 (555) 010-9999 stays,
// while +1a and a lone + are guarded. Guarding '=x again adds nothing.
TEST(CellSafe, GuardsFormulasButNotSignedNumbers) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"=1+2", "'=1+2"},
      {"+", "'+"},
      {"-", "'-"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"-5", "-5"},
      {"+1 (555) 010-9999", "+1 (555) 010-9999"},
      {"-1,5.2", "-1,5.2"},
      {"+1a", "'+1a"},
      {"-x", "'-x"},
      {"plain", "plain"},
      {"", ""},
      {" =x", " =x"},
      {"'=x", "'=x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cellSafe(in), want) << in;
}

TEST(SentOrder, NamesEachOnceInTheOrderSentForBothBodies) {
  // The attachment part is no form field and is passed over, the header name also matches in lower
  // case, a file part counts by its field name, and the second b is a repeat. That leaves b, up,
  // a.
  std::string multipart =
      "--xx\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n"
      "--xx\r\nContent-Disposition: form-data; name=\"up\"; filename=\"p.jpg\"\r\nContent-Type: "
      "image/jpeg\r\n\r\nJPG\r\n"
      "--xx\r\nContent-Disposition: attachment; name=\"not\"\r\n\r\n2\r\n"
      "--xx\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n3\r\n"
      "--xx\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n4\r\n"
      "--xx--\r\n";
  struct Case {
    std::string type, body;
    std::vector<std::string> want;
  };
  // In the first body the empty name and the broken escape %zz drop out, + and %20 both decode to
  // a space, and f counts without an equals sign. An empty content type is read as URL-encoded.
  std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "b=1&a=2&b=3&c%20d=4&=5&+e=6&f&%zz=7", {"b", "a", "c d", " e", "f"}},
      {"", "z=1&y=2", {"z", "y"}},
      {"multipart/form-data; boundary=xx", multipart, {"b", "up", "a"}},
      {"multipart/form-data; boundary=\"xx\"", multipart, {"b", "up", "a"}},
      // A broken part ends the walk; what came before it stays.
      {"multipart/form-data; boundary=xx",
       "--xx\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n--xx\r\nContent-Disposition: form-data; "
       "name=\"a\"\r\n\r\nno end",
       {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sentOrder(c.type, c.body), c.want) << c.type << " " << c.body;
  // The map decides which keys exist, the list only their order: x is not in the map and drops
  // out, the second d is a repeat, and c, which the list does not name, goes last.
  std::map<std::string, std::string> map{{"a", ""}, {"c", ""}, {"d", ""}};
  EXPECT_EQ(sentKeys({"d", "x", "a", "d"}, map), (std::vector<std::string>{"d", "a", "c"}));
}

// Spaces at line ends and at the outer edges go, and lines after the first start with two spaces,
// even an empty one.
TEST(SaidWhole, TrimsIndentsCutsAndNamesNoOne) {
  EXPECT_EQ(saidWhole("  one  \r\ntwo\t\r\n\r\nthree \n"), "one\n  two\n  \n  three");
  // The word joiner U+2060 after the @ breaks the mention without a visible change.
  EXPECT_EQ(saidWhole("ask @bob"), "ask @\u2060bob");
  std::string long_(20005, 'x');
  EXPECT_EQ(saidWhole(long_), std::string(20000, 'x') + "\u2026");
  // The limit counts characters, not bytes: this letter takes two bytes, so the 20000 that are
  // kept fill 40000 bytes.
  std::string accents;
  for (int i = 0; i < 20001; i++) accents += "\xC3\xA9";
  EXPECT_EQ(saidWhole(accents), accents.substr(0, 40000) + "\u2026");
}

// The values then and honey steer the post and are not kept as fields, so 102 values still make
// 100 fields, and f100 is the first one too many.
TEST(FormFields, TakesAHundredFieldsAndFilesUpToTenMegabytes) {
  PostedForm form;
  for (int i = 0; i < 100; i++) form.values["f" + std::to_string(i)] = {"v"};
  form.values["then"] = {"x.html"};
  form.values["honey"] = {""};
  auto hundred = formFields(form);
  ASSERT_TRUE(hundred.ok()) << hundred.error().text();
  EXPECT_EQ(hundred->fields.size(), 100u);
  EXPECT_FALSE(hundred->fields.count("then"));
  form.values["f100"] = {"v"};
  auto more = formFields(form);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().text(), "a post holds at most 100 fields");

  PostedForm files;
  // Files come out sorted by the field name as sent, in sent order within a field. The empty name
  // sorts before a and is then called file, which puts file:anon.txt first. The wholly empty entry
  // is dropped, and a file of exactly kPostFileLimit bytes is still taken.
  files.files = {{"z", "last.txt", "", "z"},
                 {"", "", "", ""},
                 {"a", "full.bin", "", std::string(kPostFileLimit, 'x')},
                 {"", "anon.txt", "", "n"},
                 {"a", "second.txt", "", "s"}};
  auto took = formFields(files);
  ASSERT_TRUE(took.ok()) << took.error().text();
  std::vector<std::string> seen;
  for (const auto& f : took->files) seen.push_back(f.field + ":" + f.upload.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"file:anon.txt", "a:full.bin", "a:second.txt", "z:last.txt"}));
  files.files.push_back({"b", "big.bin", "", std::string(kPostFileLimit + 1, 'x')});
  auto big = formFields(files);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "big.bin is over 10MB");
}

// The folder is named after the time, with the milliseconds but without colons, and the returned
// paths are relative to base.
TEST(LandFiles, EachFileGetsAFreeSafeNameInAFreeFolder) {
  testing::TempDir dir;
  std::string base = dir.path();
  std::string ext(121, 'e');
  // The second photo loses its Windows folders, clashes with the first and becomes photo 2.jpg.
  // The stem of 126 letters is cut to 100 but the extension of 121 stays whole, : and @ turn into
  // -, and a name of dots alone gives way to the field name.
  std::vector<SentFile> files = {
      {"photo", {"photo", "photo.jpg", "", "one"}},
      {"photo", {"photo", "C:\\pics\\photo.jpg", "", "two"}},
      {"doc", {"doc", std::string(126, 'd') + ".pdf", "", "pdf"}},
      {"odd", {"odd", "a:b@c.txt", "", "odd"}},
      {"dots", {"dots", "...", "", "dots"}},
      {"long", {"long", "x." + ext, "", "ext"}},
  };
  auto got = landFiles(base, "forms/list", files, t0);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::string at = "forms/list/2027-01-02T030405.678Z/";
  FilePaths want = {{"photo", {at + "photo.jpg", at + "photo 2.jpg"}},
                    {"doc", {at + std::string(100, 'd') + ".pdf"}},
                    {"odd", {at + "a-b-c.txt"}},
                    {"dots", {at + "dots"}},
                    {"long", {at + "x." + ext}}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(slurp(base + "/" + at + "photo.jpg"), "one");
  EXPECT_EQ(slurp(base + "/" + at + "photo 2.jpg"), "two");
  // Uploads get no execute bit. On a .csv that bit makes a post run the file, as
  // WhatTakesNoPostsIsRefused shows.
  EXPECT_EQ(fs::status(base + "/" + at + "photo.jpg").permissions() & fs::perms::all, fs::perms(0644));
  // A post in the same millisecond takes the next folder, its count after the whole time.
  auto again = landFiles(base, "forms/list", {files[0]}, t0);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->at("photo"), std::vector<std::string>{"forms/list/2027-01-02T030405.678Z 2/photo.jpg"});
}

// Posts through the entry, to a place of ann's that bob may edit and everyone may see.
class Posts : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "site");
    share("ann", "site", "bob edit");
    share("ann", "site", "* view");
    root = placeDir("ann", "site");
    postLimiter().clear();
  }

  // Describes a request by how it differs from the plain case, an editor's URL-encoded form sent
  // by a browser from 10.1.1.1. The setters return the object itself, so a chain on a temporary
  // must be used or copied within the same statement.
  struct Post {
    Post(std::string sheet, std::string body) : sheet(std::move(sheet)), body(std::move(body)) {}
    Post& typed(std::string t) { return type = std::move(t), *this; }
    Post& asVisitor() { return by = "a visitor", mayEdit = false, *this; }
    Post& from(std::string address) { return ip = std::move(address), *this; }
    Post& wantingJSON() { return json = true, *this; }
    Post& cameFrom(std::string page) { return referer = std::move(page), *this; }

    std::string sheet, body;
    std::string type = "application/x-www-form-urlencoded";
    std::string by = "bob";
    bool mayEdit = true;
    std::string ip = "10.1.1.1";
    bool json = false;
    std::string referer;
  };
  // Calls posted directly, so the sender and the right to edit come from p and not from the
  // address.
  Recorder send(const Post& p) {
    Request r = makeRequest("POST", "/k.x/" + id + "/" + p.sheet, p.body);
    r.remoteAddr = p.ip + ":4000";
    r.header.set("Content-Type", p.type);
    if (p.json) r.header.set("Accept", "application/json");
    if (!p.referer.empty()) r.header.set("Referer", p.referer);
    Recorder w;
    // The callback stands in for running an executable sheet, so a 200 shows that the post went
    // there and not into a row.
    posted(w, r, "ann", "site", root, id, p.sheet, p.by, p.mayEdit, true, [](ResponseWriter& w, Request&) {
      w.write("ran");
      return true;
    });
    return w;
  }
  std::vector<ChatMeta> chats() { return listChats(chatsDirAt(root)); }

  std::string id, root;
};

// Follows one post into the sheet, the chat named after it and the message, which goes to both
// editors, bob included, though he sent the post.
TEST_F(Posts, AnEditorsPostMakesTheSheetAndTellsTheEditors) {
  auto w = send(Post("forms/list.csv", "name=Fay&note=hi+%40carl&then=").wantingJSON());
  ASSERT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // Lines are counted below the header, so the first row is line[1]; the chat message points at
  // the same address.
  EXPECT_EQ(w.body, "{\"at\":\"forms/list.csv/line[1]\"}\n");
  std::string sheet = slurp(root + "/forms/list.csv");
  auto rows = csvRecords(sheet).records;
  ASSERT_EQ(rows.size(), 2u) << sheet;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"when", "name", "note"}));
  EXPECT_EQ(rows[1][1], "Fay");
  EXPECT_EQ(rows[1][2], "hi @carl");

  auto list = chats();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "forms/list.csv");
  EXPECT_EQ(list[0].author, "bob");
  auto messages = readChatMessages(chatsDirAt(root), list[0].id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "a new one in forms/list.csv\nname: Fay\nnote: hi @\u2060carl");
  EXPECT_EQ(messages[0].point.at, "forms/list.csv/line[1]");
  EXPECT_EQ(messages[0].to, (std::vector<std::string>{"ann", "bob"}));

  // A second post lands in the same chat, and a browser goes back to the page it came from.
  auto again = send(Post("forms/list.csv", "note=two").cameFrom("http://torvane.test/k.x/" + id + "/form.html?x=1"));
  ASSERT_EQ(again.code, 303) << again.body;
  EXPECT_EQ(again.headers.get("Location"), "http://torvane.test/k.x/" + id + "/form.html?x=1#sent");
  EXPECT_EQ(chats().size(), 1u);
  EXPECT_EQ(readChatMessages(chatsDirAt(root), list[0].id).size(), 2u);
  // The target is resolved against the place and not against the sheet's folder forms, and it gets
  // no #sent mark.
  auto thanks = send(Post("forms/list.csv", "note=3&then=thanks.html"));
  EXPECT_EQ(thanks.headers.get("Location"), "/k.x/" + id + "/thanks.html");
}

// The status is the same as for a kept post, 201 or 303, so it does not give away that nothing was
// written; in the JSON the address is empty.
TEST_F(Posts, AFilledTrapAnswersAsIfKeptAndKeepsNothing) {
  auto w = send(Post("list.csv", "name=bot&honey=gotcha").wantingJSON());
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"at\":\"\"}\n");
  EXPECT_FALSE(fs::exists(root + "/list.csv"));
  EXPECT_TRUE(chats().empty());
  auto browser = send(Post("list.csv", "name=bot&honey=gotcha"));
  EXPECT_EQ(browser.code, 303);
  EXPECT_EQ(browser.headers.get("Location"), "/k.x/" + id + "/#sent");
}

// A visitor may add to a dot sheet but not create one: the same post gets 404 before the editor's
// first post and 303 after it.
TEST_F(Posts, VisitorsPostOnlyIntoDotSheetsAnEditorMade) {
  Post visitor = Post(".signups.csv", "email=fay%40far.example").asVisitor();
  EXPECT_EQ(send(visitor).code, 404);
  Post plain = visitor;
  plain.sheet = "list.csv";
  EXPECT_EQ(send(plain).code, 405);
  EXPECT_FALSE(fs::exists(root + "/list.csv"));

  // The editor's first post makes the sheet, off the tree.
  EXPECT_EQ(send(Post(".signups.csv", "email=ann%40here.example")).code, 303);
  std::string backstage = backstageOf(root);
  ASSERT_NE(backstage, root);
  EXPECT_FALSE(fs::exists(root + "/.signups.csv"));
  auto w = send(visitor);
  EXPECT_EQ(w.code, 303) << w.body;
  auto rows = csvRecords(slurp(backstage + "/.signups.csv")).records;
  // The header, the editor's row and the visitor's second try; the refused first try left no row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1], "fay@far.example");
}

// A name that is no sheet's gets 405. Names under dot or @ folders, a dot sheet below the top and
// a bare .csv get 404.
TEST_F(Posts, WhatTakesNoPostsIsRefused) {
  spit(root + "/run.csv", "#!/bin/sh\necho hi\n");
  fs::permissions(root + "/run.csv", fs::perms(0755));
  spit(root + "/page.html", "<p>hi</p>");
  struct Case {
    std::string sheet;
    int status;
  };
  // LIST.CSV is taken because the ending matches in capitals too. It comes after eleven other
  // posts from the same address and must still be kept.
  for (const auto& c : std::vector<Case>{{"run.csv", 200},
                                         {"page.html", 405},
                                         {"notes.txt", 405},
                                         {"", 405},
                                         {".chats/x.csv", 404},
                                         {".people", 404},
                                         {".zull/list.csv", 404},
                                         {"a/.hidden.csv", 404},
                                         {".a/b.csv", 404},
                                         {"@x/list.csv", 404},
                                         {".csv", 404},
                                         {"LIST.CSV", 303}}) {
    auto w = send(Post(c.sheet, "a=1"));
    EXPECT_EQ(w.code, c.status) << c.sheet << ": " << w.body;
  }
  EXPECT_EQ(slurp(root + "/run.csv"), "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(fs::exists(root + "/LIST.CSV"));
  // The path alone is judged here: the folder deep/er does not exist, yet the sheet is accepted.
  EXPECT_FALSE(takes(root, "x/.git/a.csv"));
  EXPECT_TRUE(takes(root, "deep/er/list.Csv"));
}

// The same 413 answers too many bytes, a body that does not parse and too many fields, and none of
// them may leave a sheet behind.
TEST_F(Posts, BrokenOrOversizedPostsAndFullRoomsAreRefused) {
  std::string huge(kPostBodyLimit + 1, 'a');
  auto big = send(Post("list.csv", "a=" + huge));
  EXPECT_EQ(big.code, 413);
  EXPECT_EQ(big.body, "the post is too big or broken\n");
  auto broken = send(Post("list.csv", "--b\r\nnonsense").typed("multipart/form-data; boundary=b"));
  EXPECT_EQ(broken.code, 413);
  EXPECT_EQ(broken.body, "the post is too big or broken\n");
  std::string many;
  for (int i = 0; i < 101; i++) many += "f" + std::to_string(i) + "=v&";
  auto fields = send(Post("list.csv", many));
  EXPECT_EQ(fields.code, 413);
  EXPECT_EQ(fields.body, "a post holds at most 100 fields\n");
  EXPECT_FALSE(fs::exists(root + "/list.csv"));

  Request r = makeRequest("POST", "/k.x/" + id + "/list.csv", "a=12345");
  r.remoteAddr = "10.2.2.2:1";
  Recorder w;
  // Calling takePost directly lets the test set the room itself. The value 12345 needs 5 bytes and
  // only 3 are left, hence 402.
  RoomLeft room{"ann", true, 3};
  takePost(w, r, room, "ann", "site", root, id, "list.csv", "bob");
  EXPECT_EQ(w.code, 402);
  EXPECT_EQ(w.body, "storage limit reached\n");
  RoomLeft roomy{"ann", true, 100};
  Request fits = makeRequest("POST", "/k.x/" + id + "/list.csv", "a=12345");
  fits.remoteAddr = "10.2.2.2:1";
  Recorder ok;
  takePost(ok, fits, roomy, "ann", "site", root, id, "list.csv", "bob");
  EXPECT_EQ(ok.code, 303);
  // The room is charged in place, by the 5 bytes of the value and not the 7 of the body.
  EXPECT_EQ(roomy.left, 95);
}

// Ten posts are kept, so the sheet has 11 records with its header, and the refused one adds none.
// Retry-After is in seconds, and another address has its own count.
TEST_F(Posts, TheEleventhPostFromOneClientWaitsTenMinutes) {
  for (int i = 0; i < 10; i++) ASSERT_EQ(send(Post("list.csv", "n=" + std::to_string(i))).code, 303) << i;
  auto w = send(Post("list.csv", "n=10"));
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.headers.get("Retry-After"), "600");
  EXPECT_EQ(w.body, "too many posts from here, try again later\n");
  EXPECT_EQ(csvRecords(slurp(root + "/list.csv")).records.size(), 11u);
  EXPECT_EQ(send(Post("list.csv", "n=11").from("10.1.1.2")).code, 303);
}

TEST_F(Posts, UploadsLandBesideTheSheetAndTheChatPointsAtThem) {
  // Two files share both field and name. The part with an empty filename is what a browser sends
  // for a file input left empty, and it must not make a column.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nFay\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n\r\nONE\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n\r\nTWO\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n"
      "--b--\r\n";
  auto w = send(Post("forms/list.csv", body).typed("multipart/form-data; boundary=b").wantingJSON());
  ASSERT_EQ(w.code, 201) << w.body;
  auto rows = csvRecords(slurp(root + "/forms/list.csv")).records;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"when", "name", "photo"}));
  ASSERT_EQ(rows[1].size(), 3u);
  // The folder carries the current time, so it is taken from the cell itself: the text before the
  // first semicolon is the first path, and what precedes its last slash is the folder.
  std::string folder = rows[1][2].substr(0, rows[1][2].find(';'));
  folder = folder.substr(0, folder.rfind('/'));
  EXPECT_EQ(rows[1][2], folder + "/photo.jpg; " + folder + "/photo 2.jpg");
  EXPECT_EQ(folder.rfind("forms/list/", 0), 0u) << folder;
  EXPECT_EQ(slurp(root + "/" + folder + "/photo.jpg"), "ONE");
  EXPECT_EQ(slurp(root + "/" + folder + "/photo 2.jpg"), "TWO");
  auto list = chats();
  ASSERT_EQ(list.size(), 1u);
  auto messages = readChatMessages(chatsDirAt(root), list[0].id);
  ASSERT_EQ(messages.size(), 1u);
  // The text shows bare file names, while the full paths travel as points in more, one for each
  // file.
  EXPECT_EQ(messages[0].text, "a new one in forms/list.csv\nname: Fay\nphoto: photo.jpg\nphoto: photo 2.jpg");
  ASSERT_EQ(messages[0].more.size(), 2u);
  EXPECT_EQ(messages[0].more[1].at, folder + "/photo 2.jpg");
}

// The threads race to add rows while seven different k columns turn up, so the header grows and
// older rows are padded under contention. A lost update would show as a row or column too few.
TEST_F(Posts, AHundredPostsAtOnceLeaveAHundredWholeRows) {
  constexpr int kPosts = 100;
  std::vector<std::thread> threads;
  std::atomic<int> kept{0};
  for (int i = 0; i < kPosts; i++) {
    // The number i is copied because the loop changes it while threads run; the rest is shared by
    // reference and outlives them through the join.
    threads.emplace_back([&, i] {
      Post p("list.csv", "n=" + std::to_string(i) + "&k" + std::to_string(i % 7) + "=x%2Cy&text=line+one%0Aline+two");
      if (send(p.from("10.3." + std::to_string(i / 10) + ".1")).code == 303) kept++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept, kPosts);
  std::string sheet = slurp(root + "/list.csv");
  auto read = csvRecords(sheet);
  EXPECT_FALSE(read.open);
  ASSERT_EQ(read.records.size(), size_t(kPosts + 1));
  const auto& header = read.records[0];
  // These are when, n, text and k0 to k6. Their order depends on which thread writes first, so the
  // columns are looked up by name.
  EXPECT_EQ(header.size(), 10u);
  size_t n = std::find(header.begin(), header.end(), "n") - header.begin();
  size_t text = std::find(header.begin(), header.end(), "text") - header.begin();
  ASSERT_LT(n, header.size());
  ASSERT_LT(text, header.size());
  std::set<std::string> ns;
  for (size_t i = 1; i < read.records.size(); i++) {
    ASSERT_EQ(read.records[i].size(), header.size()) << i;
    ns.insert(read.records[i][n]);
    EXPECT_EQ(read.records[i][text], "line one\nline two");
    // A post fills one k column with x,y and the other six stay empty; a comma that split the cell
    // would leave no match.
    int cells = 0;
    for (const auto& cell : read.records[i]) cells += cell == "x,y";
    EXPECT_EQ(cells, 1) << i;
  }
  EXPECT_EQ(ns.size(), size_t(kPosts));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().rfind(".zull-put-", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace torvane
