#include "protocol/pdf.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/fs/read_whole.h"
#include "base/http/answers.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/proc/child.h"
#include "base/settings.h"
#include "base/text/mime.h"
#include "base/text/strings.h"
#include "live/chat_files.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "protocol/address.h"
#include "protocol/files.h"
#include "protocol/names.h"

namespace torvane {
namespace {

const char* const kSheetHead =
    "<!doctype html><style>@page{size:1920px 1080px;margin:0}html,body{margin:0}"
    "iframe,img{display:block;width:1920px;height:1080px;border:0;break-after:page;object-fit:contain}</style>";

// One browser run at a time: the engine is heavy, and a print in line waits rather than runs beside another.
std::timed_mutex printLock;

void pageNotFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

// The Host header's name without its port.
std::string hostName(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    host = host.substr(0, colon);
  return lowerASCII(host);
}

Clock::duration printTimeout() {
  std::string text = envText("TORVANE_PRINT_TIMEOUT");
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9) return std::chrono::seconds(90);
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(v * 1000)));
}

// The print server's side of one print. The server's connections may outlive the print by a moment, so the store
// is reached only while the print is on, and the print waits for the answers that use it.
struct PrintSite {
  std::string host, sheet;
  Store* store = nullptr;
  std::mutex mu;
  std::condition_variable quiet;
  int busy = 0;
  bool over = false;

  void serve(ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> hold(mu);
      if (over) return pageNotFound(w);
      busy++;
    }
    printAnswer(w, r, *store, host, sheet);
    std::lock_guard<std::mutex> hold(mu);
    if (--busy == 0) quiet.notify_all();
  }
  void end() {
    std::unique_lock<std::mutex> hold(mu);
    over = true;
    quiet.wait(hold, [&] { return busy == 0; });
  }
};

// The temporary folder of one print, removed with the object.
struct PrintFolder {
  std::string path;
  ~PrintFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) logf("pdf: %s: %s", path.c_str(), ec.message().c_str());
  }
};

std::vector<std::string> printArgs(const std::string& folder, const std::string& host, const std::string& address) {
  return {
      "--headless",
      "--no-pdf-header-footer",
      "--hide-scrollbars",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--user-data-dir=" + folder + "/profile",
      "--proxy-server=http://127.0.0.1:9",
      // The engine lets loopback past any proxy unless told not to; then the print host alone goes direct.
      "--proxy-bypass-list=<-loopback>;" + host,
      "--host-resolver-rules=MAP " + host + " " + address,
      // WebRTC would otherwise find its own way out over UDP.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--print-to-pdf=" + folder + "/out.pdf",
      "http://" + host + "/.print",
  };
}

}  // namespace

std::vector<std::string> framesOf(Store& store, const std::string& path) {
  auto rows = store.list(path);
  if (!rows) return {path};
  std::vector<std::string> frames;
  size_t index = std::string::npos;
  for (const auto& row : *rows) {
    if (row.dir || !row.link.empty() || row.name.empty() || row.name[0] == '.') continue;
    if (!printExts().count(extOf(row.name))) continue;
    if (row.name == "index.html") index = frames.size();
    frames.push_back(joinPath(path, row.name));
  }
  // A deck's index page is its cover for people, not a slide, unless it is all there is.
  if (index != std::string::npos && frames.size() >= 2) frames.erase(frames.begin() + long(index));
  return frames;
}

std::string sheetOf(const std::vector<std::string>& frames) {
  std::string out = kSheetHead;
  for (const auto& f : frames) {
    std::string src = htmlEscape("/" + escapeKeeping(f, "-._~$&+,/:;=@"));
    std::string ext = extOf(f);
    if (htmlExts().count(ext) || !printExts().count(ext)) out += "<iframe src=\"" + src + "\"></iframe>";
    else out += "<img src=\"" + src + "\">";
  }
  return out;
}

std::string pdfName(Store& store, const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string name = cutLast(p, '/').second;
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  if (p.empty()) name = store.self().name;
  return name.empty() ? "print" : name;
}

