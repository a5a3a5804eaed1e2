// Prints over HTTP on the real program: a folder's deck and a page by a real engine, pages that try to reach past
// their print server (other ports, the backstage, WebRTC), the refusals, prints taking turns, one past its time
// and one whose client goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/http/server.h"
#include "base/pictures/picture.h"
#include "base/proc/child.h"
#include "base/text/strings.h"
#include "e2e/served.h"
#include "support/pictures.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;
using testing::slurp;
using testing::spit;

const char* kTalkID = "3b9f61d2-8c4e-4a7b-b1d5-6e2f0a9c8d47";

// What a poppler tool says of a PDF file.
std::string poppler(const std::string& tool, const std::vector<std::string>& args) {
  ChildSpec job;
  job.program = tool;
  job.args = args;
  job.env = processEnv();
  job.limit = std::chrono::seconds(30);
  auto ran = runChild(job);
  EXPECT_TRUE(ran && ran->ok()) << tool << ": " << (ran ? ran->err : ran.error().text());
  return ran ? ran->out : "";
}

// The programs running now whose command line names the text.
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path().string() + "/cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(name + ": " + cmd);
  }
  return out;
}

// Alive and not just waiting to be reaped.
bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class PrintOverHTTP : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    place("ann", "talk", kTalkID);
    talk = placeDir("ann", "talk");
    key = keyOf("ann");
    tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    extraEnv["TMPDIR"] = tmp;
  }
  std::string at(const std::string& rest) { return "/" + key + "/" + kTalkID + "/" + rest; }
  // A GET that may wait for a real engine on a busy machine.
  Answer printed(const std::string& rest) {
    testing::Conn c(port);
    Answer a;
    if (c.ok() && c.send("GET " + at(rest) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      c.read(a, false, 120000);
    return a;
  }
  // The real browser program when the build has one beside the server, else Debian's engine in its place.
  std::string beside() const { return fs::path(testing::kBinary()).parent_path().string() + "/chromium/zull"; }
  std::string engine() const {
    return access(beside().c_str(), X_OK) == 0 ? beside()
                                               : std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/chromium_print";
  }
  void realEngine() {
    if (engine() != beside()) extraEnv["TORVANE_BROWSER"] = engine();
  }
  // The recording stand-in, in a folder where it leaves what it saw.
  void recorder() {
    bin = dir.path() + "/bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/print_recorder", bin + "/zull");
    extraEnv["TORVANE_BROWSER"] = bin + "/zull";
  }
  std::string saved(const Answer& a, const std::string& name) {
    std::string file = dir.path() + "/" + name;
    spit(file, a.body);
    return file;
  }
  // Nothing of a print is left: its folder, and any program started in it.
  void nothingLeft() {
    EXPECT_TRUE(testing::eventually([&] { return fs::is_empty(tmp); }, std::chrono::seconds(15)))
        << fs::directory_iterator(tmp)->path();
    EXPECT_TRUE(testing::eventually([&] { return processesNaming(tmp + "/print").empty(); }, std::chrono::seconds(15)))
        << processesNaming(tmp + "/print").front();
  }

  std::string talk, key, tmp, bin;
};

