#include "machine/cloud_proxy.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "places/framing.h"

namespace torvane {
namespace {

constexpr std::string_view kSandbox = "sandbox allow-scripts allow-forms allow-popups allow-downloads";

// Fields that belong to one connection and never cross the proxy.
bool hopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (equalFold(name, h)) return true;
  return false;
}

// The hop-by-hop fields and those the Connection field names.
std::vector<std::string> dropped(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& v : h.values("Connection"))
    for (auto word : splitOn(v, ','))
      if (auto t = trimSpace(word); !t.empty()) out.push_back(t);
  return out;
}

bool among(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (equalFold(n, name)) return true;
  return false;
}

// The scheme and host of the service's address, whatever path it has.
std::string serviceOrigin() {
  std::string url = serviceURL();
  size_t scheme = url.find("://");
  size_t end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

// The request's body read as it goes out.
class Passing : public BodyReader {
 public:
  explicit Passing(Request& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override { return r_.read(buf, n); }

 private:
  Request& r_;
};

HttpClient& proxyClient() {
  static auto* c = new HttpClient(ClientLimits{std::chrono::milliseconds(30000), std::chrono::milliseconds(0)});
  return *c;
}

}  // namespace

void fixAnswer(Headers& h, bool framed) {
  std::vector<std::string> access;
  for (const auto& [name, value] : h)
    if (name.size() >= 15 && equalFold(std::string_view(name).substr(0, 15), "Access-Control-")) access.push_back(name);
  for (const auto& name : access) h.del(name);
  if (framed) {
    const std::string* csp = h.find("Content-Security-Policy");
    if (csp && *csp == kSandbox) h.set("Content-Security-Policy", std::string(kSandbox) + " allow-same-origin");
  }
}

void cloudProxy(ResponseWriter& w, Request& r) { cloudProxy(w, r, r.ctx); }

void cloudProxy(ResponseWriter& w, Request& r, const Context& ctx) {
  ClientRequest out;
  out.method = r.method;
  // A caller that points the request elsewhere sets its path and clears rawPath; the path is escaped then.
  out.url = serviceOrigin() + (r.rawPath.empty() ? escapePathText(r.path) : r.rawPath);
  if (!r.rawQuery.empty()) out.url += "?" + r.rawQuery;
  out.ctx = ctx;
  std::vector<std::string> named = dropped(r.header);
  for (const auto& [name, value] : r.header) {
    if (hopByHop(name) || among(named, name)) continue;
    // curl names the service's host and frames the body itself; forwarding fields are neither added nor passed on.
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Expect")) continue;
    if (equalFold(name, "Forwarded") || equalFold(name, "X-Forwarded-For") || equalFold(name, "X-Forwarded-Host") ||
        equalFold(name, "X-Forwarded-Proto"))
      continue;
    out.header.add(name, value);
  }
  if (r.contentLength != 0 && r.method != "HEAD") {
    out.bodyReader = std::make_shared<Passing>(r);
    out.contentLength = r.contentLength;
  }

  bool framed = isFramed(r);
  ClientSink sink;
  sink.onHead = [&](const ClientAnswer& a) -> Err {
    Headers h = a.header;
    fixAnswer(h, framed);
    std::vector<std::string> gone = dropped(h);
    for (const auto& [name, value] : h)
      if (!hopByHop(name) && !among(gone, name)) w.header().add(name, value);
    w.writeHeader(a.status);
    // A stream's head goes at once, so the page sees it open before the first event.
    if (h.get("Content-Type").rfind("text/event-stream", 0) == 0) return w.flush();
    return std::nullopt;
  };
  sink.onBody = [&](std::string_view piece) -> Err {
    if (auto err = w.write(piece)) return err;
    return w.flush();
  };
  auto got = proxyClient().ask(out, sink);
  if (got.ok()) return;
  if (w.status() == 0) {
    logf("http: proxy error: %s", got.error().text().c_str());
    w.writeHeader(502);
    return;
  }
  // Cut short after the head: the client must not take what came for the whole answer.
  w.closeAfterAnswer();
}

}  // namespace torvane
