// Reading received letters: the fixture letters through the parser, readLetter and ownWords; the rules that cut
// quoted history and repeated signatures; parts nested or spread past the caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/landing.h"
#include "support/files.h"

namespace torvane {
namespace {

std::string fixture(const std::string& name) {
  return testing::slurp(std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/letters/" + name);
}

struct Read {
  std::string subject, from, text;
  std::vector<Attachment> files;
  Headers header;
};
Read readRaw(const std::string& raw) {
  Read out;
  auto letter = parseLetter(raw);
  EXPECT_TRUE(letter.ok()) << (letter.ok() ? "" : letter.error().text());
  if (!letter.ok()) return out;
  out.subject = letter->subject();
  out.from = letter->from().value_or("(none)");
  out.header = letter->header();
  out.text = ownWords(readLetter(letter->body(), out.files));
  return out;
}

TEST(LetterReading, FixtureLetters) {
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 256; b++) pdf += char(b);
  struct File {
    std::string name, body;
  };
  struct Case {
    std::string file, subject, from, text;
    std::vector<File> files;
  } cases[] = {
      {"plain.eml", "A plain question", "zed@example.com", "Hello Ann,\n\nis the garden plan ready?\n\nZed", {}},
      // Only a page: no words, no files.
      {"html-only.eml", "Only a page", "zed@example.com", "", {}},
      {"alternative.eml",
       "Both ways",
       "zed@example.com",
       "The plain words, with a soft break and an equals sign = here.",
       {}},
      // The text of a nested alternative; Base64 and quoted-printable files, one named by its type's name, whose
      // path and colon are made safe.
      {"attachments.eml",
       "Two files",
       "zed@example.com",
       "Here are the plan and the list.",
       {{"plan.pdf", pdf}, {"list- two.txt", "bulbs\nseeds"}}},
      // Encoded words in the subject (two charsets, folded), the sender's name and a file name; a Latin-1 body.
      {"encoded-headers.eml",
       "Caf\u00e9 au lait \u00e0 la cr\u00e8me",
       "zoe@example.org",
       "Voil\u00e0 le menu du caf\u00e9.",
       {{"men\u00fc.txt", "Tee"}}},
      // The "On ... wrote:" line split over two lines, and the quoted digest below it.
      {"digest-reply.eml", "Re: garden", "zed@example.com", "Thanks, that works for me.", {}},
      // A forward cut at its line of underscores; the enclosed letter kept as the file it was named.
      {"forwarded.eml",
       "Fwd: tickets",
       "zed@example.com",
       "See the letter below.",
       {{"tickets.eml",
         "From: Box Office <tickets@theatre.example>\r\nSubject: tickets\r\nContent-Type: "
         "text/plain\r\n\r\nYour seats are 4 and 5."}}},
      // A related body gives its first part alone; the words end at the signature line "-- ".
      {"signed-off.eml", "Old style", "zed@example.com", "Short answer: yes.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Read got = readRaw(fixture(c.file));
    EXPECT_EQ(got.subject, c.subject);
    EXPECT_EQ(got.from, c.from);
    EXPECT_EQ(got.text, c.text);
    ASSERT_EQ(got.files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); i++) {
      EXPECT_EQ(got.files[i].name, c.files[i].name);
      EXPECT_EQ(got.files[i].body, c.files[i].body);
    }
  }
}

TEST(LetterReading, HeaderFields) {
  Read got = readRaw(fixture("digest-reply.eml"));
  EXPECT_EQ(got.header.get("Message-Id"), "<reply-1@example.com>");
  EXPECT_EQ(got.header.get("In-Reply-To"), "<c0ffee00-1111-4222-8333-444455556666@torvane.test>");
  // Folded values come unfolded.
  Read enc = readRaw(fixture("encoded-headers.eml"));
  EXPECT_EQ(enc.header.get("Subject"), "=?UTF-8?Q?Caf=C3=A9_au_lait?= =?ISO-8859-1?Q?_=E0_la_cr=E8me?=");
}

TEST(LetterReading, SenderIsOneAddress) {
  struct Case {
    std::string from, want;
  } cases[] = {
      {"Zed <Zed@Example.com>", "zed@example.com"},
      {"zed@example.com", "zed@example.com"},
      {"zed@example.com, amy@example.net", "(none)"},
      {"Friends: zed@example.com, amy@example.net;", "(none)"},
      {"not an address", "(none)"},
  };
  for (const Case& c : cases) {
    Read got = readRaw("From: " + c.from + "\r\nSubject: x\r\n\r\nhello\r\n");
    EXPECT_EQ(got.from, c.want) << c.from;
  }
  EXPECT_EQ(readRaw("Subject: x\r\n\r\nhello\r\n").from, "(none)");
}

TEST(LetterReading, OwnWords) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Thanks!\r\n\r\nOn Mon, 3 Jun 2024, Ann wrote:\r\n> the plan\r\n", "Thanks!"},
      // The "wrote:" may end the next line; an "On" line without it is the writer's own.
      {"Thanks!\n\nOn Mon, 3 Jun 2024, Ann <ann@x.org>\nwrote:\n> the plan", "Thanks!"},
      {"On Monday we plant.\nThe rest on Tuesday.", "On Monday we plant.\nThe rest on Tuesday."},
      {"Yes.\n  > quoted after blanks\nmore", "Yes."},
      {"Yes.\n-- \nZed", "Yes."},
      {"Yes.\n--\nZed", "Yes."},
      {"Yes.\n---\nstill mine", "Yes.\n---\nstill mine"},
      {"Yes.\n-----Original Message-----\nFrom: Ann", "Yes."},
      {"Yes.\n________________________________\nFrom: Ann", "Yes."},
      {"Yes.\n_______ seven only\nmine", "Yes.\n_______ seven only\nmine"},
      // A letter that is all quote has no own words.
      {"> only a quote\n> of the digest", ""},
      {"\n\n  Hello  \n\n", "Hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(ownWords(c.text), c.want) << c.text;
}

ChatMessage said(const std::string& text) {
  ChatMessage m;
  m.text = text;
  return m;
}

TEST(LetterReading, UnsignedText) {
  struct Case {
    std::string text;
    std::vector<std::string> earlier;
    std::string want;
  } cases[] = {
      // The two-line signature an earlier letter ends with too.
      {"Second\n\nBest,\nZed Z.", {"First\n\nBest,\nZed Z."}, "Second"},
      // Lines compare trimmed.
      {"Second\n\n  Best,\nZed Z.  ", {"First\nBest,  \n  Zed Z."}, "Second"},
      // One shared line is no signature.
      {"Second\nZed", {"First\nZed"}, "Second\nZed"},
      // The longest run over all earlier letters is cut.
      {"Go\nBest,\nZed Z.\nGardens Ltd", {"a\nZed Z.\nGardens Ltd", "b\nBest,\nZed Z.\nGardens Ltd"}, "Go"},
      // A text that is only the signature keeps it.
      {"Best,\nZed Z.", {"First\nBest,\nZed Z."}, "Best,\nZed Z."},
      // No earlier letters: the text, trimmed.
      {"  Only\nthis  ", {}, "Only\nthis"},
  };
  for (const Case& c : cases) {
    std::vector<ChatMessage> earlier;
    for (const auto& e : c.earlier) earlier.push_back(said(e));
    EXPECT_EQ(unsignedText(c.text, earlier), c.want) << c.text;
  }
}

// NESTED multiparts one inside the other, each a mixed part of one inner part, the innermost holding a text.
std::string nested(int levels, const std::string& top = "") {
  std::string s = "From: zed@example.com\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < levels; i++) {
    std::string b = "b" + std::to_string(i);
    s += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    if (i == 0 && !top.empty())
      s += "--" + b + "\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + top +
           "\"\r\n\r\non top\r\n";
    s += "--" + b + "\r\n";
  }
  s += "Content-Type: text/plain\r\n\r\nfrom the bottom\r\n";
  for (int i = levels - 1; i >= 0; i--) s += "--b" + std::to_string(i) + "--\r\n";
  return s;
}

TEST(LetterReading, NestingPastTheCapIsIgnored) {
  // A text at the deepest level read, and one level further.
  Read in = readRaw(nested(kLetterDepth - 1));
  EXPECT_EQ(in.text, "from the bottom");
  Read past = readRaw(nested(kLetterDepth));
  EXPECT_EQ(past.text, "");
  // Far past the cap the parts near the top still count.
  Read deep = readRaw(nested(300, "top.txt"));
  EXPECT_EQ(deep.text, "");
  ASSERT_EQ(deep.files.size(), 1u);
  EXPECT_EQ(deep.files[0].name, "top.txt");
}

TEST(LetterReading, PartsPastTheCapAreIgnored) {
  std::string s = "From: zed@example.com\r\nSubject: many\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
  for (int i = 0; i < kLetterParts + 500; i++)
    s += "--m\r\nContent-Type: text/plain; name=\"f" + std::to_string(i) + ".txt\"\r\n\r\nx\r\n";
  s += "--m--\r\n";
  Read got = readRaw(s);
  // The multipart itself is the first part counted.
  ASSERT_EQ(got.files.size(), size_t(kLetterParts - 1));
  EXPECT_EQ(got.files.front().name, "f0.txt");
  EXPECT_EQ(got.files.back().name, "f" + std::to_string(kLetterParts - 2) + ".txt");
}

// The lines that declare a multipart or an enclosed letter are counted wherever they fall, in any case and with
// the value folded, and no other line is: as many as a letter may have parts still parse, one more is refused.
TEST(LetterReading, DeclaredContainersAreCountedLineByLine) {
  const std::vector<std::string> counted = {"Content-Type: multipart/mixed", "content-type:multipart/x",
                                            "CONTENT-TYPE :\r\n message/rfc822", "Content-type:\t Multipart/Alternative"};
  const std::vector<std::string> others = {"Content-Typo: multipart/mixed", "xContent-Type: multipart/mixed",
                                           "content-type: text/plain",      "Content-Type multipart/mixed",
                                           "Content-Type: multi",           "c"};
  auto letter = [&](int declared) {
    std::string s = "From: zed@example.com\r\nSubject: lines\r\nContent-Type: text/plain\r\n\r\n";
    for (int i = 0; i < declared; i++) {
      // A line of Cs of every length moves the next line's start across every alignment.
      s += std::string(size_t(i % 37), 'c') + "\r\n" + counted[size_t(i) % counted.size()] + "\r\n";
      s += others[size_t(i) % others.size()] + "\n";
    }
    return s;
  };
  EXPECT_TRUE(parseLetter(letter(kLetterParts)).ok());
  EXPECT_FALSE(parseLetter(letter(kLetterParts + 1)).ok());
}

TEST(LetterReading, BottomlessLetterIsRefused) {
  auto letter = parseLetter(nested(100000));
  EXPECT_FALSE(letter.ok());
}

}  // namespace
}  // namespace torvane
