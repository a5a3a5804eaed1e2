/*
 * Carries out one HTTP/1.1 exchange per call on a fresh libcurl easy handle, blocking until it
 * ends. The ask method builds the request, then libcurl calls back for head lines, answer bytes,
 * upload bytes and progress, and these callbacks share one Exchange on ask's stack. A callback can
 * only give libcurl a stop code, so it leaves the real cause in the Exchange, and ask turns that
 * into the returned error once the transfer is over.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/settings.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

// Threads making their first request together wait here until the one global set-up is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const ClientLimits* limits;
  const ClientRequest* req;
  const ClientSink* sink;
  ClientAnswer answer;
  bool headDone = false;
  bool stoppedAtLimit = false;
  Err sinkErr;
  // Counts the answer bytes kept so far; onData works out the room left under maxAnswer from it.
  size_t bodyAt = 0;  // of req->body, when it is sent from memory
  Err readErr;
  Clock::time_point heard = Clock::now();  // when the peer last sent anything
  bool fellSilent = false;
};

// Each line of the head, the status line first. A 1xx head (100 Continue) is followed by another, which starts anew.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->heard = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "HTTP/1.1 404 Not Found" gives status 404 and the line "404 Not Found"; a missing reason is
  // filled in from the status.
  if (line.rfind("HTTP/", 0) == 0) {
    x->answer.header = Headers();
    auto words = splitOn(line, ' ', 3);
    x->answer.status = words.size() > 1 ? std::atoi(std::string(words[1]).c_str()) : 0;
    std::string reason = words.size() > 2 ? trimSpace(words[2]) : "";
    if (reason.empty()) reason = statusText(x->answer.status);
    x->answer.statusLine = std::to_string(x->answer.status) + " " + reason;
    return len;
  }
  // The blank line does not set headDone, because after a 1xx head the real one is still to come.
  // The first body bytes settle it, or the end of the transfer.
  if (line.empty()) return len;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    x->answer.header.add(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  return len;
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->heard = Clock::now();
  if (!x->headDone) {
    x->headDone = true;
    if (x->sink && x->sink->onHead) {
      x->sinkErr = x->sink->onHead(x->answer);
      if (x->sinkErr) return CURL_WRITEFUNC_ERROR;
    }
  }
  // The min keeps the unsigned subtraction from wrapping. With maxAnswer 10, 8 bytes kept and 5
  // arriving, room is 2: two bytes are kept and the answer is cut. An answer of exactly 10 is not
  // cut.
  size_t room = x->limits->maxAnswer - std::min(x->limits->maxAnswer, x->bodyAt);
  size_t keep = std::min(room, len);
  std::string_view piece(data, keep);
  if (x->sink && x->sink->onBody) {
    x->sinkErr = x->sink->onBody(piece);
    if (x->sinkErr) return CURL_WRITEFUNC_ERROR;
  } else {
    x->answer.body.append(piece);
  }
  x->bodyAt += keep;
  if (keep < len) {
    // Past the limit nothing more is read: the connection goes, and what came so far is the answer.
    x->answer.cut = true;
    x->stoppedAtLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto got = x->req->bodyReader->read(buf, size * n);
  if (!got) {
    x->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A count of 0 tells libcurl that the body has ended.
  return *got;
}

// libcurl calls this while nothing moves too, so a cancelled context or a silent peer is noticed
// without traffic. Only received bytes renew heard, so time spent connecting or uploading counts
// towards quiet. Any nonzero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->limits->quiet.count() > 0 && Clock::now() - x->heard > x->limits->quiet) {
    x->fellSilent = true;
    return 1;
  }
  return x->req->ctx.cancelled() ? 1 : 0;
}

// The method and target alone: a query may carry what the log should not.
std::string what(const ClientRequest& req) {
  std::string url = req.url.substr(0, req.url.find_first_of("?#"));
  return req.method + " " + url;
}

}  // namespace

Result<ClientAnswer> HttpClient::ask(const ClientRequest& req) const { return ask(req, ClientSink{}); }

Result<ClientAnswer> HttpClient::ask(const ClientRequest& req, const ClientSink& sink) const {
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0)
    return Error(what(req) + ": only http and https are asked");
  if (auto err = req.ctx.error()) return wrap(*err, what(req));
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error(what(req) + ": no client");
  // The values go by position, so they must follow the order of Exchange's fields; heard and
  // fellSilent keep their defaults.
  Exchange x{&limits_, &req, &sink, {}, false, false, std::nullopt, 0, std::nullopt};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No proxy from the environment: these requests go where they are sent.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A 0 here means libcurl's own default connect timeout, while a 0 for the total below means no
  // limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits_.connect.count() > 0 ? limits_.connect.count() : 0));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits_.total.count() > 0 ? limits_.total.count() : 0));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

  bool hasBody = req.bodyReader || !req.body.empty() || (req.method != "GET" && req.method != "HEAD");
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.bodyReader) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    if (req.contentLength >= 0) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(req.contentLength));
  } else if (hasBody) {
    // libcurl keeps this pointer and does not copy the bytes, so req.body must stay unchanged
    // until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  // An upload would go out as PUT and post fields as POST; this puts the caller's method in their
  // place, so a DELETE with an empty body still says DELETE.
  if (req.method != "GET" && req.method != "HEAD") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  curl_slist* headers = nullptr;
  bool typed = false;
  for (const auto& [name, value] : req.header) {
    if (equalFold(name, "Content-Type")) typed = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl's own additions: a form type for a body, and a wait for 100 Continue before a large one.
  if (hasBody && !typed) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  if (req.bodyReader && req.contentLength < 0) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  char why[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, why);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // The handle uses the list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);

  // onData stops at the limit by reporting a write error; here that becomes success again, with
  // the answer marked cut.
  if (rc == CURLE_WRITE_ERROR && x.stoppedAtLimit) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The recorded causes come before libcurl's code, which would only say that a callback failed.
    // A sink's error goes back unchanged.
    if (x.sinkErr) return *x.sinkErr;
    if (x.readErr) return wrap(*x.readErr, what(req));
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (x.fellSilent) return Error(what(req) + ": the peer fell silent", ErrorCode::deadline);
      if (auto err = req.ctx.error()) return wrap(*err, what(req));
      return Error(what(req) + ": called off", ErrorCode::cancelled);
    }
    std::string text = why[0] ? why : curl_easy_strerror(rc);
    return Error(what(req) + ": " + text, rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::deadline : ErrorCode::other);
  }
  // An answer without a body still has its head told.
  if (!x.headDone && sink.onHead) {
    if (auto err = sink.onHead(x.answer)) return *err;
  }
  // A member is not moved on return by itself; without the move the whole body would be copied.
  return std::move(x.answer);
}

HttpClient relayClient() {
  auto seconds = [](const char* name, double fallback) {
    std::string text = envText(name);
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // Text left after the number, as in "10s", gives the fallback, and !(v > 0) also catches NaN.
    if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9) v = fallback;
    // "2.5" becomes 2500 ms. A value that rounds to 0 is raised to 1, since 0 would lift the
    // limit.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(v * 1000)));
  };
  ClientLimits limits;
  limits.connect = seconds("TORVANE_RELAY_CONNECT_TIMEOUT", 10);
  limits.total = seconds("TORVANE_RELAY_TIMEOUT", 600);
  return HttpClient(limits);
}

}  // namespace torvane
