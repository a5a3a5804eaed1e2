/*
 * Runs a real HTTP server on a loopback port and talks to it over sockets, checking what a client
 * sees on the wire and what a handler may rely on. A test hands its handler to the server, sends
 * raw requests and compares the answers, often several on one connection to show that the stream
 * stays in step. Handlers run on the server's threads, so state they share with a test goes
 * through atomics, signals or a mutex. The last tests cover who is let in at accept, which
 * addresses can be listened on, and closing while the server is busy, idle or not yet serving.
 */
#include "base/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "places/refusals.h"
#include "support/http_client.h"
#include "support/background_server.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Conn;

// Holds one server per test. A test calls start() with its handler before it uses port, and
// TearDown closes the server if one was started.
class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h) {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide;
    // the number chosen ends up in port.
    auto s = HttpServer::listen("127.0.0.1:0", std::move(h));
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  }
  void TearDown() override {
    if (server) server->close();
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(ServerTest, SmallAnswerGetsLengthDateAndSniffedType) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/html") w.write("<!DOCTYPE html><p>hi");
    else if (r.path == "/empty") {
    } else if (r.path == "/typed") {
      // A type set by the handler wins over sniffing, even though the body looks like HTML. For
      // /empty nothing is written, so there is nothing to sniff: the answer has length 0 and no
      // type at all.
      w.header().set("Content-Type", "text/css");
      w.write("<html>");
    }
  });
  Answer a = testing::fetch(port, "GET", "/html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-length"), "20");
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(a.header("date").empty());
  EXPECT_EQ(a.body, "<!DOCTYPE html><p>hi");
  Answer e = testing::fetch(port, "GET", "/empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header("content-length"), "0");
  EXPECT_FALSE(e.has("content-type"));
  EXPECT_EQ(testing::fetch(port, "GET", "/typed").header("content-type"), "text/css");
}

