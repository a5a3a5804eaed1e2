#pragma once
// The command line's talk with the machine server, and the words it reads: links of the service, outside sites,
// paths of the place it stands in.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/result.h"

namespace torvane {

// The machine server's URL: TORVANE_PORT's port, else ~/Torvane/.machine, else port 7333.
std::string machineAt();
// One request with Accept JSON and, when an agent runs us, its name as Agent. A failed request is
// "zull isn't running: " and the cause. A zero time-out waits as long as it takes.
Result<ClientAnswer> askZull(const std::string& method, const std::string& url, const std::string& body,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// GET base "/" path decoded as JSON; a status of 300 or more is an error holding the status line.
Err lookAt(const std::string& base, const std::string& path, nlohmann::json& into);

// A link of the service becomes the machine's place path ("@owner/name/..."); any other word stays.
std::string fromLink(const std::string& word);
// A path as the service's link: "", "@" and "@/" the service itself, "@..." under its domain, others as they are.
std::string asLink(const std::string& path);
// Whether the place at the base has something at the path (HEAD below 300).
bool somethingAt(const std::string& base, const std::string& path);
// Whether a word points at something: any URL, a link of the service, else a path the place has.
bool pointsAt(const std::string& base, const std::string& word);

}  // namespace torvane
