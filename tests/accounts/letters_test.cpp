#include "accounts/letters.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text/mime.h"
#include "fakes/scoped_env.h"
#include "support/platform.h"

namespace torvane {
namespace {

const std::string kDate = "Thu, 01 Jan 1970 01:00:00 +0100";

// Boundaries as newID makes them, but known in advance.
std::function<std::string()> parts() {
  // The count sits behind a shared pointer so that copies of the returned function go on with one
  // sequence; a count held by value would start again in a copy and could give the same boundary
  // twice.
  auto n = std::make_shared<int>(0);
  return [n] { return "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(++*n); };
}
const std::string B1 = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string B2 = "aaaaaaaa-0000-4000-8000-000000000002";

// A fixture with {B1} and {B2} standing for those boundaries.
std::string fill(std::string text) {
  for (const auto& [mark, boundary] : {std::pair{"{B1}", B1}, std::pair{"{B2}", B2}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 4, boundary);
  return text;
}

class LettersTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TORVANE_SERVICE_DOMAIN", "torvane.test"); }

  // Makes a new parts() for each call, so the boundaries of a message count from {B1} whatever ran
  // before. A refused letter fails the test with its error text and comes back as "".
  std::string compose(const std::string& fromName, const std::string& from, const std::string& to,
                      const std::string& subject, const Letter& letter, const std::string& replyTo = "") {
    auto m = composeLetter(fromName, from, to, subject, letter, LetterStamp{kDate, parts(), replyTo});
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
    return m.ok() ? *m : "";
  }

  testing::ScopedEnv env;
};

TEST_F(LettersTest, TextOnlyIsOneTextPart) {
  Letter l;
  l.text = "your code is 123456\r\n";
  EXPECT_EQ(compose("torvane", "mail@torvane.test", "ann@example.com", "your torvane login code", l),
            "From: \"torvane\" <mail@torvane.test>\r\n"
            "To: ann@example.com\r\n"
            "Subject: your torvane login code\r\n"
            "Date: Thu, 01 Jan 1970 01:00:00 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "your code is 123456\r\n"
            "\r\n");
}

TEST_F(LettersTest, TextAndHtmlAreAlternatives) {
  Letter l;
  l.text = "hi ann\r\n";
  // Has no line break at its end, unlike the text, so a single CRLF stands before the closing
  // boundary. The plain part comes first because multipart/alternative lists its parts from the
  // plainest to the preferred one.
  l.html = "<html><body><p>hi ann</p></body></html>";
  EXPECT_EQ(compose("", "notes.ann@torvane.test", "ann@example.com", "notes", l),
            fill("From: <notes.ann@torvane.test>\r\n"
                 "To: ann@example.com\r\n"
                 "Subject: notes\r\n"
                 "Date: Thu, 01 Jan 1970 01:00:00 +0100\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: multipart/alternative;\r\n"
                 " boundary={B1}\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n"
                 "\r\n"
                 "hi ann\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/html; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n"
                 "\r\n"
                 "<html><body><p>hi ann</p></body></html>\r\n"
                 "--{B1}--\r\n"));
}

TEST_F(LettersTest, FilesMakeAMixedMessage) {
  Letter l;
  l.text = "see the files\r\n";
  // notes.txt goes by its extension, scan has none and is known as PDF by its first bytes, the
  // third name needs quotes for its blanks and parentheses, and the last is percent-encoded as
  // UTF-8 in the name*= form. The empty body still makes a part, with an empty line where the
  // Base64 would be.
  l.files = {
      {"notes.txt", "hello\n"}, {"scan", "%PDF-1.4\n"}, {"my notes (1).TXT", ""}, {"r\xC3\xA9sum\xC3\xA9.md", "x"}};
  EXPECT_EQ(compose("torvane", "mail@torvane.test", "ann@example.com", "files", l),
            fill("From: \"torvane\" <mail@torvane.test>\r\n"
                 "To: ann@example.com\r\n"
                 "Subject: files\r\n"
                 "Date: Thu, 01 Jan 1970 01:00:00 +0100\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed;\r\n"
                 " boundary={B1}\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n"
                 "\r\n"
                 "see the files\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/plain; charset=utf-8; name=notes.txt\r\n"
                 "Content-Disposition: attachment; filename=notes.txt\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n"
                 "aGVsbG8K\r\n"
                 "--{B1}\r\n"
                 "Content-Type: application/pdf; name=scan\r\n"
                 "Content-Disposition: attachment; filename=scan\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n"
                 "JVBERi0xLjQK\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/plain; charset=utf-8; name=\"my notes (1).TXT\"\r\n"
                 "Content-Disposition: attachment; filename=\"my notes (1).TXT\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/markdown; charset=utf-8; name*=utf-8''r%C3%A9sum%C3%A9.md\r\n"
                 "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.md\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n"
                 "eA==\r\n"
                 "--{B1}--\r\n"));
}

// With HTML and a file the message nests: the alternative part is built first and takes {B1}, so
// the mixed wrapper around it gets {B2}, although {B2} comes first in the text.
TEST_F(LettersTest, LeaveThreadAndRefsWithHtmlAndAFile) {
  Letter l;
  l.text = "hi bob\r\n";
  l.html = "<html><body><p>hi bob</p></body></html>";
  // The link ends up in three places: as it is in List-Unsubscribe, with = as =3D in the text, and
  // with & also as &amp; in the HTML. The soft break may fall inside &amp;, which does no harm,
  // since soft breaks are taken out before the HTML is read.
  l.leave = "https://torvane.test/leave?a=1&b=2";
  l.thread = "c0ffee";
  // The last entry becomes In-Reply-To, while References lists the thread's id first and then the
  // refs in order.
  l.refs = {"<r1@mail.example>", "<r2@mail.example>"};
  l.files = {{"pic.png", "\x89PNG"}};
  EXPECT_EQ(compose("Ann Lee", "ann@notes.example", "bob@example.com", "Re: notes", l, "notes.ann@torvane.test"),
            fill("From: \"Ann Lee\" <ann@notes.example>\r\n"
                 "In-Reply-To: <r2@mail.example>\r\n"
                 "List-Unsubscribe: <https://torvane.test/leave?a=1&b=2>\r\n"
                 "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                 "References: <c0ffee@torvane.test> <r1@mail.example> <r2@mail.example>\r\n"
                 "Reply-To: notes.ann@torvane.test\r\n"
                 "To: bob@example.com\r\n"
                 "Subject: Re: notes\r\n"
                 "Date: Thu, 01 Jan 1970 01:00:00 +0100\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed;\r\n"
                 " boundary={B2}\r\n"
                 "\r\n"
                 "--{B2}\r\n"
                 "Content-Type: multipart/alternative;\r\n"
                 " boundary={B1}\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n"
                 "\r\n"
                 "hi bob\r\n"
                 "\r\n"
                 "stop these letters: https://torvane.test/leave?a=3D1&b=3D2\r\n"
                 "\r\n"
                 "--{B1}\r\n"
                 "Content-Type: text/html; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n"
                 "\r\n"
                 "<html><body><p>hi bob</p><p style=3D\"font-size:12px;color:#888888;text-alig=\r\n"
                 "n:center;margin:32px 0 16px\"><a href=3D\"https://torvane.test/leave?a=3D1&am=\r\n"
                 "p;b=3D2\" style=3D\"color:#888888\">stop these letters</a></p></body></html>\r\n"
                 "--{B1}--\r\n"
                 "--{B2}\r\n"
                 "Content-Type: image/png; name=pic.png\r\n"
                 "Content-Disposition: attachment; filename=pic.png\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n"
                 "iVBORw==\r\n"
                 "--{B2}--\r\n"));
}

TEST_F(LettersTest, ThreadAloneGivesReferencesWithoutInReplyTo) {
  Letter l;
  l.text = "x\r\n";
  l.thread = "5d1c";
  std::string m = compose("", "a@torvane.test", "b@example.com", "s", l);
  // Cuts at the first "To: ". An In-Reply-To header contains that text as well, so if one were
  // written the cut would come earlier and the comparison would fail.
  EXPECT_EQ(m.substr(0, m.find("To: ")),
            "From: <a@torvane.test>\r\n"
            "References: <5d1c@torvane.test>\r\n");
}

TEST_F(LettersTest, NonAsciiSubjectAndNames) {
  Letter l;
  l.text = "caf\xC3\xA9\r\n";
  std::string m =
      compose("Zo\xC3\xAB \xC3\x9Cnal", "zoe@torvane.test", "b@example.com", "caf\xC3\xA9 \xE2\x98\x95 notes", l);
  EXPECT_EQ(m,
            "From: =?utf-8?q?Zo=C3=AB_=C3=9Cnal?= <zoe@torvane.test>\r\n"
            "To: b@example.com\r\n"
            "Subject: =?utf-8?q?caf=C3=A9_=E2=98=95_notes?=\r\n"
            "Date: Thu, 01 Jan 1970 01:00:00 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "caf=C3=A9\r\n"
            "\r\n");
}

// An ASCII name is put in quotes, with a backslash before a quote or backslash in it. An encoded
// name stands without quotes, since an encoded word inside a quoted string is not decoded.
TEST(LettersMailbox, NamesAreQuotedOrEncoded) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "<a@b.test>"},
      {"Ann Lee", "\"Ann Lee\" <a@b.test>"},
      {"Ann \"the\" L\\ee", "\"Ann \\\"the\\\" L\\\\ee\" <a@b.test>"},
      {"Zo\xC3\xAB", "=?utf-8?q?Zo=C3=AB?= <a@b.test>"},
      // Q-encoded words in a name may not carry "(" and such, so Base64 ones are used.
      {"Zo\xC3\xAB (notes)", "=?utf-8?b?Wm/DqyAobm90ZXMp?= <a@b.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox(c.name, "a@b.test"), c.want) << c.name;
}

TEST(LettersEncodedWords, LongTextSplitsIntoWordsOfAtMost75) {
  std::string e10;
  for (int i = 0; i < 10; i++) e10 += "=C3=A9";
  std::string thirty;
  for (int i = 0; i < 30; i++) thirty += "\xC3\xA9";
  std::string word = "=?utf-8?q?" + e10 + "?=";
  // A word may be 75 characters long, and "=?utf-8?q?" and "?=" take 12 of them, which leaves 63.
  // An accent takes six, so ten fit and the 30 accents make three words of 72. Both bytes of an
  // accent stay in one word, as a word has to decode by itself.
  EXPECT_EQ(qEncode(thirty), word + " " + word + " " + word);
  EXPECT_EQ(qEncode("plain ascii\tstays"), "plain ascii\tstays");
  EXPECT_EQ(qEncode("a=b? c_d \xC3\xA9"), "=?utf-8?q?a=3Db=3F_c=5Fd_=C3=A9?=");
  // 64 ASCII letters and one accent: the 63 characters of text a word holds are never passed.
  std::string a64(64, 'a');
  EXPECT_EQ(qEncode(a64 + "\xC3\xA9"), "=?utf-8?q?" + std::string(63, 'a') + "?= =?utf-8?q?a=C3=A9?=");
  // In Base64, 63 characters hold 15 whole groups of four, which is 45 bytes. So the first word
  // takes 45 of the 60 letters, and the second the other 15 and the two-byte accent: 20 characters
  // and "w6k=".
  std::string b = bEncode(std::string(60, 'x') + "\xC3\xA9");
  for (const auto& w : {b.substr(0, b.find(' ')), b.substr(b.find(' ') + 1)}) EXPECT_LE(w.size(), 75u) << w;
  std::string x15;
  for (int i = 0; i < 15; i++) x15 += "eHh4";  // "xxx" in Base64
  EXPECT_EQ(b, "=?utf-8?b?" + x15 + "?= =?utf-8?b?" + x15.substr(0, 20) + "w6k=?=");
}

// A blank or tab is escaped where a line or the text ends, since mail servers may strip it there;
// a blank inside a line stays. A lone LF or CR becomes CRLF. A line holds up to 75 characters plus
// the "=" of a soft break: 72 letters and =C3 make exactly 75, while 73 and =C3 would make 76, so
// that break comes before the escape.
TEST(LettersQuoted, TextModeRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"tab\t\r\nend \r\n", "tab=09\r\nend=20\r\n"},
      {"last blank ", "last blank=20"},
      {"lone\nlf", "lone\r\nlf"},
      {"lone\rcr", "lone\r\ncr"},
      {std::string("x\0y\x7f\xff", 5), "x=00y=7F=FF"},
      {std::string(75, 'a'), std::string(75, 'a')},
      {std::string(76, 'a'), std::string(75, 'a') + "=\r\na"},
      {std::string(100, 'a') + "\r\n", std::string(75, 'a') + "=\r\n" + std::string(25, 'a') + "\r\n"},
      // an escape is never split across lines
      {std::string(73, 'a') + "\xC3\xA9", std::string(73, 'a') + "=\r\n=C3=A9"},
      {std::string(72, 'a') + "\xC3\xA9", std::string(72, 'a') + "=C3=\r\n=A9"},
      {std::string(74, 'a') + " \r\n", std::string(74, 'a') + "=\r\n=20\r\n"},
  };
  // Qualified, because a std::string argument also brings std::quoted into the lookup where
  // <iomanip> is included.
  for (const auto& c : cases) EXPECT_EQ(torvane::quoted(c.in), c.want) << c.in;
}

