#include "machine/listener.h"

#include <cstdlib>
#include <mutex>

#include "base/http/server.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "keeper/machine.h"
#include "machine/loopback_peer.h"
#include "machine/machine_files.h"

namespace torvane {

const TlsCert& machineCert() {
  static const TlsCert cert = selfSignedFor("127.0.0.1");  // made once, whoever asks first; the others wait
  return cert;
}

std::string machinePin() { return publicKeyPin(machineCert().der); }

std::shared_ptr<const TlsServer> eitherTLS() {
  static const std::shared_ptr<const TlsServer> made = [] {
    auto server = TlsServer::make(machineCert(), {"http/1.1"});
    if (!server) {
      logf("machine: %s", server.error().text().c_str());
      return std::shared_ptr<const TlsServer>();
    }
    return std::shared_ptr<const TlsServer>(*server);
  }();
  return made;
}

Result<std::unique_ptr<HttpServer>> listenOwn(const std::string& addr, Handler handler, Deadlines deadlines) {
  auto tls = eitherTLS();
  if (!tls) return Error("machine: no certificate to listen with");
  // Asked once a connection, as it is accepted: the requests it carries after are not asked again.
  return HttpServer::listen(addr, std::move(handler), deadlines, tls, peerIsOursAt);
}

void listenMachine(Handler handler) {
  // Whether git is here is known by the time a place is first asked for.
  go([] { needGit(); });
  std::string port = setting("TORVANE_PORT", "7333");
  auto server = listenOwn("127.0.0.1:" + port, std::move(handler), deadlinesFromSettings());
  if (!server) {
    logf("%s", server.error().text().c_str());
    exit(1);
  }
  setMachineURL("http://127.0.0.1:" + std::to_string((*server)->port()));
  // The server lives as long as the process.
  static std::unique_ptr<HttpServer> held;
  held = std::move(*server);
  held->serveInBackground();
}

void wake(const std::vector<std::function<void()>>& tasks) {
  setMachineAwake();
  for (const auto& task : tasks) go(task);
}

}  // namespace torvane