// The header block as sent, byte for byte: the handler's fields in the order it left them, those the server adds
// after them, a field it set twice standing where it set it last, and a field holding a line break left out.
TEST_F(ServerTest, TheHeaderBlockKeepsTheFieldsInTheirOrder) {
  start([](ResponseWriter& w, Request& r) {
    Headers& h = w.header();
    if (r.path == "/own") {
      h.set("x-first", "1");
      h.set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
      h.set("Connection", "upgrade");
      h.set("X-Last", "2");
    } else if (r.path == "/bad-length") {
      // A length that is not a number is dropped, and the server counts the body itself. The bad
      // field must not go out beside the server's own, since a client could not tell which one to
      // follow.
      h.set("Content-Length", "abc");
      h.set("X-After", "1");
    } else if (r.path == "/empty-length") {
      h.set("Content-Length", "");
      h.set("X-After", "1");
    } else if (r.path == "/again") {
      h.set("X-A", "1");
      h.set("X-B", "2");
      // set() removes the earlier X-A and puts the new one at the end, so X-B comes out first.
      // add() keeps what is there, which is why both X-C fields are sent.
      h.set("x-a", "3");
      h.add("X-C", "4");
      h.add("X-C", "5");
    } else if (r.path == "/break") {
      // Written as it stands, this value would end its line and start a header field named
      // Injected. The whole field is left out, not just the part after the break.
      h.set("X-Bad", "a\r\nInjected: yes");
      h.set("X-Good", "1");
    } else if (r.path == "/close") {
      // closeAfterAnswer() outweighs the handler's own Connection field: keep-alive disappears,
      // and the server's Connection: close stands among the fields it adds at the end.
      h.set("Connection", "keep-alive");
      h.set("X-After", "1");
      w.closeAfterAnswer();
    } else if (r.path == "/flushed") {
      h.set("X-After", "1");
      w.write("hey");
      // The flush sends the header before the handler has finished, so the full length is not
      // known and the answer is chunked. The return then skips the common write, which would add a
      // second hey.
      w.flush();
      return;
    }
    w.write("hey");
  });
  const std::string date = "Date: ~\r\n", type = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request, want;
  };
  const std::vector<Case> cases = {
      {"GET /plain HTTP/1.1", "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\n" + date + "\r\nhey"},
      {"GET /own HTTP/1.1",
       "HTTP/1.1 200 OK\r\nX-First: 1\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nConnection: upgrade\r\nX-Last: 2\r\n" +
           type + "Content-Length: 3\r\n\r\nhey"},
      {"GET /bad-length HTTP/1.1", "HTTP/1.1 200 OK\r\nX-After: 1\r\n" + type + "Content-Length: 3\r\n" + date + "\r\nhey"},
      {"GET /empty-length HTTP/1.1",
       "HTTP/1.1 200 OK\r\nX-After: 1\r\n" + type + "Content-Length: 3\r\n" + date + "\r\nhey"},
      {"GET /again HTTP/1.1",
       "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-A: 3\r\nX-C: 4\r\nX-C: 5\r\n" + type + "Content-Length: 3\r\n" + date + "\r\nhey"},
      {"GET /break HTTP/1.1", "HTTP/1.1 200 OK\r\nX-Good: 1\r\n" + type + "Content-Length: 3\r\n" + date + "\r\nhey"},
      {"GET /close HTTP/1.1",
       "HTTP/1.1 200 OK\r\nX-After: 1\r\n" + type + "Content-Length: 3\r\nConnection: close\r\n" + date + "\r\nhey"},
      {"GET /plain HTTP/1.0",
       "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\nConnection: close\r\n" + date + "\r\nhey"},
      {"GET /plain HTTP/1.0\r\nConnection: keep-alive",
       "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\nConnection: keep-alive\r\n" + date + "\r\nhey"},
      {"HEAD /plain HTTP/1.1", "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\n" + date + "\r\n"},
      {"GET /flushed HTTP/1.1",
       "HTTP/1.1 200 OK\r\nX-After: 1\r\n" + type + "Transfer-Encoding: chunked\r\n" + date + "\r\n3\r\nhey\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Conn conn(port);
    ASSERT_TRUE(conn.send(c.request + "\r\nHost: a\r\n\r\n"));
    std::string got;
    // The Date the server made is of its fixed length; it is written as "~" to compare.
    const size_t dateLength = 29;
    bool made = c.want.find(date) != std::string::npos;
    // The connection may stay open after the answer, so the loop counts bytes instead of waiting
    // for a close. With a Date made by the server, the single "~" stands for 29 characters, and
    // the sum is the expected size minus 1 plus 29.
    while (got.size() < c.want.size() - 1 + (made ? dateLength : 0)) {
      std::string more = conn.readSome(5000);
      if (more.empty()) break;
      got += more;
    }
    // The text searched for is 8 characters long, so the date itself starts at at + 8. Once it is
    // replaced by "~", the rest can be compared byte for byte.
    size_t at = made ? got.find("\r\nDate: ") : std::string::npos;
    if (at != std::string::npos && got.size() >= at + 8 + dateLength) got.replace(at + 8, dateLength, "~");
    EXPECT_EQ(got, c.want) << c.request;
  }
}

// The Date header names the second the answer was made, as IMF-fixdate, also on a
// keep-alive connection that outlives a second.
TEST_F(ServerTest, DateIsTheSecondOfTheAnswer) {
  start([](ResponseWriter& w, Request&) { w.write("x"); });
  auto fixdate = [](time_t t) {
    tm g{};
    gmtime_r(&t, &g);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return std::string(buf);
  };
  Conn c(port);
  std::string first;
  for (int i = 0; i < 3; i++) {
    time_t before = time(nullptr);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(c.read(a));
    time_t after = time(nullptr);
    std::string date = a.header("date");
    // The clock may tick between sending the request and reading the answer, so the second before
    // and the second after both count as right.
    EXPECT_TRUE(date == fixdate(before) || date == fixdate(after)) << date;
    if (i == 0) first = date;
    // The pause of 1.1 seconds falls between the second and the third request. The third answer
    // must therefore carry a later date than the first, which fails if a date once formatted is
    // reused for the life of the connection.
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (i == 2) {
      EXPECT_NE(date, first);
    }
  }
}