void servePDF(ResponseWriter& w, Store& store, const std::string& path, std::string_view pdf) {
  w.header().set("Content-Type", "application/pdf");
  w.header().set("Content-Disposition", formatMediaType({"attachment", {{"filename", pdfName(store, path) + ".pdf"}}}));
  w.writeHeader(200);
  w.write(pdf);
}

void printAnswer(ResponseWriter& w, Request& r, Store& store, const std::string& host, const std::string& sheet) {
  if (hostName(r.host) != host) return pageNotFound(w);
  if (r.path == "/.print") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(sheet);
    return;
  }
  std::string_view rest = r.path;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  auto [path, clean] = cleanTreePath(rest);
  if (!clean) path.clear();
  // Only the tree at its own read level, which the reader holds since the print was theirs to ask: no git names,
  // and nothing of the dot names kept beside the tree, nor a version or account path.
  if (systemPath(path) || !plainPath(path)) return pageNotFound(w);
  treeFile(w, r, store, path, !r.path.empty() && r.path.back() == '/');
}

std::string browserProgram() {
  std::string given = setting("TORVANE_BROWSER");
  if (!given.empty()) return given;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "chromium/zull";
  return (self.parent_path() / "chromium" / "zull").string();
}

void treePDF(ResponseWriter& w, Request& r, Store& store, const std::string& path) {
  auto frames = framesOf(store, path);
  if (frames.empty()) return refuse(w, Error(Refusal{404, "nothing here to print"}));
  std::string program = browserProgram();
  if (access(program.c_str(), X_OK) != 0) return refuse(w, Error(Refusal{501, "no chromium here to print with"}));

  auto site = std::make_shared<PrintSite>();
  site->host = randHex(12) + ".localhost";
  site->sheet = sheetOf(frames);
  site->store = &store;
  auto server = HttpServer::listen("127.0.0.1:0", [site](ResponseWriter& pw, Request& pr) { site->serve(pw, pr); });
  if (!server) return refuseOr(w, server.error(), 500, "could not print");
  (*server)->serveInBackground();
  // Whatever happens below, the server stops and the store is let go before this returns.
  struct Closing {
    HttpServer& server;
    PrintSite& site;
    ~Closing() {
      server.close();
      site.end();
    }
  } closing{**server, *site};

  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "printXXXXXX").string();
  PrintFolder folder;
  if (ec || !mkdtemp(pattern.data())) {
    logf("pdf: %s: could not make a print folder: %s", path.c_str(), ec ? ec.message().c_str() : strerror(errno));
    return refuse(w, Error(Refusal{500, "could not print"}));
  }
  folder.path = pattern;

  ChildSpec job;
  job.program = program;
  job.args = printArgs(folder.path, site->host, "127.0.0.1:" + std::to_string((*server)->port()));
  const char* ownPath = getenv("PATH");
  job.env = {"HOME=" + folder.path, "TMPDIR=" + folder.path, std::string("PATH=") + (ownPath ? ownPath : "")};
  job.ctx = r.ctx;
  job.ownGroup = true;
  // The browser program ends its engine when it is asked to end; a kill follows for one that does not.
  job.stopSignal = SIGTERM;
  job.killGrace = std::chrono::seconds(5);

  std::string runError = "<nil>", output;
  {
    std::unique_lock<std::timed_mutex> turn(printLock, std::defer_lock);
    // A print in line gives up its place when its request ends.
    while (!turn.try_lock_for(std::chrono::milliseconds(100)))
      if (r.ctx.cancelled()) return;
    job.limit = printTimeout();
    auto ran = runChild(job);
    if (!ran) {
      runError = ran.error().text();
    } else {
      output = ran->out + ran->err;
      if (!ran->ok()) runError = ran->describe();
    }
  }
  std::string pdf;
  bool read = readWhole(folder.path + "/out.pdf", pdf);
  if (runError != "<nil>" || !read || pdf.empty()) {
    logf("pdf: %s: %s %s", path.c_str(), runError.c_str(), glimpse(output, 400).c_str());
    return refuse(w, Error(Refusal{502, "it didn't print"}));
  }
  servePDF(w, store, path, pdf);
}

}  // namespace torvane
