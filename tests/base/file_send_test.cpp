// Files served over a real connection: the server's writer sends a small file with its header in one call and a
// larger one by sendfile, and either must answer byte for byte as the content server promises: ranges at the
// file's edges, HEAD, a keep-alive connection that goes on after, and a file that changes size once looked at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/http/content.h"
#include "base/http/server.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/background_server.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Conn;

// Serves DIR/NAME for GET /NAME; what happens between the fstat and the answer is the test's.
class FileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::listen("127.0.0.1:0", [this](ResponseWriter& w, Request& r) {
      std::string path = dir.path() + r.path;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return httpError(w, "404 page not found", 404);
      struct stat st;
      ::fstat(fd, &st);
      if (between) between(path);
      w.header().set("ETag", "\"t\"");
      FdContent src(fd, int64_t(st.st_size));
      serveContent(w, r, r.path, src);
      ::close(fd);
    });
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  }
  void TearDown() override { server->close(); }

  // Bytes that show any misplaced offset: no two 4-byte runs alike.
  static std::string pattern(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; i++) s += std::to_string(i) + ",";
    s.resize(n);
    return s;
  }

  testing::TempDir dir;
  std::function<void(const std::string&)> between;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(FileSend, RangesAtTheEdgesOfSmallAndLargeFiles) {
  // One below the size read with its header, one that goes by sendfile.
  for (size_t size : {size_t(1000), size_t(300000)}) {
    std::string body = pattern(size);
    testing::spit(dir.path() + "/f.bin", body);
    std::string n = std::to_string(size), last = std::to_string(size - 1);
    struct Case {
      std::string range;
      int status;
      int64_t start, length;  // of the body expected; -1: none
    } cases[] = {
        {"", 200, 0, int64_t(size)},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=" + last + "-", 206, int64_t(size) - 1, 1},
        {"bytes=-1", 206, int64_t(size) - 1, 1},
        {"bytes=0-" + last, 206, 0, int64_t(size)},
        {"bytes=10-" + std::to_string(size + 500), 206, 10, int64_t(size) - 10},
        {"bytes=-" + std::to_string(size + 7), 206, 0, int64_t(size)},
        {"bytes=" + n + "-", 416, 0, -1},
    };
    // All on one keep-alive connection: each answer must end exactly where its length says.
    Conn c(port);
    for (const auto& k : cases) {
      std::string what = n + " bytes, Range " + k.range;
      std::string extra = k.range.empty() ? "" : "Range: " + k.range + "\r\n";
      ASSERT_TRUE(c.send("GET /f.bin HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n")) << what;
      Answer a;
      ASSERT_TRUE(c.read(a)) << what;
      EXPECT_EQ(a.status, k.status) << what;
      if (k.length < 0) {
        EXPECT_EQ(a.header("content-range"), "bytes */" + n) << what;
        continue;
      }
      EXPECT_EQ(a.header("content-length"), std::to_string(k.length)) << what;
      EXPECT_TRUE(a.body == body.substr(size_t(k.start), size_t(k.length))) << what << ": " << a.body.size();
      if (k.status == 206) {
        EXPECT_EQ(a.header("content-range"),
                  "bytes " + std::to_string(k.start) + "-" + std::to_string(k.start + k.length - 1) + "/" + n)
            << what;
      }
    }
    // HEAD: every header of the GET, no body, and the connection still in step.
    for (std::string extra : {std::string(), std::string("Range: bytes=5-9\r\n")}) {
      ASSERT_TRUE(c.send("HEAD /f.bin HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n"));
      Answer h;
      ASSERT_TRUE(c.read(h, true));
      EXPECT_EQ(h.status, extra.empty() ? 200 : 206);
      EXPECT_EQ(h.header("content-length"), extra.empty() ? n : "5");
      EXPECT_EQ(h.header("accept-ranges"), "bytes");
      EXPECT_EQ(h.body, "");
    }
    ASSERT_TRUE(c.send("GET /f.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=2-4\r\n\r\n"));
    Answer after;
    ASSERT_TRUE(c.read(after));
    EXPECT_EQ(after.body, body.substr(2, 3)) << "after HEAD, " << n << " bytes";
  }
}

TEST_F(FileSend, AFileThatShrinksIsCutAndOneThatGrowsIsSentAtItsSize) {
  for (size_t size : {size_t(1000), size_t(300000)}) {
    std::string body = pattern(size);
    std::string what = std::to_string(size) + " bytes";
    testing::spit(dir.path() + "/f.bin", body);
    between = [&](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), off_t(size / 2)), 0); };
    Conn c(port);
    ASSERT_TRUE(c.send("GET /f.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The promised length cannot be kept: what there was goes out, and the connection ends.
    std::string raw;
    for (std::string got; !(got = c.readSome(2000)).empty();) raw += got;
    EXPECT_TRUE(c.closedWithin(5000)) << what;
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << what;
    EXPECT_NE(raw.substr(0, end).find("Content-Length: " + std::to_string(size) + "\r"), std::string::npos) << what;
    EXPECT_TRUE(raw.substr(end + 4) == body.substr(0, size / 2)) << what << ": " << raw.size() - end - 4;

    testing::spit(dir.path() + "/f.bin", body);
    between = [&](const std::string& path) { testing::spit(path, body + "more bytes after the look"); };
    Conn k(port);
    ASSERT_TRUE(k.send("GET /f.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(k.read(a)) << what;
    EXPECT_EQ(a.header("content-length"), std::to_string(size)) << what;
    EXPECT_TRUE(a.body == body) << what;
    between = nullptr;
    ASSERT_TRUE(k.send("GET /f.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=0-3\r\n\r\n"));
    ASSERT_TRUE(k.read(a)) << what;
    EXPECT_EQ(a.body, body.substr(0, 4)) << what;
  }
}

}  // namespace
}  // namespace torvane