TEST_F(LettersTest, LongTextLinesAreSoftBroken) {
  Letter l;
  l.text = std::string(80, 'z') + "\r\n";
  std::string m = compose("", "a@torvane.test", "b@example.com", "s", l);
  EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), std::string(75, 'z') + "=\r\n" + "zzzzz\r\n\r\n");
}

TEST(LettersBase64Lines, CutAt76) {
  std::string line(76, ' ');
  for (int i = 0; i < 19; i++) line.replace(size_t(i) * 4, 4, "eHh4");
  // A line of 76 characters holds 57 bytes, so 114 bytes fill two lines with no break after the
  // second, and three bytes more open a third.
  EXPECT_EQ(base64Lines(std::string(114, 'x')), line + "\r\n" + line);
  EXPECT_EQ(base64Lines(std::string(117, 'x')), line + "\r\n" + line + "\r\neHh4");
  EXPECT_EQ(base64Lines(""), "");
  // base64Lines leaves its last line open, so filePart closes it. The body is plain letters, which
  // would count as text by its bytes; the type here comes from the extension.
  EXPECT_EQ(filePart("big.bin", std::string(114, 'x')),
            "Content-Type: application/octet-stream; name=big.bin\r\n"
            "Content-Disposition: attachment; filename=big.bin\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n" +
                line + "\r\n" + line + "\r\n");
}

