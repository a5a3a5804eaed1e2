// `torvane window` as the mode app starts it: pipes on descriptors 3, 4 and 5, two lines on standard output, the
// machine port speaking TLS and plain HTTP to the same handler, and the end when the browser's pipe closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/proc/child.h"
#include "e2e/window_start.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::kBinary;
using testing::Program;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program run to its end with the input given; its standard output.
std::string run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  ChildSpec job;
  job.program = program;
  job.args = args;
  job.env = processEnv();
  if (!input.empty()) job.input = input;
  job.limit = std::chrono::seconds(30);
  auto got = runChild(job);
  if (!got) return "";
  return got->out;
}

// curl's answer: "CODE SCHEME VERSION" on the first line, then the body.
std::string curl(const std::string& url, const std::vector<std::string>& more = {}) {
  TempDir tmp;
  std::string body = tmp.path() + "/body";
  std::vector<std::string> args{"-s", "-k", "--max-time", "10", "-w", "%{http_code} %{scheme} %{http_version}\n",
                                "-o", body};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(url);
  std::string line = run("curl", args);
  return line + slurp(body);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::freePort();
    home = dir.path() + "/home";
    cache = dir.path() + "/cache";
    std::filesystem::create_directories(home);
  }

  // Starts the window process with the three pipes; the test keeps their other ends.
  std::unique_ptr<Program> start() {
    std::map<std::string, std::string> env{{"HOME", home},
                                           {"XDG_CACHE_HOME", cache},
                                           {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                           {"TORVANE_PORT", std::to_string(port)}};
    return testing::startWindow(env, dir.path(), asksFd, answersFd, frameFd);
  }
  void TearDown() override {
    for (int fd : {asksFd, answersFd, frameFd})
      if (fd >= 0) close(fd);
  }

  std::string url(const std::string& scheme, const std::string& path = "/") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }

  TempDir dir;
  int port = 0;
  std::string home, cache;
  int asksFd = -1, answersFd = -1, frameFd = -1;
};

TEST_F(WindowTest, PrintsTwoLinesLogsAndEndsWhenThePipeCloses) {
  auto p = start();
  std::string app = p->readLine(20000);
  EXPECT_EQ(app, "https://127.0.0.1:" + std::to_string(port)) << p->stderrText();
  std::string pin = p->readLine(5000);
  EXPECT_EQ(pin.size(), 44u) << pin;
  EXPECT_TRUE(pin.back() == '=') << pin;
  std::string log = slurp(cache + "/zull/window.log");
  EXPECT_NE(log.find("window: " + app + "\n"), std::string::npos) << log;
  EXPECT_EQ(p->stderrText(), "");
  // It keeps running while the browser's pipe is open.
  EXPECT_EQ(p->wait(500), -1);
  close(answersFd);
  answersFd = -1;
  EXPECT_EQ(p->wait(10000), 0);
  EXPECT_EQ(p->readLine(1000), "");  // nothing more was printed
  // What it sent the browser: nothing was asked of it.
  char b[16];
  EXPECT_EQ(read(asksFd, b, sizeof b), 0);
}

// The same answer, by the same handler, to https:// and to http:// on the one port; the TLS one agrees on HTTP/1.1
// even when the client offers HTTP/2.
TEST_F(WindowTest, TlsAndPlainOnOnePortReachTheSameHandler) {
  auto p = start();
  ASSERT_FALSE(p->readLine(20000).empty()) << p->stderrText();
  for (const char* path : {"/", "/~/nothing/here", "/api/zull"}) {
    std::string tls = curl(url("https", path), {"--http2"});
    std::string plain = curl(url("http", path));
    ASSERT_FALSE(tls.empty()) << path;
    std::string tlsLine = tls.substr(0, tls.find('\n')), plainLine = plain.substr(0, plain.find('\n'));
    EXPECT_EQ(tlsLine.substr(3), " HTTPS 1.1") << tls;
    EXPECT_EQ(plainLine.substr(3), " HTTP 1.1") << plain;
    EXPECT_NE(tlsLine.substr(0, 3), "000") << tls;
    EXPECT_EQ(tlsLine.substr(0, 3), plainLine.substr(0, 3)) << path;
    EXPECT_EQ(tls.substr(tls.find('\n')), plain.substr(plain.find('\n'))) << path;
  }
}

