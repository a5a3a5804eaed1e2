// git's credential helper: whose a loopback caller is by the system's socket tables, the lending rules of the
// machine server, the registration in the user's global git configuration, and where the command line finds the
// machine server.
#include "machine/credential.h"
#include "machine/zull_words.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fs/unique_fd.h"
#include "base/http/server.h"
#include "base/proc/child.h"
#include "fakes/scoped_env.h"
#include "keeper/machine.h"
#include "machine/loopback_peer.h"
#include "places/git_runner.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/listening.h"
#include "support/process.h"
#include "support/tls_client.h"

namespace torvane {
namespace {

using testing::dial;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TcpEnd end(const char* text) {
  auto e = tcpEnd(text);
  EXPECT_TRUE(e) << text;
  return e.value_or(TcpEnd{});
}

TEST(TcpEnd, ReadsAddressesWithTheirPortsAndNothingElse) {
  EXPECT_EQ(end("127.0.0.1:80"), end("[::ffff:127.0.0.1]:80")) << "IPv4 is held mapped";
  EXPECT_NE(end("127.0.0.1:80"), end("127.0.0.1:81"));
  EXPECT_NE(end("127.0.0.1:80"), end("[::1]:80"));
  EXPECT_EQ(end("[::1]:7333").port, 7333);
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:8x", "localhost:80", "::1:80",
                          "[::1]", "[nonsense]:80"})
    EXPECT_FALSE(tcpEnd(bad)) << bad;
}