// The extension is what follows the last dot, so backup.tar.gz is gzip. The dot in dir.d/report
// belongs to the folder, so there the bytes decide, as they do for an empty or unknown extension.
// A slash or a quote in the name forces quotes around it.
TEST(LettersFilePart, TypesComeFromTheExtensionElseTheBytes) {
  struct Case {
    std::string name, body, type;
  } cases[] = {
      {"notes.TXT", "", "text/plain; charset=utf-8; name=notes.TXT"},
      {"backup.tar.gz", "", "application/gzip; name=backup.tar.gz"},
      {"page.html", "", "text/html; charset=utf-8; name=page.html"},
      {"dir.d/report", "%PDF-1.7", "application/pdf; name=\"dir.d/report\""},
      {"odd.", "just words", "text/plain; charset=utf-8; name=odd."},
      {"blob.unknownext", std::string("\x00\x01\x02", 3), "application/octet-stream; name=blob.unknownext"},
      {"a\"b.txt", "", "text/plain; charset=utf-8; name=\"a\\\"b.txt\""},
  };
  for (const auto& c : cases) {
    std::string part = filePart(c.name, c.body);
    EXPECT_EQ(part.substr(0, part.find("\r\n")), "Content-Type: " + c.type) << c.name;
  }
}

TEST(LettersWrapParts, OnePartStaysAsItIs) {
  EXPECT_EQ(wrapParts("mixed", "first\r\n", {}, parts()), "first\r\n");
  // A part follows its delimiter line at once, so it has to bring its own headers and end in CRLF.
  EXPECT_EQ(wrapParts("mixed", "first\r\n", {"second\r\n", "third\r\n"}, parts()),
            fill("Content-Type: multipart/mixed;\r\n "
                 "boundary={B1}\r\n\r\n--{B1}\r\nfirst\r\n--{B1}\r\nsecond\r\n--{B1}\r\nthird\r\n--{B1}--\r\n"));
}

