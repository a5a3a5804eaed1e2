/*
 * Turns command-line words into place paths and links, and carries requests to the machine server
 * over HTTP. machineAt works out the server's URL; lookAt fetches through askZull, while
 * somethingAt builds its own HEAD request, without the Agent header. fromLink and asLink convert
 * in opposite directions, and pointsAt uses fromLink to spot a service link before it asks the
 * server.
 */
#include "machine/zull_words.h"

#include <cstring>

#include "base/fs/read_whole.h"
#include "base/settings.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "machine/agent_runner.h"
#include "machine/service_client.h"
#include "places/apex.h"
#include "places/repos.h"

namespace torvane {
namespace {

std::string withoutScheme(const std::string& word) {
  for (const char* scheme : {"https://", "http://"})
    if (word.rfind(scheme, 0) == 0) return word.substr(strlen(scheme));
  return word;
}

}  // namespace

std::string machineAt() {
  std::string port = setting("TORVANE_PORT");
  if (!port.empty()) return "http://127.0.0.1:" + port;
  std::string kept;
  // A file that can't be read or holds only blanks falls through to the default port.
  if (readWhole(torvaneDir() + "/.machine", kept)) {
    std::string url = trimSpace(kept);
    if (!url.empty()) return url;
  }
  return "http://127.0.0.1:7333";
}

Result<ClientAnswer> askZull(const std::string& method, const std::string& url, const std::string& body,
                             std::chrono::milliseconds timeout) {
  HttpClient client(ClientLimits{std::chrono::milliseconds(10000), timeout});
  ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.header.set("Accept", "application/json");
  if (std::string agent = agentRunning(); !agent.empty()) req.header.set("Agent", agent);
  auto got = client.ask(req);
  // Only a failed exchange ends here: an HTTP error status is still an answer, so the caller
  // checks it, as lookAt does.
  if (!got.ok()) return Error("zull isn't running: " + got.error().text());
  return got;
}

Err lookAt(const std::string& base, const std::string& path, nlohmann::json& into) {
  auto got = askZull("GET", base + "/" + path, "");
  if (!got.ok()) return got.error();
  if (got->status >= 300) return Error(got->statusLine);
  // With exceptions off, a bad body parses to a discarded value, so into is overwritten even when
  // this ends in an error.
  into = nlohmann::json::parse(got->body, nullptr, false);
  if (into.is_discarded()) return Error("not JSON at " + asLink(path));
  return std::nullopt;
}

std::string fromLink(const std::string& word) {
  std::string rest = withoutScheme(word);
  std::string domain = serviceDomain() + "/";
  if (rest.rfind(domain, 0) != 0) return word;
  rest = rest.substr(domain.size());
  if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".git") == 0) rest.resize(rest.size() - 4);
  // A rest that starts with a dot goes under "@/"; an empty one, from "D/", skips this and still
  // ends as "@/".
  if (!rest.empty() && rest[0] == '.') return "@/" + rest;
  if (rest.find('/') == std::string::npos) rest += "/";  // an account alone
  return "@" + rest;
}

std::string asLink(const std::string& path) {
  if (path.empty() || path == "@" || path == "@/") return serviceDomain() + "/";
  if (path[0] != '@') return path;
  return apexAt({path.substr(1)});
}

bool somethingAt(const std::string& base, const std::string& path) {
  std::string p = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  HttpClient client(ClientLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)});
  ClientRequest req;
  req.method = "HEAD";
  req.url = base + "/" + escapePath(p);
  req.header.set("Accept", "application/json");
  auto got = client.ask(req);
  return got.ok() && got->status < 300;
}

bool pointsAt(const std::string& base, const std::string& word) {
  if (word.find("://") != std::string::npos || fromLink(word) != word) return true;
  // An empty word, or one of only dots, slashes and "@" such as "..", is turned down without a
  // request.
  if (word.find_first_not_of("./@") == std::string::npos) return false;
  return somethingAt(base, word);
}

}  // namespace torvane
