#include "machine/local_place.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "accounts/signin.h"
#include "base/http/answers.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "live/events.h"
#include "live/seats.h"
#include "machine/account_follow.h"
#include "machine/agent_seat.h"
#include "machine/bring.h"
#include "machine/cloud_proxy.h"
#include "machine/framing.h"
#include "machine/local_accounts.h"
#include "machine/relays.h"
#include "machine/service_client.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "protocol/router.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

void cloudAway(ResponseWriter& w) { httpError(w, "the cloud didn't answer", 502); }

// The rest of the path after its first segment is a first-level dot name that lives off the tree and is read
// below edit.
bool accountCloudPath(const std::string& path) {
  if (path == ".people" || path == ".name" || path == ".avatar" || path == ".light") return true;
  size_t slash = path.find('/');
  if (slash == std::string::npos) return false;
  std::string after = path.substr(slash + 1);
  std::string first = after.substr(0, after.find('/'));
  if (first != ".people" && first != ".domains" && first != ".chats" && first != ".zull") return false;
  auto rule = dotRules().find(first);
  return rule != dotRules().end() && !(rule->second.lives & livesTree) && rule->second.reads < levelEdit;
}

}  // namespace

std::shared_ptr<Place> localPlaceAt(const std::string& root, const std::string& id) {
  return std::make_shared<LocalPlace>(root, id);
}

bool clouded(const std::string& folder) { return !cloudLine(folder).empty() && !signedIn().empty(); }