TEST_F(ServerTest, LargeOrFlushedAnswersAreChunkedUnlessLengthIsSet) {
  const std::string big(100000, 'x');
  start([&](ResponseWriter& w, Request& r) {
    // With the length given beforehand, the header can go out early and the body follows
    // unchunked. Without it, 100000 bytes in two writes are too many to hold back for counting, so
    // the server switches to chunks.
    if (r.path == "/sized") w.header().set("Content-Length", std::to_string(big.size()));
    w.write(big.substr(0, 50000));
    w.write(big.substr(50000));
  });
  Answer a = testing::fetch(port, "GET", "/big");
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.body, big);
  Answer b = testing::fetch(port, "GET", "/sized");
  EXPECT_FALSE(b.chunked);
  EXPECT_EQ(b.header("content-length"), "100000");
  EXPECT_EQ(b.body, big);
}

TEST_F(ServerTest, HeadAnd204And304CarryNoBody) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/204") w.writeHeader(204);
    else if (r.path == "/304") w.writeHeader(304);
    else w.write("hello");
  });
  Conn c(port);
  // Four requests go out in one send, and their answers come back in order on the same connection.
  // A body sent by mistake for HEAD, 204 or 304 would be read as the start of the next answer and
  // spoil the checks that follow.
  ASSERT_TRUE(
      c.send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\nGET /204 HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /304 HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a, true));
  // The answer to HEAD still states the 5 bytes that a GET would have brought.
  EXPECT_EQ(a.header("content-length"), "5");
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.has("content-length"));
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 304);
  // The pipelined GET after them comes whole: nothing stray was sent for the others.
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
}

TEST_F(ServerTest, ContinueIsSentOnTheFirstBodyRead) {
  start([](ResponseWriter& w, Request& r) {
    // This read is what makes the server send 100 Continue. The client below holds its body back
    // until that line arrives, so without it both sides would wait for each other.
    auto body = r.readUpTo(1 << 20);
    w.write("got " + (body ? *body : body.error().text()));
  });
  Conn c(port);
  ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim line must arrive alone, as the handler cannot answer before it has the five bytes.
  EXPECT_EQ(c.readSome(5000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.body, "got hello");
}

TEST_F(ServerTest, NoBodyLimitInTheEngine) {
  start([](ResponseWriter& w, Request& r) {
    char buf[65536];
    size_t total = 0;
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      // A read of 0 marks the end of the body. A failed read ends the loop too, and the total then
      // comes out too small for the comparison with the 5 MiB sent.
      if (!n || *n == 0) break;
      total += *n;
    }
    w.write(std::to_string(total));
  });
  std::string body(5 << 20, 'z');
  EXPECT_EQ(testing::fetch(port, "POST", "/up", "", body).body, std::to_string(body.size()));
  // Chunked bodies too.
  Conn c(port);
  // The two chunks hold 3 and 2 bytes. The answer 5 shows that the handler sees the joined content
  // without the size lines.
  ASSERT_TRUE(
      c.send("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.body, "5");
}

TEST_F(ServerTest, HeaderLimitIsOneMebibyte) {
  start([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.header.get("X-Big").size())); });
  // The two sizes stand on either side of 1048576 bytes: 900 KiB is 921600 and passes, 1100 KiB is
  // 1126400 and gets 431. They bracket the limit without testing its exact byte.
  std::string fits(900 * 1024, 'h');
  EXPECT_EQ(testing::fetch(port, "GET", "/", "X-Big: " + fits + "\r\n").body, std::to_string(fits.size()));
  std::string over(1100 * 1024, 'h');
  EXPECT_EQ(testing::fetch(port, "GET", "/", "X-Big: " + over + "\r\n").status, 431);
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::atomic<int> served{0};
  start([&](ResponseWriter& w, Request& r) { w.write(std::to_string(++served)); });
  Conn c(port);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(c.read(a));
    EXPECT_EQ(a.body, std::to_string(i));
  }
  // A body the handler never read is read away, and the next request still follows.
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  // The first read takes the answer to the POST, which is number 4, and the second that of the
  // GET, number 5. If the ten unread bytes stayed in the stream, the next request line would begin
  // with 0123456789GET.
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.body, "5");
}