// The footer goes before the last </body>, whatever the case of its letters, so the earlier
// </BODY> stays in front of it. Without a body close it goes at the end, and an empty link adds
// nothing. The link is escaped to stay inside the href.
TEST(LettersWithLeave, FooterBeforeTheLastBodyClose) {
  const std::string footer =
      "<p style=\"font-size:12px;color:#888888;text-align:center;margin:32px 0 16px\"><a "
      "href=\"https://t.test/l?a=1&amp;b=&#39;2&#39;&lt;&gt;&#34;\" style=\"color:#888888\">stop these letters</a></p>";
  const std::string leave = "https://t.test/l?a=1&b='2'<>\"";
  EXPECT_EQ(withLeave("<p>x</p></BODY>y</Body></html>", leave), "<p>x</p></BODY>y" + footer + "</Body></html>");
  EXPECT_EQ(withLeave("<p>no body close</p>", leave), "<p>no body close</p>" + footer);
  EXPECT_EQ(withLeave("<body>x</body>", ""), "<body>x</body>");
}

TEST(LettersAsLetter, RelativeLinksBecomeAbsolute) {
  // The page's own name is dropped before a relative link is joined, so pic.png lands in
  // /books/one/ and ../up.html in /books/.
  const std::string base = "https://site.test/books/one/page.html";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<img src=\"pic.png\">", "<img src=\"https://site.test/books/one/pic.png\">"},
      {"<a HREF='../up.html'>", "<a HREF='https://site.test/books/up.html'>"},
      {"<video\nposter = \"p.jpg\" >", "<video\nposter = \"https://site.test/books/one/p.jpg\" >"},
      {"<td background=\"/bg.png\">", "<td background=\"https://site.test/bg.png\">"},
      {"<a href=\"x?a=1&amp;b=2\">", "<a href=\"https://site.test/books/one/x?a=1&amp;b=2\">"},
      {"<img src=\"a b.png\">", "<img src=\"https://site.test/books/one/a%20b.png\">"},
      {"<a href=\"#top\">", "<a href=\"#top\">"},
      {"<a href=\"//cdn.test/x.js\">", "<a href=\"//cdn.test/x.js\">"},
      {"<a href=\"mailto:a@b.test\">", "<a href=\"mailto:a@b.test\">"},
      {"<a href=\"https://other.test/\">", "<a href=\"https://other.test/\">"},
      {"<img data-src=\"pic.png\">", "<img data-src=\"pic.png\">"},
      {"<img src=pic.png>", "<img src=pic.png>"},
      {"<img src=\"a.png\"><img src='b.png'>",
       "<img src=\"https://site.test/books/one/a.png\"><img src='https://site.test/books/one/b.png'>"},
  };
  // Attribute names match in any case and with blanks around the =, and the quotes stay as they
  // were. Left alone are fragments, links with a host or scheme of their own, data-src and
  // unquoted values.
  for (const auto& c : cases) EXPECT_EQ(asLetter(c.in, base), c.want) << c.in;
  EXPECT_EQ(asLetter("<img src=\"pic.png\">", "not a url"), "<img src=\"pic.png\">");
}

