/*
 * Holds the machine side's shared state in one object and works out its folders and service
 * address afresh on each call. The url is guarded by a mutex, while the token and the awake flag
 * are atomics, so threads read them without that lock.
 */
#include "keeper/machine.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/settings.h"
#include "places/repos.h"

namespace torvane {
namespace {

struct MachineState {
  std::mutex mu;  // over url
  std::string url;
  std::atomic<bool> awake{false};
  // Null means signed out. A reader's loaded pointer keeps its string alive while signIn swaps in
  // another.
  std::atomic<std::shared_ptr<const std::string>> token;
  Signal first;
};
MachineState& state() {
  static auto* s = new MachineState();  // lives for the process
  return *s;
}

std::string home() { return envText("HOME"); }

// The XDG rules take only absolute folders; a relative one counts as unset.
std::string xdgBase(const char* name, const char* underHome) {
  std::string dir = envText(name);
  if (!dir.empty() && dir[0] == '/') return dir;
  return home() + underHome;
}

std::string joined(std::string base, const std::vector<std::string>& parts) {
  for (const auto& p : parts) base += "/" + p;
  return base;
}

}  // namespace

std::string machineURL() {
  std::lock_guard<std::mutex> l(state().mu);
  return state().url;
}

void setMachineURL(const std::string& url) {
  std::lock_guard<std::mutex> l(state().mu);
  state().url = url;
}

bool machineAwake() { return state().awake.load(); }
void setMachineAwake() { state().awake = true; }

std::string signedIn() {
  // Loaded once, so the null test and the copy see the same token even when signIn runs in
  // between.
  auto t = state().token.load();
  return t ? *t : "";
}

void signIn(const std::string& token) {
  if (token.empty()) {
    state().token.store(nullptr);
    return;
  }
  // The token goes in before the signal closes, so whoever waits on firstSignIn finds it already
  // stored.
  state().token.store(std::make_shared<const std::string>(token));
  state().first.close();
}

const Signal& firstSignIn() { return state().first; }

std::string serviceURL() {
  std::string url = setting("TORVANE_SERVICE_URL");
  if (!url.empty()) return url;
  return "https://" + serviceDomain();
}

std::string torvaneDir() { return home() + "/Torvane"; }

std::string zullCache(const std::vector<std::string>& parts) {
  std::string base = xdgBase("XDG_CACHE_HOME", "/.cache");
  return joined(base + "/zull", parts);
}

std::string windowProfile(const std::string& url) {
  std::string base = xdgBase("XDG_CONFIG_HOME", "/.config");
  // The port is what follows the last ":" of the authority, when only digits follow it.
  std::string port;
  size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    port = rest.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') port.clear();
  }
  return base + "/zull/window-" + port;
}

}  // namespace torvane
