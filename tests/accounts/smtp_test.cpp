/*
 * Runs smtpDeliver, smtpSend and sendLetter against a fake SMTP server on a loopback address and
 * checks what crossed the wire, what was logged and which error came back. The fixture first fixes
 * the SMTP and certificate environment variables. A test then starts a server, which fixes the
 * port, puts that port in SMTP_PORT and sends. Afterwards it reads the recorded session: the verbs
 * in order, the bytes sent in the clear and the letter as received. The server must be up before
 * the send, since its port isn't known earlier.
 */
#include "accounts/smtp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "accounts/letters.h"
#include "base/log.h"
#include "fakes/fake_smtp.h"
#include "fakes/scoped_env.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::FakeSmtp;
using testing::FakeSmtpOptions;
using testing::SmtpSession;

const std::string kFrom = "sender@torvane.test";
const std::string kTo = "reader@example.com";
const std::string kPass = "s3cret-pass";
// "\0ann\0s3cret-pass" in Base64: what AUTH PLAIN carries.
const std::string kAuthLine = "AUTH PLAIN AGFubgBzM2NyZXQtcGFzcw==";
// Ends in CRLF already, so the received message can equal it exactly; a last line without one
// would gain it on the way.
const std::string kMessage = "Subject: hello\r\n\r\nhello there\r\n";

using Verbs = std::vector<std::string>;

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("SMTP_USER", "ann");
    env.set("SMTP_PASS", kPass);
    // Host and port start unset so that values from the machine's own environment can't steer a
    // test to a real server. A test that needs them sets them itself.
    env.unset("SMTP_HOST");
    env.unset("SMTP_PORT");
    // Only the roots a test names are trusted, so no machine's own roots change an outcome.
    env.set("SSL_CERT_FILE", dir.path() + "/no-roots.pem");
    // OpenSSL finds roots in a directory by hash-based file names, so a .pem that cert() writes
    // here isn't trusted just by lying in it.
    env.set("SSL_CERT_DIR", dir.path());
  }

  // A certificate for the names, trusted or not.
  std::string cert(const std::string& stem, const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                   bool trusted) {
    std::string c = dir.path() + "/" + stem + ".pem", k = dir.path() + "/" + stem + ".key";
    testing::makeSelfSigned(c, k, dns, ips);
    // A self-signed certificate is its own root, so naming its file as the root file is enough to
    // trust it. Each trusted call replaces the root before it, so only the latest one counts.
    if (trusted) env.set("SSL_CERT_FILE", c);
    return stem;
  }
  // Rebuilds the paths that cert() wrote for the same stem, so cert() has to run first.
  FakeSmtpOptions tlsOptions(const std::string& stem, const std::string& address) {
    FakeSmtpOptions o;
    o.address = address;
    o.certFile = dir.path() + "/" + stem + ".pem";
    o.keyFile = dir.path() + "/" + stem + ".key";
    return o;
  }

  // The port travels through SMTP_PORT, which stays set after the call, so later direct calls in
  // the same test reach the same server. The host is passed as an argument and SMTP_HOST isn't
  // touched.
  Err deliver(FakeSmtp& fake, const std::string& host, const std::string& message = kMessage) {
    env.set("SMTP_PORT", std::to_string(fake.port()));
    return smtpDeliver(host, kFrom, kTo, message);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

bool holds(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST_F(SmtpTest, PlainExchangeToLoopbackGoesInOrder) {
  FakeSmtpOptions o;
  o.extensions = {"8BITMIME", "SMTPUTF8", "AUTH PLAIN LOGIN"};
  FakeSmtp fake(o);
  Err err = deliver(fake, "127.0.0.1");
  ASSERT_FALSE(err) << err->text();
  SmtpSession s = fake.sessions(1).at(0);
  std::vector<std::string> lines;
  for (const auto& l : s.lines) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"EHLO localhost", kAuthLine,
                                             "MAIL FROM:<sender@torvane.test> BODY=8BITMIME SMTPUTF8",
                                             "RCPT TO:<reader@example.com>", "DATA", "QUIT"}));
  EXPECT_EQ(s.message(), kMessage);
}

