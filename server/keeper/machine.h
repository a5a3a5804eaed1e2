#pragma once
// What the whole machine side shares: where its server listens, whether it is awake, the signed-in person's token,
// its folders on disk, and the service it is a client of. On the service none of it is set.
#include <string>
#include <vector>

#include "base/task/task.h"

namespace torvane {

// "http://" and the machine server's address as the system reports it; "" until the listener is up.
std::string machineURL();
// Set once, by the listener, before anyone reads it.
void setMachineURL(const std::string& url);

// The window process has woken the machine side: local accounts registered from now on start their relays.
bool machineAwake();
void setMachineAwake();

// The machine's signed-in person's token; "" when nobody is signed in (always on the service).
std::string signedIn();
// Keeps the token; "" forgets the kept one. The first non-empty token ever closes firstSignIn().
void signIn(const std::string& token);
// Closed once, by the first sign-in.
const Signal& firstSignIn();

// The service the machine is a client of: TORVANE_SERVICE_URL, else "https://" and the service domain.
std::string serviceURL();

// The home folder joined with "Torvane": the machine's folder of account folders.
std::string torvaneDir();
// The user's cache folder (XDG_CACHE_HOME, else ~/.cache) joined with "zull" and the parts.
std::string zullCache(const std::vector<std::string>& parts = {});
// The user's configuration folder (XDG_CONFIG_HOME, else ~/.config) joined with "zull" and "window-" and the
// machine URL's port ("" when the URL has none).
std::string windowProfile(const std::string& machineURL);

}  // namespace torvane
