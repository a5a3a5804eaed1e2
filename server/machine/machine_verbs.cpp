#include "machine/machine_verbs.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <nlohmann/json.hpp>

#include "accounts/signin.h"
#include "base/http/answers.h"
#include "base/http/client.h"
#include "base/proc/child.h"
#include "base/text/strings.h"
#include "front/link_cards.h"
#include "front/open.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "machine/bring.h"
#include "machine/cloud_proxy.h"
#include "machine/service_client.h"
#include "machine/zull_voice.h"
#include "places/refusals.h"

namespace torvane {
namespace {

constexpr size_t kPageLimit = 1048576;
constexpr size_t kZullAskLimit = 65536;
constexpr auto kZullRunLimit = std::chrono::seconds(30);
constexpr int kMostHops = 5;
const char* kBrowserAgent =
    "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

bool webURL(const std::string& text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;
  std::string scheme = lowerASCII(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->host().empty();
}

// The reference resolved against the base; "" when it can't be.
std::string resolved(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_absolute_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return "";
  return std::string(out.buffer());
}

void openVerb(ResponseWriter& w, Request& r, const std::string& body) {
  std::string line = cutFirst(body, '\n').first;
  if (line != "/") {
    std::string token = tokenFromRequest(r);
    if (auto place = placeHere(line, token)) {
      std::string base = std::string(r.tls ? "https://" : "http://") + r.host + "/~";
      return answerOpen(w, r, *place, base, [&](const std::string&) {
        auto own = placeHere("", token);
        return PlaceFound{own, own != nullptr};
      });
    }
  }
  r.contentLength = int64_t(body.size());
  r.body = std::make_shared<StringBody>(body);
  cloudProxy(w, r);
}

// The environment with each of the settings put last in place of any it had.
std::vector<std::string> withSettings(std::vector<std::string> env, const std::vector<std::string>& settings) {
  for (const auto& s : settings) {
    std::string name = s.substr(0, s.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

}  // namespace

void runZull(ResponseWriter& w, Request& r) {
  bool tooLong = false;
  auto body = r.readUpTo(kZullAskLimit, &tooLong);
  if (!body.ok() || tooLong) return httpError(w, "bad request", 400);
  auto j = nlohmann::json::parse(*body, nullptr, false);
  std::string place, at;
  std::vector<std::string> args;
  try {
    if (!j.is_object()) return httpError(w, "bad request", 400);
    if (j.contains("place") && !j["place"].is_null()) place = j["place"].get<std::string>();
    if (j.contains("args") && !j["args"].is_null()) args = j["args"].get<std::vector<std::string>>();
    if (j.contains("at") && !j["at"].is_null()) at = j["at"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return httpError(w, "bad request", 400);
  }
  if (place.empty()) return httpError(w, "bad request", 400);
  if (Err refused = voiceMay(args)) return refuseOr(w, *refused, 403, refused->text());
  std::string base = machineURL();
  auto [address, status] = openAt(base, place, tokenFromRequest(r), false);
  if (status == 0) return httpError(w, "zull isn't running", 502);
  if (status != 200) return httpError(w, "no place " + place, 404);
  std::string program = selfProgram();
  if (program.empty()) return httpError(w, "zull isn't here", 500);
  std::string here = trimSpace(at);
  if (here.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) here.clear();
  ChildSpec job;
  job.program = program;
  job.argv0 = "zull";
  job.args = args;
  job.env = withSettings(processEnv(), {"ZULL_AT=" + (address.rfind('/', 0) == 0 ? base + address : address),
                                        "ZULL_HERE=" + here, "AI_AGENT=", "CLAUDECODE="});
  job.ctx = r.ctx;
  job.limit = kZullRunLimit;
  job.killGrace = std::chrono::seconds(1);
  job.pipeGrace = std::chrono::seconds(1);
  auto ran = runChild(job);
  if (!ran.ok()) return httpError(w, "zull isn't here", 500);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write(ran->out + ran->err);
}

PageLink pageLink(const std::string& url) {
  PageLink link{"", "link: " + url + "\n"};
  HttpClient client(ClientLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), kPageLimit});
  Context limit = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  std::string at = url;
  Result<ClientAnswer> got = Error("no answer");
  // Redirects are followed here, where nothing of ours goes with the request, to the page they lead to.
  for (int hop = 0; hop <= kMostHops; hop++) {
    ClientRequest req;
    req.url = at;
    req.ctx = limit;
    req.header.set("User-Agent", kBrowserAgent);
    got = client.ask(req);
    if (!got.ok() || got->status < 300 || got->status >= 400) break;
    std::string next = resolved(at, got->header.get("Location"));
    if (next.empty() || !webURL(next)) break;
    at = next;
  }
  limit.cancel();
  if (!got.ok()) return link;
  PageSays says = pageSays(got->body);
  if (auto image = says.first.find("og:image"); image != says.first.end()) {
    std::string where = resolved(at, trimSpace(image->second));
    if (!where.empty()) link.text += "image: " + where + "\n";
  }
  auto title = says.first.find("og:title");
  std::string name = title != says.first.end() ? title->second : says.title;
  link.name = collapsed(name);
  return link;
}

void machineVerb(ResponseWriter& w, Request& r) {
  auto body = smallBody(w, r);
  if (!body.ok()) return httpError(w, "bad request", 400);
  std::string verb = r.pathValue("verb");
  if (verb == "open") return openVerb(w, r, *body);
  if (verb == "page") {
    if (!webURL(*body)) return httpError(w, "only http links", 400);
    PageLink link = pageLink(*body);
    return writeJSON(w, nlohmann::ordered_json{{"name", link.name}, {"text", link.text}});
  }
  refuse(w, noSuchPath);
}

}  // namespace torvane
