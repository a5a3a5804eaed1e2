#include "machine/relays.h"

#include "base/http/headers.h"
#include "base/http/request.h"
#include "live/presence.h"
#include "machine/service_client.h"

namespace torvane {

// No relay runs until the machine's client of the service is built.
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

}  // namespace torvane