// The second argument is the zone's offset in seconds, negative to the west, and the time is
// shifted by it before it is written: 1700000000 is 22:13:20 UTC, and 5 h 30 min less gives
// 16:43:20 -0530. The last date is the leap day of a century year that 400 divides.
TEST(LettersMailDate, Rfc5322Form) {
  EXPECT_EQ(mailDate(0, 3600), "Thu, 01 Jan 1970 01:00:00 +0100");
  EXPECT_EQ(mailDate(1700000000, -(5 * 3600 + 30 * 60)), "Tue, 14 Nov 2023 16:43:20 -0530");
  EXPECT_EQ(mailDate(951782400, 0), "Tue, 29 Feb 2000 00:00:00 +0000");
}

// A stand-in mail sender that keeps what it was given.
class SenderStandIn {
 public:
  // The lambda holds this, so the object must stay where it was made. The answer is copied in, and
  // nullopt means the letter was sent. A call is recorded before it is answered, so a refused
  // letter counts too.
  explicit SenderStandIn(Err answer = std::nullopt) {
    platform_.parts.mail = [this, answer](const std::string& from, const std::string& to, const std::string& message) {
      calls.push_back({from, to, message});
      return answer;
    };
    platform_.use();
  }
  struct Call {
    std::string from, to, message;
  };
  // Declared before platform_, so it outlives the lambda that writes to it.
  std::vector<Call> calls;