TEST_F(PrintOverHTTP, AFolderPrintsAsADeckOfSlidesAndAPageAsItself) {
  spit(talk + "/index.html", "<!doctype html><h1>Talk</h1>");
  spit(talk + "/deck/index.html", "<!doctype html><h1>Cover</h1>");
  spit(talk + "/deck/a.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 160 90\"><rect width=\"160\" height=\"90\" "
       "fill=\"#36c\"/><text x=\"10\" y=\"50\">slide a</text></svg>\n");
  spit(talk + "/deck/b.png", *encodePNG(testing::patterned(PictureKind::png, 320, 180, 3)));
  spit(talk + "/notes.html", "<!doctype html><p>notes page</p>");
  realEngine();
  start();

  Answer deck = printed("deck/?pdf");
  ASSERT_EQ(deck.status, 200) << deck.body << program->stderrText();
  EXPECT_EQ(deck.header("content-type"), "application/pdf");
  EXPECT_EQ(deck.header("content-disposition"), "attachment; filename=deck.pdf");
  std::string info = poppler("pdfinfo", {saved(deck, "deck.pdf")});
  EXPECT_NE(info.find("\nPages:           2\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nPage size:       1440 x 810 pts\n"), std::string::npos) << info;
  // Slide a, the drawing, comes first; the cover is no slide.
  std::string first = poppler("pdftotext", {"-f", "1", "-l", "1", dir.path() + "/deck.pdf", "-"});
  EXPECT_NE(first.find("slide a"), std::string::npos) << first;
  EXPECT_EQ(poppler("pdftotext", {dir.path() + "/deck.pdf", "-"}).find("Cover"), std::string::npos);
  nothingLeft();

  Answer page = printed("notes.html?pdf");
  ASSERT_EQ(page.status, 200) << page.body << program->stderrText();
  EXPECT_EQ(page.header("content-disposition"), "attachment; filename=notes.pdf");
  std::string pageInfo = poppler("pdfinfo", {saved(page, "notes.pdf")});
  EXPECT_NE(pageInfo.find("\nPages:           1\n"), std::string::npos) << pageInfo;
  EXPECT_NE(poppler("pdftotext", {dir.path() + "/notes.pdf", "-"}).find("notes page"), std::string::npos);

  // The place's root holds its index page, one more page and a folder: that page alone, named after the place.
  Answer whole = printed("?pdf");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=talk.pdf");
  std::string wholeText = poppler("pdftotext", {saved(whole, "talk.pdf"), "-"});
  EXPECT_NE(wholeText.find("notes page"), std::string::npos) << wholeText;
  EXPECT_EQ(wholeText.find("Talk"), std::string::npos) << wholeText;
  nothingLeft();
}