TEST_F(ServerTest, FlushedWriteReachesTheClientBeforeTheHandlerReturns) {
  Signal seen;
  start([&](ResponseWriter& w, Request& r) {
    w.write("first");
    w.flush();
    // The handler waits here until the client has looked at the first part, so "second" cannot
    // have been written by then. The limit of 10 seconds lets the handler finish even if the
    // client's side fails and the signal is not given.
    seen.waitUntil(Clock::now() + std::chrono::seconds(10));
    w.write("second");
  });
  Conn c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got = c.readSome(5000);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("first"), std::string::npos);
  EXPECT_EQ(got.find("second"), std::string::npos);
  seen.close();
  std::string rest;
  // The rest may come in several pieces, so reading goes on until the closing chunk of size 0
  // shows up, for at most 50 reads.
  for (int i = 0; i < 50 && rest.find("0\r\n\r\n") == std::string::npos; i++) rest += c.readSome(200);
  EXPECT_NE(rest.find("second"), std::string::npos);
}

TEST_F(ServerTest, ClientHangupCancelsTheRequestContext) {
  Signal started, cancelled;
  start([&](ResponseWriter& w, Request& r) {
    started.close();
    // The handler neither reads nor writes while it waits, so no failed call can tell it that the
    // client has gone. The server has to notice the hangup itself and fire the context's signal.
    if (r.ctx.done().waitUntil(Clock::now() + std::chrono::seconds(10))) cancelled.close();
  });
  Conn c(port);
  ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Hanging up before the handler runs would test something else, so the client waits for this
  // signal first.
  ASSERT_TRUE(started.waitUntil(Clock::now() + std::chrono::seconds(5)));
  auto gone = Clock::now();
  c.close();
  ASSERT_TRUE(cancelled.waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(1));
}

TEST_F(ServerTest, AThrowingHandlerGets500AndTheServerCarriesOn) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.write("fine");
  });
  Conn c(port);
  ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\nHost: a\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 500);
  // After an exception the client gets its 500 and the connection ends, but the server does not:
  // the fetch below is served on a new connection.
  EXPECT_TRUE(c.closedWithin(5000));
  EXPECT_EQ(testing::fetch(port, "GET", "/ok").body, "fine");
}