TEST_F(SmtpTest, HeloWhenEhloIsRefusedAndNoParametersUnoffered) {
  FakeSmtpOptions o;
  o.refuseEhlo = true;
  FakeSmtp fake(o);
  Err err = deliver(fake, "localhost");
  ASSERT_FALSE(err) << err->text();
  SmtpSession s = fake.sessions(1).at(0);
  // HELO brings no list of extensions, yet the login is still tried. MAIL then goes out bare,
  // without BODY or SMTPUTF8.
  EXPECT_EQ(s.verbs(), (Verbs{"EHLO", "HELO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(s.lines[1].text, "HELO localhost");
  EXPECT_EQ(s.lines[3].text, "MAIL FROM:<sender@torvane.test>");
}

// 127.0.0.2 is loopback to the machine but not one of the names that may take a password in the clear.
TEST_F(SmtpTest, StartTlsComesBeforeAuthForIpAndName) {
  // An IP host is checked against the certificate's IP entries and a name against its DNS entries,
  // so there is a case for each. The localhost case also shows that TLS is taken when offered,
  // even where a clear password would be allowed.
  struct Case {
    std::string host, address;
    std::vector<std::string> dns, ips;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", {}, {"127.0.0.2"}},
      {"localhost", "127.0.0.1", {"localhost"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string stem = cert("server-" + c.host, c.dns, c.ips, true);
    FakeSmtpOptions o = tlsOptions(stem, c.address);
    o.extensions = {"AUTH PLAIN"};
    FakeSmtp fake(o);
    Err err = deliver(fake, c.host);
    ASSERT_FALSE(err) << err->text();
    SmtpSession s = fake.sessions(1).at(0);
    // The second EHLO is needed because what the server said before TLS no longer counts. This is
    // an ASSERT because the lines below index into the session.
    ASSERT_EQ(s.verbs(), (Verbs{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}));
    for (size_t i = 0; i < s.lines.size(); i++) EXPECT_EQ(s.lines[i].tls, i >= 2) << s.lines[i].text;
    EXPECT_EQ(s.lines[3].text, kAuthLine);
    EXPECT_FALSE(holds(s.plainBytes, "AUTH"));
    // These are the first characters of the encoded credentials in kAuthLine, so even a partly
    // sent login would be noticed.
    EXPECT_FALSE(holds(s.plainBytes, "AGFubg"));
    EXPECT_EQ(s.message(), kMessage);
  }
}

TEST_F(SmtpTest, NoTlsToAnOutsideNameSendsNoPassword) {
  FakeSmtpOptions o;
  o.address = "127.0.0.2";
  o.extensions = {"AUTH PLAIN"};
  FakeSmtp fake(o);
  Err err = deliver(fake, "127.0.0.2");
  ASSERT_TRUE(err);
  EXPECT_TRUE(holds(err->text(), "unencrypted")) << err->text();
  SmtpSession s = fake.sessions(1).at(0);
  // The client gives up right after the EHLO reply, without a QUIT.
  EXPECT_EQ(s.verbs(), (Verbs{"EHLO"}));
  EXPECT_FALSE(holds(s.plainBytes, "AGFubg"));
  EXPECT_FALSE(holds(s.plainBytes, kPass));
}

TEST_F(SmtpTest, CertificateProblemsEndTheDelivery) {
  struct Case {
    const char* why;
    std::vector<std::string> dns, ips;
    bool trusted;
    const char* reason;  // OpenSSL's words for the failed check
  } cases[] = {
      {"untrusted", {}, {"127.0.0.2"}, false, "self-signed"},
      {"wrong name", {"other.test"}, {"127.0.0.9"}, true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.trusted) cert("roots", {"roots.test"}, {}, true);  // some other root is trusted
    std::string stem = cert(std::string("server-") + (c.trusted ? "t" : "u"), c.dns, c.ips, c.trusted);
    FakeSmtp fake(tlsOptions(stem, "127.0.0.2"));
    Err err = deliver(fake, "127.0.0.2");
    ASSERT_TRUE(err);
    EXPECT_TRUE(holds(err->text(), "tls")) << err->text();
    EXPECT_TRUE(holds(err->text(), c.reason)) << err->text();
    SmtpSession s = fake.sessions(1).at(0);
    // The handshake fails after STARTTLS, so the second EHLO and the login are never sent.
    EXPECT_EQ(s.verbs(), (Verbs{"EHLO", "STARTTLS"}));
    EXPECT_TRUE(s.tlsFailed);
    EXPECT_FALSE(holds(s.plainBytes, "AGFubg"));
  }
}

TEST_F(SmtpTest, WordsSentAheadOfTheHandshakeEndTheDelivery) {
  std::string stem = cert("server", {}, {"127.0.0.2"}, true);
  FakeSmtpOptions o = tlsOptions(stem, "127.0.0.2");
  // The certificate is trusted and matches, so the stray text is the only reason to stop. Text
  // received in the clear could otherwise be read as a reply that came under TLS.
  o.strayAfterStartTLS = true;
  FakeSmtp fake(o);
  Err err = deliver(fake, "127.0.0.2");
  ASSERT_TRUE(err);
  EXPECT_EQ(fake.sessions(1).at(0).verbs(), (Verbs{"EHLO", "STARTTLS"}));
}

TEST_F(SmtpTest, DotsAtLineStartsAreDoubledAndLineEndsMadeWhole) {
  FakeSmtp fake(FakeSmtpOptions{});
  std::string message = "Subject: dots\r\n\r\n.starts\r\n..two\r\n.\r\nmid.dot\r\nbare\nlf\r\nlast";
  Err err = deliver(fake, "127.0.0.1", message);
  ASSERT_FALSE(err) << err->text();
  SmtpSession s = fake.sessions(1).at(0);
  // A dot is added only at a line start: ".starts" becomes "..starts" and "." becomes "..", while
  // "mid.dot" stays. The bare LF becomes CRLF, and "last" gets a CRLF so that the closing dot
  // stands on its own line. Unlike message(), data keeps the doubled dots and that closing line.
  EXPECT_EQ(s.data, "Subject: dots\r\n\r\n..starts\r\n...two\r\n..\r\nmid.dot\r\nbare\r\nlf\r\nlast\r\n.\r\n");
}

TEST_F(SmtpTest, RefusalsAreErrorsAndStopTheExchange) {
  struct Case {
    const char* why;
    int authCode, rcptCode;
    const char* words;
    Verbs verbs;
  } cases[] = {
      {"recipient refused", 235, 550, "RCPT TO: 550 5.1.1 no such mailbox", {"EHLO", "AUTH", "MAIL", "RCPT"}},
      {"password refused", 535, 250, "AUTH: 535 5.7.8 no", {"EHLO", "AUTH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeSmtpOptions o;
    o.authCode = c.authCode;
    o.rcptCode = c.rcptCode;
    FakeSmtp fake(o);
    Err err = deliver(fake, "127.0.0.1");
    ASSERT_TRUE(err);
    EXPECT_TRUE(holds(err->text(), c.words)) << err->text();
    // The error names the verb and the server's reply but must not repeat the credentials sent
    // with AUTH.
    EXPECT_FALSE(holds(err->text(), "AGFubg"));
    SmtpSession s = fake.sessions(1).at(0);
    EXPECT_EQ(s.verbs(), c.verbs);
    EXPECT_TRUE(s.data.empty());
  }
}

TEST_F(SmtpTest, AddressesThatCouldCarryCommandsAreRefusedUnsent) {
  FakeSmtp fake(FakeSmtpOptions{});
  env.set("SMTP_HOST", "127.0.0.1");
  // Each value could end the address early or start a new command line. The one with a NUL gives
  // its length, 8 + 1 + 1 = 10, because a plain literal would be cut at the NUL and become a good
  // address.
  const std::string bad[] = {"a@b.test\r\nRCPT TO:<evil@x.test>",
                             "a@b.test\nDATA",
                             "a@b.test\rQUIT",
                             std::string("a@b.test\0x", 10),
                             "a@b.test> SMTPUTF8",
                             "a b@c.test",
                             ""};
  // Must run before the loop: it also sets SMTP_PORT, which the calls below rely on. Without a
  // working server, an unchanged connection count would prove nothing.
  ASSERT_FALSE(deliver(fake, "127.0.0.1"));  // the server itself takes good addresses
  for (const auto& address : bad) {
    SCOPED_TRACE(address);
    size_t before = fake.connections();
    EXPECT_TRUE(smtpDeliver("127.0.0.1", address, kTo, kMessage));
    EXPECT_TRUE(smtpDeliver("127.0.0.1", kFrom, address, kMessage));
    EXPECT_TRUE(smtpSend(address, kTo, kMessage));
    EXPECT_TRUE(smtpSend(kFrom, address, kMessage));
    EXPECT_EQ(fake.connections(), before);
  }
}

TEST_F(SmtpTest, UnsetPortMeans587) {
  // Held in an optional so that construction can fail inside the try while the server outlives it.
  // Binding 587 may need rights the user lacks, or the port may be taken.
  std::optional<FakeSmtp> fake;
  FakeSmtpOptions o;
  o.address = "127.0.0.2";
  o.port = 587;
  try {
    fake.emplace(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 587 can't be bound here: " << e.what();
  }
  // Called directly because deliver() would set SMTP_PORT, and the point is to leave it unset.
  Err err = smtpDeliver("127.0.0.2", kFrom, kTo, kMessage);
  ASSERT_TRUE(err);  // no TLS on that name, so no password and no letter
  EXPECT_EQ(fake->sessions(1).at(0).verbs(), (Verbs{"EHLO"}));
}

TEST_F(SmtpTest, StalledServerIsLeftAfterTheTime) {
  FakeSmtpOptions o;
  o.silent = true;
  FakeSmtp fake(o);
  env.set("SMTP_PORT", std::to_string(fake.port()));
  SmtpLimits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  Err err = smtpDeliver("127.0.0.1", kFrom, kTo, kMessage, limits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(holds(err->text(), "timed out")) << err->text();
  EXPECT_EQ(fake.sessions(1).size(), 1u);  // the connection was closed, so the server saw its end
}

class SmtpLogTest : public SmtpTest {
 protected:
  void SetUp() override {
    SmtpTest::SetUp();
    sink = std::tmpfile();
    setLogSink(sink);
  }
  void TearDown() override {
    // The log has to let go of the file before it is closed, or a later log line would write to a
    // closed stream.
    setLogSink(nullptr);
    std::fclose(sink);
  }
  // Returns the whole log from the start on every call, so a test can call it again for its
  // failure message. The flush comes first so that buffered lines are in the file before it is
  // read.
  std::string logged() {
    std::fflush(sink);
    std::rewind(sink);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    return out;
  }
  FILE* sink = nullptr;
};

TEST_F(SmtpLogTest, UnconfiguredMailIsDroppedAndSaidSo) {
  Err err = smtpSend(kFrom, kTo, kMessage);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "mail not configured");
  EXPECT_TRUE(holds(logged(), "sendMail: SMTP_HOST unset, dropping mail to reader@example.com\n")) << logged();
}

TEST_F(SmtpLogTest, TheLogNamesRecipientAndSizeButNoSecret) {
  const std::string code = "738215";
  std::string message = "Subject: your torvane login code\r\n\r\n" + code + "\r\n";
  // One send succeeds and one is refused, both into the same log. Each turn has a new server, so
  // the port is set again.
  for (int rcpt : {250, 550}) {
    FakeSmtpOptions o;
    o.rcptCode = rcpt;
    FakeSmtp fake(o);
    env.set("SMTP_HOST", "127.0.0.1");
    env.set("SMTP_PORT", std::to_string(fake.port()));
    Err err = smtpSend(kFrom, kTo, message);
    EXPECT_EQ(err.has_value(), rcpt != 250);
  }
  std::string log = logged();
  // The size is that of the message as handed in, here 44 bytes, without the closing dot line.
  std::string size = std::to_string(message.size());
  EXPECT_TRUE(holds(log, "sendMail to reader@example.com: sent (" + size + " bytes)\n")) << log;
  EXPECT_TRUE(holds(
      log, "sendMail to reader@example.com failed (" + size + " bytes): smtp: RCPT TO: 550 5.1.1 no such mailbox\n"))
      << log;
  // The code stands in the message body, so its absence shows that the body isn't logged, whether
  // the send worked or failed.
  EXPECT_FALSE(holds(log, code));
  EXPECT_FALSE(holds(log, kPass));
  EXPECT_FALSE(holds(log, "AGFubg"));
}

TEST_F(SmtpTest, SendLetterReachesTheServerThroughTheDefaultSender) {
  FakeSmtp fake(FakeSmtpOptions{});
  env.set("SMTP_HOST", "127.0.0.1");
  env.set("SMTP_PORT", std::to_string(fake.port()));
  Letter letter;
  letter.text = "hi\r\n.\r\n";
  Err err = sendLetter("torvane", kFrom, kTo, "hello", letter);
  ASSERT_FALSE(err) << err->text();
  SmtpSession s = fake.sessions(1).at(0);
  // The leading CRLF makes sure that To: starts a header line of its own rather than matching
  // inside another one.
  EXPECT_TRUE(holds(s.message(), "\r\nTo: reader@example.com\r\n"));
  // This looks at the raw data, where the letter's lone dot must appear doubled; left single, it
  // would have ended the message early.
  EXPECT_TRUE(holds(s.data, "\r\nhi\r\n..\r\n"));
}

}  // namespace
}  // namespace torvane
