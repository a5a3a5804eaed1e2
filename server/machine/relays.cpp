#include "machine/relays.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/text/ids.h"
#include "base/text/strings.h"
#include "keeper/account_follow.h"
#include "keeper/machine.h"
#include "keeper/tree_kinds.h"
#include "live/chat_files.h"
#include "live/events.h"
#include "live/presence.h"
#include "machine/agent_wake.h"
#include "machine/service_client.h"
#include "places/disk_store.h"
#include "places/repos.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kAgain = 5s;                // between the end of a stream and the next try
constexpr size_t kLineRoom = 1024 * 1024;  // a longer line ends the reading

const std::set<std::string>& relayedTypes() {
  static const auto* types = new std::set<std::string>{"presence", "here", "chat", "waits", "work", "rename"};
  return *types;
}

struct Bridge {
  std::map<std::string, int> count;         // session id ("" for streams without one) -> holders
  std::map<std::string, Context> presence;  // session id -> its presence stream's context
  Context relay;                            // the place relay's
};

// One mutex over the bridges and the keys whose relay is open now.
struct Relays {
  std::mutex mu;
  std::map<std::string, Bridge> bridges;
  std::map<std::string, int> open;  // key -> streams of its relay open now
};
Relays& relays() {
  static auto* r = new Relays();  // relay tasks may still use it while the process exits
  return *r;
}

std::atomic<int> running{0};

struct Running {
  Running() { running++; }
  ~Running() { running--; }
};

int64_t msOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A relative path that stays below where it starts: no "..", no leading "/".
bool staysBelow(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t from = 0;
  for (;;) {
    size_t slash = path.find('/', from);
    std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

bool isFolderAt(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The seq a stream's text carries; 0 for unlogged notices.
int64_t seqOf(const nlohmann::json& j) {
  auto it = j.find("seq");
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Wakes the agent for the messages of the chat the account's listing holds as meta, stamped at or after from (ms).
void saidIn(const LocalAccount& account, const ChatMeta& meta, int64_t from) {
  auto [owner, rest] = cutFirst(meta.place, '/');
  std::string base = baseOf(rest);
  if (!equalFold(owner, account.owner) || (!rest.empty() && !staysBelow(base))) return;
  std::string folder = rest.empty() ? account.root : account.root + "/" + base;
  if (!isFolderAt(folder)) return;
  auto rows = cloudRows(folder, ".chats/" + escapePathSegment(meta.id) + "/");
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.dir || !isMessageName(row.name)) continue;
    if (std::stoll(row.name.substr(0, row.name.find('-'))) < from) continue;
    wakeBy(folder, meta.id, row.name, row.text, false);
  }
}

// What was said between the relay's start and its first connection has no event to replay: the chats the listing
// shows changed since the start are read instead.
void cloudSaidSince(const LocalAccount& account, std::chrono::system_clock::time_point start) {
  auto chats = cloudChats(account.root, ".chats/");
  if (!chats) return;
  int64_t from = msOf(start);
  for (const auto& c : *chats)
    if (c.updated >= from || (c.last && c.last->ts >= from)) saidIn(account, c, from);
}

}  // namespace

void cloudEvents(const Context& ctx, const std::string& folder, const std::string& path,
                 const std::function<void()>& onOpen, const CloudEvent& onEvent, const std::function<void()>& onClose) {
  // No limit on the whole exchange: a stream lasts as long as the service keeps it. The service's heartbeat comes
  // every 25 s, so a stream silent for a minute went with its connection (a sleeping laptop, a changed network).
  static const HttpClient client(ClientLimits{10s, 0ms, SIZE_MAX, 60s});
  int64_t last = 0;  // the seq of the last logged event seen, asked for again after a break
  while (!ctx.cancelled()) {
    bool opened = false;
    std::string buf;
    ClientSink sink;
    sink.onHead = [&](const ClientAnswer& a) -> Err {
      if (a.status != 200) return Error("the service answered " + a.statusLine);
      opened = true;
      if (onOpen) onOpen();
      return std::nullopt;
    };
    sink.onBody = [&](std::string_view piece) -> Err {
      buf.append(piece);
      size_t from = 0;
      for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string_view line(buf.data() + from, nl - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("data: ", 0) != 0) continue;
        std::string_view rest = line.substr(6);
        auto j = nlohmann::json::parse(rest, nullptr, false);
        if (!j.is_object()) continue;
        auto type = j.find("type");
        if (type == j.end() || !type->is_string()) continue;
        if (int64_t seq = seqOf(j)) last = seq;
        onEvent(type->get<std::string>(), std::string(rest));
      }
      buf.erase(0, from);
      if (buf.size() > kLineRoom) return Error("a line of the stream is too long");
      // A long line gone, its room goes too.
      if (buf.capacity() > 64 * 1024 && buf.size() < 4096) buf.shrink_to_fit();
      return std::nullopt;
    };
    int64_t asked = last;
    cloudAsk(
        ctx, client, folder, "GET", path, nullptr, false,
        [&](ClientRequest& req) {
          req.header.set("Accept", "text/event-stream");
          if (asked > 0) req.header.set("Last-Event-ID", std::to_string(asked));
        },
        &sink);
    if (opened && onClose) onClose();
    ctx.done().waitUntil(Clock::now() + kAgain);
  }
}