TEST_F(ServerTest, SmallBodyOverItsLimitClosesAfterTheAnswer) {
  start([](ResponseWriter& w, Request& r) {
    // smallBody() gets the writer as well as the request. Going over its limit leads to a closed
    // connection although this handler does not ask for one, whereas the two-byte body further
    // down leaves its connection open.
    auto body = smallBody(w, r);
    if (!body) return refuse(w, body.error());
    w.write("ok " + *body);
  });
  Conn c(port);
  std::string big(5000, 'a');
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + big));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header("connection"), "close");
  EXPECT_TRUE(c.closedWithin(5000));
  Conn d(port);
  ASSERT_TRUE(d.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(d.read(a));
  EXPECT_EQ(a.body, "ok hi");
  EXPECT_FALSE(d.closedWithin(200));
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  start([](ResponseWriter& w, Request& r) { w.write("x"); });
  Conn c(port);
  // The characters zz are not hex digits, so the path cannot be decoded. The header line in the
  // second request has no colon and so no name. Both get 400 instead of the handler's x.
  ASSERT_TRUE(c.send("GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::fetch(port, "GET", "/", "Bad Header Line\r\n").status, 400);
}

TEST_F(ServerTest, AMalformedHostIsRefused) {
  start([](ResponseWriter& w, Request& r) { w.write("host " + r.host); });
  struct Case {
    std::string hosts;  // the Host lines
    int code;
    std::string body;
  };
  // Accepted hosts reach the handler exactly as sent, with their capitals, port and IPv6 brackets,
  // and an empty Host is allowed. A slash, an @, a space or a quote makes the header malformed,
  // and two Host lines are refused with a message of their own.
  const std::vector<Case> cases = {
      {"Host: site.example\r\n", 200, "host site.example"},
      {"Host: Site.Example:8080\r\n", 200, "host Site.Example:8080"},
      {"Host: [::1]:3000\r\n", 200, "host [::1]:3000"},
      {"Host: \r\n", 200, "host "},
      {"Host: site.example/../x\r\n", 400, "400 Bad Request: malformed Host header\n"},
      {"Host: news@site.example\r\n", 400, "400 Bad Request: malformed Host header\n"},
      {"Host: site example\r\n", 400, "400 Bad Request: malformed Host header\n"},
      {"Host: site.example\"\r\n", 400, "400 Bad Request: malformed Host header\n"},
      {"Host: a.example\r\nHost: b.example\r\n", 400, "400 Bad Request: too many Host headers\n"},
  };
  for (const auto& c : cases) {
    Conn conn(port);
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\n" + c.hosts + "\r\n"));
    Answer a;
    ASSERT_TRUE(conn.read(a)) << c.hosts;
    EXPECT_EQ(a.status, c.code) << c.hosts;
    EXPECT_EQ(a.body, c.body) << c.hosts;
  }
}

// Gives the port at one end of an IPv4 socket, or -1 if the system call fails. The server's peer
// port is the client's own port, and so a connection noted by the admission test can be matched to
// a Conn.
int portOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return got == 0 ? ntohs(a.sin_port) : -1;
}

// The admission test is asked once a connection, with its socket, as it is accepted: a connection it lets in is
// served for all its requests whatever it would say later, and one it turns away is closed with nothing read or
// written.
TEST(ServerAdmit, AskedOnceAConnectionAsItIsAccepted) {
  // Shared by the handler, the admission test and the test body, which run on different threads:
  // mu guards ports, and the other two fields are atomic. Both callbacks hold the shared pointer,
  // so the state lives as long as the server can call them.
  struct Seen {
    std::mutex mu;
    std::vector<int> ports;  // the peer's port of each connection asked about
    std::atomic<bool> letIn{true};
    std::atomic<int> served{0};
  };
  auto seen = std::make_shared<Seen>();
  auto s = HttpServer::listen(
      "127.0.0.1:0",
      [seen](ResponseWriter& w, Request&) {
        seen->served++;
        w.write("in");
      },
      Deadlines(), nullptr,
      [seen](int fd) {
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->ports.push_back(portOf(fd, true));
        return seen->letIn.load();
      });
  std::unique_ptr<HttpServer> server;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Conn in(port);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(in.send(get));
    Answer a;
    ASSERT_TRUE(in.read(a));
    EXPECT_EQ(a.body, "in");
  }
  // From here on new connections are turned away. The one already open must not notice, as the
  // answer is settled at accept and not for each request.
  seen->letIn = false;
  Conn out(port);
  ASSERT_TRUE(out.send(get));
  EXPECT_EQ(out.readSome(10000), "");
  EXPECT_TRUE(out.closedWithin(10000));
  // The one let in carries on, and is not asked again.
  ASSERT_TRUE(in.send(get));
  Answer a;
  ASSERT_TRUE(in.read(a));
  EXPECT_EQ(a.body, "in");
  // Three requests before the change and one after it, all on the first connection. The request
  // sent on the refused one did not reach the handler.
  EXPECT_EQ(seen->served, 4);
  std::lock_guard<std::mutex> lock(seen->mu);
  // Two entries for two connections, in the order they came, although the first carried four
  // requests.
  EXPECT_EQ(seen->ports, (std::vector<int>{portOf(in.fd(), false), portOf(out.fd(), false)}));
  server->close();
}

