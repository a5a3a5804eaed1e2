#include "machine/service_client.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/text/strings.h"
#include "keeper/local_accounts.h"
#include "keeper/machine.h"
#include "machine/local_accounts.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/memo.h"
#include "places/repos.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDoLimit = 12582912;  // 12 MiB of a cloudDo answer
constexpr size_t kOpenLimit = 65536;
const std::string kAway(1, '\0');  // the service could not be reached: never remembered

Memo<std::string>& bases() {
  static auto* memo = new Memo<std::string>();
  return *memo;
}

std::atomic<int64_t> opens{0};

// How long a remembered base counts: a real one an hour, a refusal a minute, an unreachable service not at all.
std::chrono::steady_clock::duration lifetimeOf(const std::string& v) {
  if (v == kAway) return 0s;
  if (v.empty()) return 1min;
  return 1h;
}

std::string memoKey(const std::string& address, const std::string& token) { return address + "\n" + token; }

// The base's own id: its last segment without a branch.
std::string baseID(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t slash = base.rfind('/');
  std::string last = slash == std::string::npos ? base : base.substr(slash + 1);
  return baseOf(last);
}

// Forgets what the line and the line without its branch remember, when it is still that base.
void forgetBase(const std::string& line, const std::string& token, const std::string& base) {
  bases().forget({memoKey(line, token), memoKey(baseOf(line), token)}, [&](const std::string& v) { return v == base; });
}

std::string seekLine(const std::string& line, const std::string& token) {
  std::string seek = cloudSeek(line, token);
  if (seek.empty() && !branchOf(line).empty()) seek = cloudSeek(baseOf(line), token);
  return seek;
}

struct MeCache {
  std::mutex mu;
  std::map<std::string, std::string> byToken;
};
MeCache& meCache() {
  static auto* c = new MeCache();
  return *c;
}

template <class R, class Decode>
std::optional<std::vector<R>> listedAt(const std::string& folder, const std::string& path, Decode decode) {
  Headers h;
  h.set("Accept", "application/json");
  CloudAnswer got = cloudDo(folder, "GET", escapePath(path), "", h);
  if (got.status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(got.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<R> rows;
  if (!j.contains("rows")) return rows;
  if (!j["rows"].is_array()) return std::nullopt;
  for (const auto& item : j["rows"]) {
    R r;
    if (!decode(item, r)) return std::nullopt;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

std::string cloudLine(const std::string& folder) {
  if (auto account = localAccountAt(folder)) return account->owner;
  auto [owner, name] = addressAt(folder);
  if (owner.empty()) return "";
  std::string head = gitHead(folder);
  if (head.empty() || head == "HEAD") return owner + "/" + name;
  return owner + "/" + name + "@" + head;
}

std::string cloudSeek(const std::string& address, const std::string& token) {
  std::string v = bases().get(memoKey(address, token), lifetimeOf, [&] {
    auto [text, status] = openAt(serviceURL(), address, token, false);
    if (status == 0) return kAway;
    return status == 200 ? text : std::string();
  });
  return v == kAway ? "" : v;
}

Result<ClientAnswer> cloudAsk(const Context& ctx, const HttpClient& client, const std::string& folder,
                              const std::string& method, const std::string& path, const BodyMaker& body,
                              bool retryOn404, const Preparer& prepare, const ClientSink* sink) {
  std::string line = cloudLine(folder);
  std::string token = signedIn();
  std::string seek;
  if (!line.empty() && !token.empty()) seek = seekLine(line, token);
  std::string id = gitID(folder);
  if (!id.empty() && !seek.empty() && baseID(seek) != id) {
    // The place was replaced on the service: what was remembered names the old one.
    forgetBase(line, token, seek);
    seek = seekLine(line, token);
  }
  if (seek.empty()) return Error("no cloud");
  auto send = [&](const std::string& base) {
    ClientRequest req;
    req.method = method;
    req.url = serviceURL() + base + "/" + path;
    req.ctx = ctx;
    if (body) body(req);
    req.header.set("Authorization", token);
    if (prepare) prepare(req);
    return sink ? client.ask(req, *sink) : client.ask(req);
  };
  auto first = send(seek);
  if (!first.ok() || first->status != 404 || !retryOn404) return first;
  forgetBase(line, token, seek);
  std::string again = seekLine(line, token);
  if (again.empty() || again == seek) return first;
  auto second = send(again);
  if (second.ok()) return second;
  return first;
}

CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra) {
  Context ctx = Context::withTimeout(Context::background(), 30s);
  static const HttpClient client(
      ClientLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(0), kDoLimit});
  auto got = cloudAsk(
      ctx, client, folder, method, path, [&](ClientRequest& req) { req.body = body; }, true,
      [&](ClientRequest& req) {
        for (const auto& [k, v] : extra) req.header.set(k, v);
      });
  ctx.cancel();
  if (!got.ok()) return {};
  return {got->status, std::move(got->body)};
}

std::optional<std::vector<Row>> cloudRows(const std::string& folder, const std::string& path) {
  return listedAt<Row>(folder, path, [](const nlohmann::json& j, Row& r) {
    if (!j.is_object()) return false;
    r = rowFrom(j);
    return true;
  });
}

std::optional<std::vector<ChatMeta>> cloudChats(const std::string& folder, const std::string& path) {
  return listedAt<ChatMeta>(folder, path, [](const nlohmann::json& j, ChatMeta& c) { return decodeChatMeta(j, c); });
}

std::string escapePath(const std::string& path) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t slash = path.find('/', from);
    out += escapePathSegment(std::string_view(path).substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) break;
    out += '/';
    from = slash + 1;
  }
  return out;
}

std::pair<std::string, int> openAt(const std::string& base, const std::string& body, const std::string& token,
                                   bool wantJSON) {
  opens++;
  HttpClient client(ClientLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), kOpenLimit});
  ClientRequest req;
  req.method = "POST";
  req.url = base + "/open";
  req.body = body;
  if (!token.empty()) req.header.set("Authorization", token);
  if (wantJSON) req.header.set("Accept", "application/json");
  auto got = client.ask(req);
  if (!got.ok()) return {"", 0};
  if (got->status != 200) return {"", got->status};
  return {trimSpace(got->body), 200};
}

std::optional<std::string> meOf(const std::string& token) {
  if (token.empty()) return std::nullopt;
  MeCache& c = meCache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.byToken.find(token); it != c.byToken.end()) return it->second;
  }
  auto [text, status] = openAt(serviceURL(), "", token, true);
  if (status != 200) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("me")) return std::nullopt;
  std::string raw = j["me"].dump();
  if (j["me"].is_null() || raw.empty() || raw == "\"\"") return std::nullopt;
  std::lock_guard lock(c.mu);
  c.byToken.emplace(token, raw);
  return raw;
}

std::string localWhoOf(const std::string& token) {
  for (const auto& account : allLocalAccounts()) {
    if (account->tokenNow() != token) continue;
    auto [self, rows] = recall(*account);
    if (self.me) return self.owner;
  }
  return "";
}

std::string whoOf(const std::string& token) {
  if (token.empty()) return "";
  std::string who = localWhoOf(token);
  if (!who.empty()) return who;
  addLocalAccounts(token, true);
  who = localWhoOf(token);
  if (!who.empty()) return who;
  auto me = meOf(token);
  if (!me) return "";
  auto j = nlohmann::json::parse(*me, nullptr, false);
  return j.is_object() && j.contains("username") && j["username"].is_string() ? j["username"].get<std::string>() : "";
}

int64_t opensAsked() { return opens.load(); }

}  // namespace torvane