void relayCloudStream(const Context& ctx, const std::string& key, const std::string& session,
                      const std::string& folder) {
  Running counted;
  if (!session.empty()) {
    cloudEvents(ctx, folder, ".zull/here/" + escapePathSegment(session), nullptr,
                [](const std::string&, const std::string&) {});
    return;
  }
  auto start = std::chrono::system_clock::now();
  std::shared_ptr<LocalAccount> account = localAccountAt(folder);
  int opens = 0;
  auto onOpen = [&] {
    {
      std::lock_guard lock(relays().mu);
      relays().open[key]++;
    }
    go([key] { integrate(key); });
    // What was said while the stream was down is read again by the local readers.
    if (++opens > 1) emit(key, "chat");
    else if (account) go([account, start] { cloudSaidSince(*account, start); });
    if (account) go([account] { follow(account); });
  };
  auto onClose = [&] {
    std::lock_guard lock(relays().mu);
    if (--relays().open[key] <= 0) relays().open.erase(key);
  };
  auto onEvent = [&](const std::string& type, const std::string& json) {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (type == "chat" && account) {
      auto chat = j.find("chat");
      if (chat != j.end() && chat->is_string() && isID(chat->get<std::string>())) {
        std::string id = chat->get<std::string>();
        go([account, id, start] { cloudSaid(*account, id, start); });
      }
    }
    if (type == "push") {
      go([key] { integrate(key); });
      return;
    }
    if (type == "tree" && account) {
      go([account] { follow(account); });
      return;
    }
    if (relayedTypes().count(type) && j.is_object()) emit(key, type, j);
  };
  cloudEvents(ctx, folder, "", onOpen, onEvent, onClose);
}

std::function<void()> bridgeAcquire(const std::string& folder, const std::string& key, const std::string& session) {
  bool accountFolder = localAccountAt(folder) != nullptr;
  if (!accountFolder && !localAccountOf(addressAt(folder).first)) return [] {};
  Relays& r = relays();
  {
    std::lock_guard lock(r.mu);
    auto [it, fresh] = r.bridges.try_emplace(key);
    Bridge& b = it->second;
    if (fresh) {
      b.relay = Context::withCancel(Context::background());
      // An account folder's own relay runs for the life of the account.
      if (!accountFolder) go([ctx = b.relay, key, folder] { relayCloudStream(ctx, key, "", folder); });
    }
    if (!session.empty() && !b.count.count(session)) {
      Context ctx = Context::withCancel(Context::background());
      b.presence[session] = ctx;
      go([ctx, key, session, folder] { relayCloudStream(ctx, key, session, folder); });
    }
    b.count[session]++;
  }
  auto once = std::make_shared<std::once_flag>();
  return [key, session, once] {
    std::call_once(*once, [&] {
      Relays& r = relays();
      std::lock_guard lock(r.mu);
      auto it = r.bridges.find(key);
      if (it == r.bridges.end()) return;
      Bridge& b = it->second;
      auto held = b.count.find(session);
      if (held == b.count.end() || --held->second > 0) return;
      b.count.erase(held);
      if (auto p = b.presence.find(session); p != b.presence.end()) {
        p->second.cancel();
        b.presence.erase(p);
      }
      if (b.count.empty()) {
        b.relay.cancel();
        r.bridges.erase(it);
      }
    });
  };
}

int bridgeHolders(const std::string& key, const std::string& session) {
  Relays& r = relays();
  std::lock_guard lock(r.mu);
  auto it = r.bridges.find(key);
  if (it == r.bridges.end()) return 0;
  auto held = it->second.count.find(session);
  return held == it->second.count.end() ? 0 : held->second;
}

int relaysRunning() { return running.load(); }

void cloudSaid(const LocalAccount& account, const std::string& chat, std::chrono::system_clock::time_point start) {
  auto chats = cloudChats(account.root, ".chats/");
  if (!chats) return;
  for (const auto& c : *chats)
    if (c.id == chat) return saidIn(account, c, msOf(start));
}

void relayAccount(const std::string& id, const std::string& folder) {
  firstSignIn().wait();
  relayCloudStream(Context::background(), id, "", folder);
}

bool relayOpen(const std::string& key) {
  Relays& r = relays();
  std::lock_guard lock(r.mu);
  return r.open.count(key) > 0;
}

void makeHereRelay() {
  setHereRelay(HereRelay{
      relayOpen,
      [](const std::string& folder, const std::string& session, const std::string& record) {
        Headers h;
        h.set("Content-Type", "application/json");
        cloudDo(folder, "PUT", ".zull/here/" + escapePathSegment(session), record, h);
      },
  });
}

}  // namespace torvane