TEST(ServerListen, RefusesATakenAddress) {
  auto first = HttpServer::listen("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.ok());
  // The first server is still held here, so its port is taken and listen() must report an error
  // instead of sharing it. An address without a port is refused as well.
  auto second = HttpServer::listen("127.0.0.1:" + std::to_string((*first)->port()), [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(HttpServer::listen("127.0.0.1", [](ResponseWriter&, Request&) {}).ok());
}

// close() may come from any thread, several at once, while connections are being
// accepted; each returns only when the address is free again, and open connections
// carry on.
TEST(ServerClose, ManyClosesBesideAcceptsFreeTheAddress) {
  for (int round = 0; round < 20; round++) {
    auto s = HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.write("ok"); });
    ASSERT_TRUE(s.ok()) << s.error().text();
    std::unique_ptr<HttpServer> server = std::move(*s);
    server->serveInBackground();
    int port = server->port();
    // Connected before any close() but silent until after them, this connection shows at the end
    // of the round that closing stops new connections and leaves open ones alone.
    Conn open(port);
    ASSERT_TRUE(open.ok());

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
      clients.emplace_back([&] {
        while (!stop)
          if (testing::fetch(port, "GET", "/").status == 200) answered++;
      });
    // Waits until requests are really being served, so that the closes below meet a busy accept
    // loop.
    for (int i = 0; i < 1000 && answered < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(answered.load(), 4);

    // Holds the four closers back until they all exist, so that their calls to close() overlap as
    // much as possible.
    std::atomic<bool> go{false};
    std::mutex oneAtATime;
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; i++)
      closers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        server->close();
        // Returned: nothing listens there any more, so the address can be taken again.
        std::lock_guard<std::mutex> lock(oneAtATime);
        // The mutex is needed because two closers listening on the same port at once would refuse
        // each other. The new listener is declared after the lock and so is destroyed before the
        // lock is released, which leaves the port free for the next closer.
        auto again = HttpServer::listen("127.0.0.1:" + std::to_string(port), [](ResponseWriter&, Request&) {});
        EXPECT_TRUE(again.ok()) << "round " << round;
      });
    go = true;
    for (auto& t : closers) t.join();
    // The clients stop only after the closers are done, so there is traffic during the closes. A
    // fetch that fails then is simply not counted.
    stop = true;
    for (auto& t : clients) t.join();

    ASSERT_TRUE(open.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(open.read(a)) << "round " << round;
    EXPECT_EQ(a.body, "ok");
    server->close();  // again: nothing more happens
  }
}

// With no traffic beside it (which would hide it from the thread sanitizer), a close that
// meets the loop waiting in accept.
TEST(ServerClose, ACloseMeetsTheLoopWaitingInAccept) {
  for (int round = 0; round < 5; round++) {
    auto s = HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.write("x"); });
    ASSERT_TRUE(s.ok());
    int port = (*s)->port();
    (*s)->serveInBackground();
    // Gives the serving thread time to reach accept, the state this test is about. The listen()
    // below succeeds only if the woken loop has let go of the port by the time close() returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*s)->close();
    EXPECT_TRUE(HttpServer::listen("127.0.0.1:" + std::to_string(port), [](ResponseWriter&, Request&) {}).ok());
  }
}

TEST(ServerClose, AHandlerMayCloseItsServer) {
  HttpServer* self = nullptr;
  auto s = HttpServer::listen("127.0.0.1:0", [&](ResponseWriter& w, Request&) {
    // If close() waited for running handlers, it would wait here for its own caller. It has to
    // return while this request is still open, and the answer must still go out afterwards.
    self->close();
    w.write("closed");
  });
  ASSERT_TRUE(s.ok());
  std::unique_ptr<HttpServer> server = std::move(*s);
  // The handler reads this pointer through a reference, so it is set before the serving thread
  // starts and before the first request.
  self = server.get();
  int port = server->port();
  std::thread serving([&] { server->serve(); });
  EXPECT_EQ(testing::fetch(port, "GET", "/").body, "closed");
  serving.join();  // serve() returns once closed
  // Status 0 stands for no answer at all, as nothing listens on the port any more.
  EXPECT_EQ(testing::fetch(port, "GET", "/").status, 0);
}

// Here serve() runs on the test's own thread, so a server that forgot it had been closed would
// hang the test instead of failing a check.
TEST(ServerClose, ClosedBeforeServingServesNothing) {
  auto s = HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.write("x"); });
  ASSERT_TRUE(s.ok());
  int port = (*s)->port();
  (*s)->close();
  (*s)->serve();  // returns at once
  EXPECT_TRUE(HttpServer::listen("127.0.0.1:" + std::to_string(port), [](ResponseWriter&, Request&) {}).ok());
}

}  // namespace
}  // namespace torvane
