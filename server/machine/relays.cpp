#include "machine/relays.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "live/presence.h"
#include "machine/service_client.h"

namespace torvane {
namespace {

struct Bridges {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, int> holders;  // (id, path) -> shares
};
Bridges& bridges() {
  static auto* b = new Bridges();
  return *b;
}

}  // namespace

// The relays of the service's streams come later: no key is relayed yet, so local notices stay on.
bool relayOpen(const std::string& key) { return false; }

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

void bridgeAcquire(const std::string& root, const std::string& id, const std::string& path) {
  Bridges& b = bridges();
  std::lock_guard lock(b.mu);
  b.holders[{id, path}]++;
}

void bridgeRelease(const std::string& id, const std::string& path) {
  Bridges& b = bridges();
  std::lock_guard lock(b.mu);
  auto it = b.holders.find({id, path});
  if (it == b.holders.end()) return;
  if (--it->second <= 0) b.holders.erase(it);
}

int bridgeHolders(const std::string& id, const std::string& path) {
  Bridges& b = bridges();
  std::lock_guard lock(b.mu);
  auto it = b.holders.find({id, path});
  return it == b.holders.end() ? 0 : it->second;
}

}  // namespace torvane
