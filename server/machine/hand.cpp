#include "machine/hand.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/atomic.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "keeper/window_hooks.h"
#include "live/events.h"
#include "machine/window.h"
#include "places/repos.h"

namespace torvane {
namespace {

constexpr size_t kLineMost = 64 * 1024;
constexpr size_t kAnswerMost = 8 * 1024 * 1024;
constexpr size_t kFrontMost = 64;
constexpr size_t kLooksKept = 20;
constexpr auto kTakeWithin = std::chrono::seconds(2);
constexpr auto kAnswerWithin = std::chrono::seconds(15);

struct Reach {
  uint64_t serial = 0;
  EventChan asks{4};
};

// The app pages' streams by name, the page in front, and the callers waiting for an answer; never held while
// waiting for a page.
struct HandState {
  std::mutex mu;
  std::map<std::string, Reach> reaches;
  std::string front;
  std::map<std::string, Chan<std::string>> waiters;
  uint64_t serials = 0;
  int serving = 0;  // streams whose answers are running
};

HandState& hands() {
  static auto* s = new HandState();  // request tasks may still use it while the process ends
  return *s;
}

std::string lowered(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// The film is not made on this machine yet; without a window there is nothing to film in any case.
bool filmAnswered(ResponseWriter& w, const std::string& line) {
  if (lowered(line) != "film" || theWindow()) return false;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("no zull window is open\n");
  return true;
}

// The folder is ours alone: a folder of that name that someone else made, or a link, is no place for pictures.
bool privateFolder(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

// Removes the oldest entries (first by name) until at most `keep` remain.
void keepNewest(const std::string& dir, size_t keep) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + keep < names.size(); i++) ::unlink((dir + "/" + names[i]).c_str());
}

}  // namespace

std::string lookFolder() {
  std::string tmp = envText("TMPDIR");
  return (tmp.empty() ? std::string("/tmp") : tmp) + "/zull-looks";
}

std::string lookFile(const std::string& id, const std::string& dataURL) {
  constexpr std::string_view marker = ";base64,";
  size_t at = dataURL.find(marker);
  if (at == std::string::npos) return "";
  auto bytes = base64Decode(std::string_view(dataURL).substr(at + marker.size()));
  if (!bytes) return "";
  std::string dir = lookFolder();
  if (!privateFolder(dir)) return "";
  keepNewest(dir, kLooksKept);
  std::string path = dir + "/" + localNow("%Y%m%d-%H%M%S") + "-" + id.substr(0, 8) + ".jpg";
  if (writeAtomic(path, *bytes, 0600)) return "";
  return path;
}

void handSaid(ResponseWriter& w, const std::string& id, const std::string& answer) {
  std::string text, image;
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_object()) {
    if (j.contains("text") && j["text"].is_string()) text = j["text"].get<std::string>();
    if (j.contains("image") && j["image"].is_string()) image = j["image"].get<std::string>();
  }
  std::string out;
  if (std::string file = image.empty() ? "" : lookFile(id, image); !file.empty())
    out = "the window as it looks: " + file + "\n";
  out += trimSpace(text) + "\n";
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(out);
}

void handAsk(ResponseWriter& w, Request& r) {
  bool tooLong = false;
  auto body = r.readUpTo(kLineMost, &tooLong);
  if (!body || tooLong) return httpError(w, "bad request", 400);
  std::string line = trimSpace(*body);
  if (filmAnswered(w, line)) return;

  std::string id = newID();
  nlohmann::ordered_json ask = {{"id", id}, {"line", line}};
  if (auto inSite = windowHooks()->hand(line)) return handSaid(w, id, *inSite);

  HandState& h = hands();
  EventChan asks{1};
  Chan<std::string> answer(1);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.reaches.find(h.front);
    if (it == h.reaches.end()) it = h.reaches.begin();
    if (it != h.reaches.end()) {
      asks = it->second.asks;
      h.waiters.insert_or_assign(id, answer);
      found = true;
    }
  }
  if (!found) return httpError(w, "no zull window is open to take a hand", 409);
  auto done = [&] {
    std::lock_guard<std::mutex> lock(h.mu);
    h.waiters.erase(id);
  };

  StreamItem item{0, std::make_shared<const std::string>(toWire(ask))};
  if (!asks.sendUntil(item, Clock::now() + kTakeWithin)) {
    done();
    return httpError(w, "the window didn't take the hand", 504);
  }
  std::string said;
  bool ok = false;
  int which = selectUntil({recvCase(answer, said, ok), doneCase(r.ctx)}, Clock::now() + kAnswerWithin);
  done();
  if (which == 1) return;  // the caller has gone: nobody to tell
  if (which != 0 || !ok) return httpError(w, "the window didn't answer", 504);
  handSaid(w, id, said);
}

void handReach(ResponseWriter& w, Request& r) {
  std::string name = r.query("w");
  if (name.empty()) return httpError(w, "bad request", 400);
  HandState& h = hands();
  Reach reach;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    reach.serial = ++h.serials;
    h.reaches.insert_or_assign(name, reach);  // a newer stream of the name takes the older one's place
    h.serving++;
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  if (!w.write(": here\n\n")) pump(w, r, reach.asks);
  std::lock_guard<std::mutex> lock(h.mu);
  h.serving--;
  auto it = h.reaches.find(name);
  // Only this stream's own leaving clears the name: a newer one of the name stays, and stays in front.
  if (it != h.reaches.end() && it->second.serial == reach.serial) {
    h.reaches.erase(it);
    if (h.front == name) h.front.clear();
  }
}

void handFront(ResponseWriter& w, Request& r) {
  auto body = r.readUpTo(kFrontMost);
  std::string name = body ? trimSpace(*body) : "";
  {
    HandState& h = hands();
    std::lock_guard<std::mutex> lock(h.mu);
    h.front = name;
  }
  w.writeHeader(204);
}

void handAnswer(ResponseWriter& w, Request& r) {
  bool tooLong = false;
  auto body = r.readUpTo(kAnswerMost, &tooLong);
  if (!body || tooLong) return httpError(w, "bad request", 400);
  std::string id = r.pathValue("id");
  HandState& h = hands();
  std::unique_lock<std::mutex> lock(h.mu);
  auto it = h.waiters.find(id);
  if (it == h.waiters.end()) {
    lock.unlock();
    return httpError(w, "404 page not found", 404);
  }
  it->second.trySend(std::move(*body));  // a second answer to the same ask finds the slot taken
  lock.unlock();
  w.writeHeader(204);
}

std::vector<std::string> handPages() {
  HandState& h = hands();
  std::lock_guard<std::mutex> lock(h.mu);
  std::vector<std::string> names;
  for (const auto& [name, reach] : h.reaches) names.push_back(name);
  return names;
}

int handStreams() {
  HandState& h = hands();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.serving;
}

void handSite(ResponseWriter& w, Request& r) {
  auto links = windowHooks()->hand("links");
  if (!links) return w.writeHeader(204);
  w.header().set("Content-Type", "application/json");
  w.write(*links);
}

}  // namespace torvane