int relayWhole(ResponseWriter& w, Request& r, const std::string& folder, const std::string& path) {
  std::string at = path;
  if (!r.rawQuery.empty()) at += "?" + r.rawQuery;
  bool reads = r.method == "GET" || r.method == "HEAD";
  static const HttpClient client = relayClient();
  auto got = cloudAsk(
      r.ctx, client, folder, r.method, at,
      [&](ClientRequest& req) {
        // The body goes on as it comes, never held whole; only reads are sent twice, and they have none.
        if (reads || !r.body) return;
        req.bodyReader = r.body;
        req.contentLength = r.contentLength;
      },
      reads,
      [&](ClientRequest& req) {
        for (const char* name : {"Accept", "Content-Type", "Typed", "Range"})
          if (const std::string* v = r.header.find(name)) req.header.set(name, *v);
      });
  if (!got.ok()) return 0;
  for (const char* name :
       {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Location", "Last-Modified", "ETag"})
    if (const std::string* v = got->header.find(name)) w.header().set(name, *v);
  w.writeHeader(got->status);
  if (r.method != "HEAD") w.write(got->body);
  return got->status;
}

std::shared_ptr<Store> LocalPlace::store() {
  if (auto account = localAccountAt(root)) return std::make_shared<LocalAccountStore>(root, id, account);
  return std::make_shared<DiskStore>(root, id, "");
}

PlaceFound LocalPlace::enter(const std::string& name) {
  if (name.empty()) return {};
  Inner in = store()->inner(name);
  auto* disk = dynamic_cast<DiskStore*>(in.store.get());
  if (!in.ok || !disk || !in.rest.empty()) return {};
  std::error_code ec;
  std::string real = fs::canonical(disk->root, ec).string();
  if (ec) return {};
  return {localPlaceAt(real, localID(real)), true};
}

bool LocalPlace::may(const std::string& path, int level) {
  if (level < levelEdit) return true;
  if (auto account = localAccountAt(root)) return path.empty() || path.find('/') != std::string::npos || mine(*account);
  if (localAccountHolding(root)) return mayWith(roleOnDisk(root), path, level);
  return true;
}

void LocalPlace::events(ResponseWriter& w, Request& r, const std::string& path) {
  // The share of the bridge goes with the stream, however it ends.
  struct Release {
    std::function<void()> give;
    ~Release() { give(); }
  } release{bridgeAcquire(root, id, path)};
  std::string listener = whoOf(tokenFromRequest(r));
  if (listener.empty()) {
    std::string owner = addressAt(root).first;
    listener = !owner.empty() && localAccountOf(owner) ? owner : "you";
  }
  serveStream(w, r, id, listener, path);
}

std::vector<ChatMeta> LocalPlace::chats() {
  if (!torvane::clouded(root)) return {};
  return cloudChats(root, ".chats/").value_or(std::vector<ChatMeta>{});
}

void LocalPlace::answer(ResponseWriter& w, Request& r, const std::string& path) {
  if (!torvane::clouded(root)) return httpError(w, "a file answers in its cloud, and this folder has none", 503);
  if (relayWhole(w, r, root, escapePath(path)) == 0) cloudAway(w);
}

void LocalPlace::serveBackstage(ResponseWriter& w, Request& r, const std::string& path) {
  std::string at = escapePath(path);
  if (!r.path.empty() && r.path.back() == '/') at += "/";
  int status = relayWhole(w, r, root, at);
  if (status == 0) return cloudAway(w);
  bool wrote = r.method != "GET" && r.method != "HEAD";
  if (wrote && status >= 200 && status < 300 && path != ".chats" && !startsWith(path, ".chats/")) {
    backstageMoved(root);
    emit(id, "tree", {{"paths", std::vector<std::string>{path}}});
  }
}

bool LocalPlace::clouded() { return torvane::clouded(root); }

bool LocalPlace::asksCloud(const std::string& path) {
  if (localAccountAt(root)) return accountCloudPath(path);
  return DiskStore(root, id, "").onBackstage(path) && torvane::clouded(root);
}

void LocalPlace::seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) {
  std::string token = tokenFromRequest(r);
  std::string address = at;
  if (r.method == "GET" && address.empty() && rest.empty() && token.empty()) {
    if (!fromThisMachine(w, r)) return;
    token = signedIn();
    if (token.empty()) {
      Self s;
      s.disk = torvaneDir();
      writeJSON(w, selfJSON(s));
      return;
    }
  }
  // This machine's own programs (the command line, the agent) ask as the person signed in here; a page's requests
  // say where they come from and carry the page's own sign-in.
  if (token.empty() && !r.header.has("Origin") && !r.header.has("Sec-Fetch-Site")) token = signedIn();
  if (address.empty() && !rest.empty()) {
    if (token.empty() && !r.header.has("Origin")) token = signedIn();
    address.assign(1, '/');
  }
  std::optional<std::string> cloud;
  auto cloudAddress = [&] {
    if (!cloud) cloud = cloudSeek(address, token);
    return *cloud;
  };
  std::string first = address.substr(0, address.find('/'));
  if (!localAccountOf(first) && cloudAddress().empty()) return httpError(w, "no such address", 404);
  // An address from a URL never opens a folder by its path, nor the whole disk for the instance's "/".
  if (!address.empty() && address[0] != '/') {
    if (auto place = placeHere(address, token)) return servePlace(w, r, place, rest);
  }
  if (cloudAddress().empty()) return httpError(w, "no such address", 404);
  r.path = cloudAddress() + "/" + rest;
  r.rawPath.clear();
  cloudProxy(w, r);
}

void startLocalSide() {
  LocalFolders folders;
  folders.clouded = clouded;
  folders.cloudRows = cloudRows;
  folders.localID = localID;
  folders.holding = [](const std::string& folder) -> std::optional<LocalHold> {
    auto account = localAccountHolding(folder);
    if (!account) return std::nullopt;
    std::error_code ec;
    std::string name = fs::path(folder).filename().string();
    LocalHold hold{account->owner, "", std::nullopt};
    if (auto row = entry(*account, name)) {
      hold.role = row->role;
      hold.members = row->members;
    }
    return hold;
  };
  folders.cloudBase = serviceURL();
  setLocalFolders(std::move(folders));
  makeHereRelay();
  // A person's writes reach the keeper of the checkout that holds them.
  setSeatPlaces(machineSeats());
  startFollower();
}

}  // namespace torvane