 private:
  testing::TestPlatform platform_;
};

TEST_F(LettersTest, SendLetterHandsTheMessageToTheSender) {
  SenderStandIn sender(Error("451 try later"));
  Letter l;
  l.text = "x\r\n";
  l.html = "<p>x</p>";
  Err err = sendLetter("torvane", "mail@torvane.test", "ann@example.com", "s", l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "451 try later");
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].from, "mail@torvane.test");
  EXPECT_EQ(sender.calls[0].to, "ann@example.com");
  const std::string& m = sender.calls[0].message;
  EXPECT_TRUE(RE2::PartialMatch(
      m, R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)"));
  // The 4 that opens the third group and the 8, 9, a or b that opens the fourth are the version
  // and variant marks of a random UUID. The HTML body above is what makes the message multipart,
  // so that it has a boundary.
  EXPECT_TRUE(
      RE2::PartialMatch(m, R"(\r\n boundary=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\r\n)"));
}

TEST_F(LettersTest, LineBreaksInHeaderValuesAreRefusedAndNothingIsSent) {
  SenderStandIn sender;
  // The NUL string needs its length spelled out, or it would end at "x", which is no bad value at
  // all.
  for (std::string bad : {std::string("\r\nBcc: x@evil.test"), std::string("\nBcc: x@evil.test"), std::string("\rx"),
                          std::string("x\0y", 3)}) {
    struct Case {
      const char* field;
      std::function<void(std::string&, std::string&, std::string&, std::string&, Letter&)> spoil;
    } cases[] = {
        {"from name", [&](auto& n, auto&, auto&, auto&, auto&) { n += bad; }},
        {"from", [&](auto&, auto& f, auto&, auto&, auto&) { f += bad; }},
        {"to", [&](auto&, auto&, auto& t, auto&, auto&) { t += bad; }},
        {"subject", [&](auto&, auto&, auto&, auto& s, auto&) { s += bad; }},
        {"leave", [&](auto&, auto&, auto&, auto&, Letter& l) { l.leave += bad; }},
        {"thread", [&](auto&, auto&, auto&, auto&, Letter& l) { l.thread += bad; }},
        {"refs", [&](auto&, auto&, auto&, auto&, Letter& l) { l.refs.back() += bad; }},
        {"file name", [&](auto&, auto&, auto&, auto&, Letter& l) { l.files.back().name += bad; }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.field);
      // Fresh values for each case, so that one field is bad at a time. refs and files need an
      // entry, because the lambdas use back().
      std::string name = "Ann", from = "a@torvane.test", to = "b@example.com", subject = "hi";
      Letter l;
      l.text = "x\r\n";
      l.leave = "https://torvane.test/leave";
      l.thread = "t1";
      l.refs = {"<r@x.test>"};
      l.files = {{"f.txt", "y"}};
      c.spoil(name, from, to, subject, l);
      EXPECT_TRUE(sendLetter(name, from, to, subject, l));
    }
  }
  EXPECT_TRUE(sender.calls.empty());
  Letter ok;
  ok.text = "x\r\n";
  EXPECT_FALSE(sendLetter("Ann", "a@torvane.test", "b@example.com", "hi", ok));
  EXPECT_EQ(sender.calls.size(), 1u);
}

TEST_F(LettersTest, ServiceMailComesFromTheSenderSetting) {
  env.unset("TORVANE_SENDER");
  EXPECT_EQ(mailFrom(), "mail@torvane.test");
  env.set("TORVANE_SENDER", "hello@service.test");
  // The setting is read again at this call, not kept from the first one.
  EXPECT_EQ(mailFrom(), "hello@service.test");
}

}  // namespace
}  // namespace torvane