// /proc/net/tcp and tcp6 as this machine (little-endian) writes them: the listener on 7333, a caller of user
// 1001 on port 40000 and our side of its connection, and a caller of user 1000 on 40001.
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1CA5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11111 1 0 100 0 0 10 "
    "0\n"
    "   1: 0100007F:9C40 0100007F:1CA5 01 00000000:00000000 00:00000000 00000000  1001        0 22222 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:1CA5 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 33333 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:9C41 0100007F:1CA5 01 00000000:00000000 00:00000000 00000000  1000        0 44444 1 0 20 4 30 10 "
    "-1\n"
    "   4: garbage\n"
    // Sockets no process holds: one waiting out its close (its user always reads 0), and one closed by user 1000
    // whose close is still under way.
    "   5: 0100007F:9C44 0100007F:1CA5 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n"
    "   6: 0100007F:9C45 0100007F:1CA5 04 00000000:00000000 01:00000014 00000000  1000        0 0 1 0 20 4 30 10 "
    "-1\n";
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1CA5 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 55555 1 0 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:1CA5 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 66666 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, TheCallersOwnSocketNamesItsUser) {
  struct Case {
    const char* table;
    const char* own;
    const char* other;
    std::optional<uid_t> owner;
  } cases[] = {
      {kTcp, "127.0.0.1:40000", "127.0.0.1:7333", 1001},
      // The same connection seen from our side is our socket, not the caller's.
      {kTcp, "127.0.0.1:7333", "127.0.0.1:40000", 1000},
      {kTcp, "127.0.0.1:40001", "127.0.0.1:7333", 1000},
      {kTcp, "127.0.0.1:40002", "127.0.0.1:7333", std::nullopt},
      {kTcp, "127.0.0.1:40000", "127.0.0.1:7334", std::nullopt},
      {kTcp, "127.0.0.1:40004", "127.0.0.1:7333", std::nullopt},
      {kTcp, "127.0.0.1:40005", "127.0.0.1:7333", std::nullopt},
      {kTcp6, "127.0.0.1:40002", "127.0.0.1:7333", 1002},
      {kTcp6, "[::1]:40003", "[::1]:7333", 1003},
      {kTcp6, "127.0.0.1:40003", "127.0.0.1:7333", std::nullopt},
      {"", "127.0.0.1:40000", "127.0.0.1:7333", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(socketOwner(c.table, end(c.own), end(c.other)), c.owner) << c.own << " -> " << c.other;
}

TEST(PeerIsOurs, ACallerOfThisUserIs) {
  testing::Listening l;
  ASSERT_NE(l.port, 0);
  UniqueFd caller(dial(l.port));
  ASSERT_TRUE(caller);
  std::string from;
  UniqueFd taken = l.accept(from);
  EXPECT_TRUE(peerIsOurs(from, l.at()));
  EXPECT_TRUE(peerIsOursAt(taken.get())) << "known by the socket's own ends";
  EXPECT_FALSE(peerIsOursAt(-1));
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  EXPECT_FALSE(peerIsOursAt(pipeEnds[0])) << "not a socket";
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  EXPECT_FALSE(peerIsOurs("127.0.0.1:1", l.at())) << "no such socket";
  EXPECT_FALSE(peerIsOurs(from, "127.0.0.1:1")) << "not a connection to us";
  EXPECT_FALSE(peerIsOurs("", l.at()));
}

TEST(PeerIsOurs, ACallerOfAnotherUserIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "a caller of another user needs root to be made";
  testing::Listening l;
  ASSERT_NE(l.port, 0);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork: become nobody, connect, wait to be let go.
    ::close(hold[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    if (dial(l.port) < 0) _exit(3);
    char b;
    (void)!::read(hold[0], &b, 1);
    _exit(0);
  }
  ::close(hold[0]);
  std::string from;
  UniqueFd taken = l.accept(from);
  EXPECT_FALSE(peerIsOurs(from, l.at())) << "the caller runs as nobody";
  EXPECT_FALSE(peerIsOursAt(taken.get())) << "the caller runs as nobody";
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class Lend : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_URL", "https://svc.example:8443");
    port = testing::freePort();
    auto listened = HttpServer::listen("127.0.0.1:" + std::to_string(port), lend);
    ASSERT_TRUE(listened.ok());
    server = std::move(*listened);
    server->serveInBackground();
    setMachineURL("http://127.0.0.1:" + std::to_string(port));
    signIn("tok-ann");
  }
  void TearDown() override {
    if (server) server->close();
    setMachineURL("");
    signIn("");
  }
  testing::Answer ask(const std::string& body, const std::string& headers = "", const std::string& method = "POST") {
    return testing::fetch(port, method, "/credential", headers, body);
  }
  ScopedEnv env;
  int port = 0;
  std::unique_ptr<HttpServer> server;
};

TEST_F(Lend, TheTokenGoesOnlyForTheServicesHost) {
  const std::string token = "username=zull\npassword=tok-ann\n";
  std::string huge(70000, 'x');
  struct Case {
    std::string body, headers, method;
    int status;
    std::string answer;
  } cases[] = {
      {"protocol=https\nhost=svc.example:8443\n\n", "", "POST", 200, token},
      {"host=svc.example:8443\r\n", "", "POST", 200, token},
      {"host=svc.example:8443", "", "POST", 200, token},
      {"host=other.example\nhost=svc.example:8443\n", "", "POST", 200, token},
      {"host=svc.example:8443\nhost=other.example\n", "", "POST", 200, ""},
      {"host=svc.example\n", "", "POST", 200, ""},
      {"host=SVC.example:8443\n", "", "POST", 200, ""},
      {"host=other.example:8443\n", "", "POST", 200, ""},
      {"protocol=https\n", "", "POST", 200, ""},
      {"x=" + huge + "\nhost=svc.example:8443\n", "", "POST", 200, ""},
      // A page's request carries an Origin, whoever's it is.
      {"host=svc.example:8443\n", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", "POST", 403,
       "not yours\n"},
      {"host=svc.example:8443\n", "Origin: null\r\n", "POST", 403, "not yours\n"},
      {"", "", "GET", 403, "not yours\n"},
  };
  for (const auto& c : cases) {
    testing::Answer a = ask(c.body, c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 60);
  }
}

TEST_F(Lend, NothingWithoutASignInOrFromASocketThatIsNotThisServers) {
  signIn("");
  EXPECT_EQ(ask("host=svc.example:8443\n").body, "");
  signIn("tok-ann");
  // The caller's socket is looked up as a connection to the machine server: to another address it is not found.
  setMachineURL("http://127.0.0.1:1");
  testing::Answer a = ask("host=svc.example:8443\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

class Vouch : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetGit();
    if (gitFound().empty()) GTEST_SKIP() << "no git on this machine";
    env.set("TORVANE_SERVICE_URL", "https://svc.example");
    opts.env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"};
  }
  std::string held() {
    auto out = gitOut({"config", "--global", "--get-all", helperKey()}, opts);
    return out ? *out : "(none)";
  }
  std::string config() const { return home.path() + "/.gitconfig"; }
  TempDir home;
  ScopedEnv env;
  GitOpts opts;
  const std::string program = "/opt/t/torvane";
  const std::string ours = "!'/opt/t/torvane' zull credential";
};

TEST_F(Vouch, AFreshConfigurationGetsTheEmptyValueThenOurs) {
  EXPECT_EQ(helperKey(), "credential.https://svc.example.helper");
  EXPECT_EQ(helperValue(program), ours);
  ASSERT_TRUE(vouchOnce(program, opts));
  EXPECT_EQ(held(), "\n" + ours + "\n");
}

TEST_F(Vouch, AConfigurationThatHoldsBothIsLeftAlone) {
  std::string text = "# mine\n[credential \"https://svc.example\"]\n  helper =\n  helper = " + ours + "\n";
  spit(config(), text);
  struct stat before;
  ASSERT_EQ(::stat(config().c_str(), &before), 0);
  ASSERT_TRUE(vouchOnce(program, opts));
  struct stat after;
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(slurp(config()), text);
  EXPECT_EQ(after.st_ino, before.st_ino) << "git rewrites the file whenever it sets a value";
}

TEST_F(Vouch, AnotherHelperForTheServiceIsReplacedAndTheRestKept) {
  spit(config(),
       "[user]\n\tname = Ann\n[credential \"https://svc.example\"]\n\thelper = store\n\thelper = cache\n"
       "[credential \"https://elsewhere.example\"]\n\thelper = store\n");
  ASSERT_TRUE(vouchOnce(program, opts));
  EXPECT_EQ(held(), "\n" + ours + "\n");
  EXPECT_EQ(gitOut({"config", "--global", "user.name"}, opts).value_or(""), "Ann\n");
  EXPECT_EQ(gitOut({"config", "--global", "credential.https://elsewhere.example.helper"}, opts).value_or(""),
            "store\n");
}

TEST_F(Vouch, AnUnwritableConfigurationIsNotVouchedFor) {
  // A folder where the file should be: git can neither read nor write it.
  ASSERT_EQ(::mkdir(config().c_str(), 0755), 0);
  EXPECT_FALSE(vouchOnce(program, opts));
}

TEST(HelperValue, GitsShellHandsTheProgramItsOwnPath) {
  TempDir dir;
  std::string folder = dir.path() + "/it's here";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string program = folder + "/torvane";
  spit(program, "#!/bin/sh\necho \"$0|$*\"\n");
  ::chmod(program.c_str(), 0755);
  std::string value = helperValue(program);
  ASSERT_EQ(value.substr(0, 1), "!");
  // git runs a "!" helper as a shell line with the operation appended.
  ChildSpec job;
  job.program = "/bin/sh";
  job.args = {"-c", value.substr(1) + " get"};
  auto ran = runChild(job);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, program + "|zull credential get\n");
}

TEST(MachineAt, ThePortThenTheNoteThenTheUsualPort) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path());
  env.set("TORVANE_PORT", "4321");
  ::mkdir((home.path() + "/Torvane").c_str(), 0755);
  spit(home.path() + "/Torvane/.machine", "  http://127.0.0.1:9999 \n");
  EXPECT_EQ(machineAt(), "http://127.0.0.1:4321");
  env.set("TORVANE_PORT", "");
  EXPECT_EQ(machineAt(), "http://127.0.0.1:9999");
  spit(home.path() + "/Torvane/.machine", " \n");
  EXPECT_EQ(machineAt(), "http://127.0.0.1:7333");
  ::unlink((home.path() + "/Torvane/.machine").c_str());
  EXPECT_EQ(machineAt(), "http://127.0.0.1:7333");
}

}  // namespace
}  // namespace torvane