// The pin is what openssl computes from the certificate the port serves.
TEST_F(WindowTest, ThePinIsTheServedCertificatesKeyHash) {
  auto p = start();
  ASSERT_FALSE(p->readLine(20000).empty()) << p->stderrText();
  std::string pin = p->readLine(5000);
  std::string served = run("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, "Q\n");
  std::string pem = run("openssl", {"x509"}, served);
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << served;
  std::string key = run("openssl", {"x509", "-pubkey", "-noout"}, pem);
  std::string der = run("openssl", {"pkey", "-pubin", "-outform", "der"}, key);
  std::string sum = run("openssl", {"dgst", "-sha256", "-binary"}, der);
  ASSERT_EQ(sum.size(), 32u);
  std::string b64 = run("openssl", {"base64", "-A"}, sum);
  EXPECT_EQ(b64, pin);
  std::string subject = run("openssl", {"x509", "-noout", "-subject", "-ext", "subjectAltName"}, pem);
  EXPECT_NE(subject.find("CN = 127.0.0.1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("IP Address:127.0.0.1"), std::string::npos) << subject;
}

// A client that connects and says nothing is closed after 10 s without a reply, and holds nobody up meanwhile.
TEST_F(WindowTest, ASilentClientIsDroppedAfterTenSeconds) {
  auto p = start();
  ASSERT_FALSE(p->readLine(20000).empty()) << p->stderrText();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto began = std::chrono::steady_clock::now();
  std::string tls = curl(url("https"));
  EXPECT_NE(tls.substr(0, 3), "000") << tls;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  std::string got;
  bool closed = false;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 15000) <= 0) break;
    char b[256];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(b, size_t(n));
  }
  auto waited = std::chrono::steady_clock::now() - began;
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(14));
}

TEST_F(WindowTest, ASecondOnTheSamePortExits1WithALoggedError) {
  auto first = start();
  ASSERT_FALSE(first->readLine(20000).empty()) << first->stderrText();
  int keep[3] = {asksFd, answersFd, frameFd};
  asksFd = answersFd = frameFd = -1;
  auto second = start();
  EXPECT_EQ(second->wait(20000), 1);
  EXPECT_EQ(second->readLine(500), "");
  std::string err = second->stderrText();
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  // The first carries on.
  EXPECT_NE(curl(url("http")).substr(0, 3), "000");
  for (int fd : keep) close(fd);
  EXPECT_EQ(first->wait(10000), 0);
}

// With window.log not to be written, the two lines still come and the log stays on standard error.
TEST_F(WindowTest, AnUnwritableLogStillGivesTheTwoLines) {
  std::filesystem::create_directories(cache + "/zull/window.log");  // a folder where the file would go
  auto p = start();
  std::string app = p->readLine(20000);
  EXPECT_EQ(app, "https://127.0.0.1:" + std::to_string(port)) << p->stderrText();
  EXPECT_EQ(p->readLine(5000).size(), 44u);
  EXPECT_NE(curl(url("https")).substr(0, 3), "000");
  close(answersFd);
  answersFd = -1;
  EXPECT_EQ(p->wait(10000), 0);
  EXPECT_NE(p->stderrText().find("window: " + app + "\n"), std::string::npos) << p->stderrText();
}

// Each process makes its certificate anew.
TEST_F(WindowTest, EachProcessHasACertificateOfItsOwn) {
  auto p = start();
  ASSERT_FALSE(p->readLine(20000).empty()) << p->stderrText();
  std::string first = p->readLine(5000);
  close(answersFd);
  answersFd = -1;
  ASSERT_EQ(p->wait(10000), 0);
  close(asksFd);
  close(frameFd);
  asksFd = frameFd = -1;
  auto again = start();
  ASSERT_FALSE(again->readLine(20000).empty()) << again->stderrText();
  std::string second = again->readLine(5000);
  EXPECT_EQ(second.size(), 44u);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace torvane