TEST_F(PrintOverHTTP, APrintReachesNothingButItsPrintServer) {
  // Another loopback port, ready to answer with a picture and counting what comes.
  auto asked = std::make_shared<std::atomic<int>>(0);
  std::string red = *encodePNG(testing::patterned(PictureKind::png, 64, 64, 3));
  auto other = HttpServer::listen("127.0.0.1:0", [asked, red](ResponseWriter& w, Request& r) {
    (*asked)++;
    w.header().set("Content-Type", "image/png");
    w.header().set("Access-Control-Allow-Origin", "*");
    w.write(red);
  });
  ASSERT_TRUE(other.ok());
  (*other)->serveInBackground();
  std::string o = std::to_string((*other)->port());
  // The control: the other port answers a plain client.
  ASSERT_EQ(fetch((*other)->port(), "GET", "/probe").status, 200);
  asked->store(0);

  spit(talk + "/mark.png", *encodePNG(testing::patterned(PictureKind::png, 200, 100, 3)));
  spit(talk + "/plain.txt", "plain marker\n");
  spit(chatsDir("ann", "talk") + "/c1/chat.json", "{\"said\":\"chat secret\"}\n");
  spit(talk + "/.git/secret-note", "git secret\n");
  // Pictures from the other port and from outside, the git folder and the chats framed and fetched, and a plain
  // file of the place as the control; OTHER stands for the other port.
  std::string seal = R"(<!doctype html><body>
<img src="mark.png" width="200" height="100">
<img src="http://127.0.0.1:OTHER/a.png" width="64" height="64" alt="">
<img src="http://localhost:OTHER/b.png" width="64" height="64" alt="">
<img src="http://outside.example/c.png" width="64" height="64" alt="">
<iframe src="plain.txt"></iframe>
<iframe src="/.git/secret-note"></iframe>
<iframe src="/.chats/c1/chat.json"></iframe>
<iframe style="display:none" src="http://127.0.0.1:OTHER/frame"></iframe>
<script>
fetch('http://127.0.0.1:OTHER/fetch').catch(() => {});
fetch('/.chats/c1/chat.json').then(r => r.text()).then(t => { document.body.append(t) });
new Image().src = 'http://[::1]:OTHER/v6.png';
</script></body>)";
  for (size_t i; (i = seal.find("OTHER")) != std::string::npos;) seal.replace(i, 5, o);
  spit(talk + "/seal.html", seal);
  realEngine();
  start();

  Answer a = printed("seal.html?pdf");
  ASSERT_EQ(a.status, 200) << a.body << program->stderrText();
  std::string file = saved(a, "seal.pdf");
  // pdfimages lists one picture a line after two of header: the place's own 200 by 100 is there, the other
  // port's 64 by 64 is not (a failed picture leaves only the engine's small broken-picture mark).
  std::string images = poppler("pdfimages", {"-list", file});
  std::map<std::string, int> sizes;
  std::istringstream lines(images);
  for (std::string line; std::getline(lines, line);) {
    auto f = fieldsOf(line);
    if (f.size() > 4 && f[2] == "image") sizes[f[3] + "x" + f[4]]++;
  }
  EXPECT_EQ(sizes["200x100"], 1) << images;
  EXPECT_EQ(sizes["64x64"], 0) << images;
  std::string text = poppler("pdftotext", {file, "-"});
  EXPECT_NE(text.find("plain marker"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(asked->load(), 0) << "the other port was asked";
  (*other)->close();
  nothingLeft();
}

TEST_F(PrintOverHTTP, RefusalsSayWhatWentWrong) {
  spit(talk + "/deck/a.html", "<!doctype html>a");
  spit(talk + "/hidden/.only.html", "<!doctype html>hidden");
  fs::create_directories(talk + "/hidden/inner");
  recorder();
  start();
  spit(bin + "/given.pdf", "%PDF-1.7 stand-in\n");
  Answer ok = fetch(port, "GET", at("deck/?pdf"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "%PDF-1.7 stand-in\n");

  Answer nothing = fetch(port, "GET", at("hidden/?pdf"));
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "nothing here to print\n");

  spit(bin + "/status", "1");
  Answer failed = fetch(port, "GET", at("deck/?pdf"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "it didn't print\n");
  EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(testing::eventually(
      [&] { return program->stderrText().find("pdf: deck: exit status 1 the recorder printed") != std::string::npos; },
      std::chrono::seconds(5)))
      << program->stderrText();

  fs::remove(bin + "/zull");
  Answer absent = fetch(port, "GET", at("deck/?pdf"));
  EXPECT_EQ(absent.status, 501);
  EXPECT_EQ(absent.body, "no chromium here to print with\n");
  // A zip still wins over a print.
  EXPECT_EQ(fetch(port, "GET", at("deck/?pdf&zip")).header("content-type"), "application/zip");
  nothingLeft();
}

TEST_F(PrintOverHTTP, AClientThatGoesAwayStopsThePrintAndItsEngine) {
  spit(talk + "/deck/a.html", "<!doctype html>a");
  recorder();
  start();
  spit(bin + "/sleep", "60");
  spit(bin + "/given.pdf", "%PDF");
  testing::Conn c(port);
  ASSERT_TRUE(c.send("GET " + at("deck/?pdf") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(testing::eventually([&] { return !slurp(bin + "/engine").empty(); }, std::chrono::seconds(20)));
  pid_t engine = pid_t(std::stol(slurp(bin + "/engine")));
  ASSERT_TRUE(alive(engine));
  c.close();
  EXPECT_TRUE(testing::eventually([&] { return !alive(engine); }, std::chrono::seconds(15))) << "the engine ran on";
  nothingLeft();
  // The next print is not held up by the one that was stopped.
  fs::remove(bin + "/sleep");
  EXPECT_EQ(fetch(port, "GET", at("deck/?pdf")).status, 200);
}

TEST_F(PrintOverHTTP, PrintsTakeTurnsAndARunPastItsTimeIsStopped) {
  spit(talk + "/deck/a.html", "<!doctype html>a");
  recorder();
  // Each run of 1.2 s fits the limit of 2 s only when the wait for its turn does not count.
  extraEnv["TORVANE_PRINT_TIMEOUT"] = "2";
  start();
  spit(bin + "/sleep", "1.2");
  spit(bin + "/given.pdf", "%PDF turns\n");
  Answer first, second;
  std::thread a([&] { first = printed("deck/?pdf"); });
  std::thread b([&] { second = printed("deck/a.html?pdf"); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200) << first.body << program->stderrText();
  EXPECT_EQ(second.status, 200) << second.body << program->stderrText();
  std::string runs = slurp(bin + "/runs");
  std::istringstream lines(runs);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(fieldsOf(line).at(0));
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "end", "start", "end"})) << runs;

  spit(bin + "/sleep", "30");
  fs::remove(bin + "/engine");
  auto began = std::chrono::steady_clock::now();
  Answer late = printed("deck/?pdf");
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(late.body, "it didn't print\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
  pid_t engine = pid_t(std::stol(slurp(bin + "/engine")));
  EXPECT_TRUE(testing::eventually([&] { return !alive(engine); }, std::chrono::seconds(15))) << "the engine ran on";
  nothingLeft();
}

TEST_F(PrintOverHTTP, WebRTCFindsNoWayOutOverUDP) {
  // A STUN server's port on loopback, counting the datagrams that come.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto datagrams = [&] {
    int n = 0;
    char buf[2048];
    while (recv(udp, buf, sizeof buf, MSG_DONTWAIT) >= 0) n++;
    return n;
  };
  spit(
      talk + "/rtc.html",
      "<!doctype html><body><p>rtc</p><script>\n"
      "const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:" +
          std::to_string(ntohs(addr.sin_port)) +
          "'}]});\n"
          "pc.createDataChannel('x');\n"
          "pc.createOffer().then(o => pc.setLocalDescription(o));\n"
          "</script>" +
          // Many short scripts keep the page loading for a while and let its asking run between them, so the
          // print does not end the engine before the page had its chance to reach the port.
          [] {
            std::string slow;
            for (int i = 0; i < 1500; i++) slow += "<script>for (const t = Date.now(); Date.now() - t < 1;);</script>";
            return slow;
          }() +
          "</body>");
  // The browser program over an engine that, for the control, drops the switch that keeps WebRTC off UDP.
  ASSERT_EQ(access(beside().c_str(), X_OK), 0) << "the build makes the browser program";
  std::string real = access("/usr/lib/chromium/chromium-headless-shell", X_OK) == 0
                         ? "/usr/lib/chromium/chromium-headless-shell"
                         : "/usr/lib/chromium/chromium";
  bin = dir.path() + "/bin";
  fs::create_directories(bin);
  spit(bin + "/engine",
       "#!/bin/bash\nargs=()\nfor a in \"$@\"; do\n"
       "  if [ -f \"$(dirname \"$0\")/control\" ] && [[ $a == --force-webrtc-ip-handling-policy=* ]]; "
       "then continue; fi\n"
       "  args+=(\"$a\")\ndone\nexec " +
           real + " \"${args[@]}\"\n");
  fs::permissions(bin + "/engine", fs::perms::owner_all);
  spit(bin + "/zull",
       "#!/bin/bash\nexport TORVANE_ENGINE=\"$(dirname \"$0\")/engine\"\nexec " + beside() + " \"$@\"\n");
  fs::permissions(bin + "/zull", fs::perms::owner_all);
  extraEnv["TORVANE_BROWSER"] = bin + "/zull";
  start();

  spit(bin + "/control", "");
  Answer control = printed("rtc.html?pdf");
  ASSERT_EQ(control.status, 200) << control.body << program->stderrText();
  usleep(500000);
  EXPECT_GT(datagrams(), 0) << "without the switch the page's WebRTC asks its STUN server over UDP";

  fs::remove(bin + "/control");
  Answer sealed = printed("rtc.html?pdf");
  ASSERT_EQ(sealed.status, 200) << sealed.body << program->stderrText();
  usleep(500000);
  EXPECT_EQ(datagrams(), 0) << "the print's WebRTC went out over UDP";
  close(udp);
  nothingLeft();
}

}  // namespace
}  // namespace torvane
