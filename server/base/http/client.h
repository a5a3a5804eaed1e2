#pragma once
// The outbound HTTP client (libcurl). It never follows a redirect: a 3xx answer comes back as it is, Location and
// all, so nothing we send is carried on to a host that the answer chose.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/result.h"
#include "base/task/task.h"

namespace torvane {

struct ClientLimits {
  std::chrono::milliseconds connect{10000};  // to have the connection (and TLS) up
  std::chrono::milliseconds total{60000};    // for the whole exchange; 0: no limit beyond the context's
  size_t maxAnswer = SIZE_MAX;               // answer bytes kept; the rest is not read
  std::chrono::seconds quiet{0};             // an exchange silent this long is dropped (a dead peer); 0: never
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers header;   // sent as given; no Content-Type or Expect is added
  std::string body;
  // A body read as it goes out instead of body; contentLength -1 sends it chunked.
  std::shared_ptr<BodyReader> bodyReader;
  int64_t contentLength = -1;
  Context ctx;  // cancelling it ends the exchange
};

struct ClientAnswer {
  int status = 0;
  std::string statusLine;  // "401 Unauthorized"
  Headers header;
  std::string body;  // empty when a sink took it
  bool cut = false;  // more followed than maxAnswer allowed
};

// Takes the answer as it comes: onHead once its head is in, onBody with each piece of the body. An error from
// either ends the exchange with that error.
struct ClientSink {
  std::function<Err(const ClientAnswer&)> onHead;
  std::function<Err(std::string_view)> onBody;
};

class HttpClient {
 public:
  explicit HttpClient(ClientLimits limits = {}) : limits_(limits) {}
  // One exchange on a connection of its own. A transport failure, a limit reached (code deadline) or a cancelled
  // context (code cancelled) is an error; any status is an answer.
  Result<ClientAnswer> ask(const ClientRequest& req) const;
  Result<ClientAnswer> ask(const ClientRequest& req, const ClientSink& sink) const;
  const ClientLimits& limits() const { return limits_; }

 private:
  ClientLimits limits_;
};

// The client that relays requests whole to the service: TORVANE_RELAY_CONNECT_TIMEOUT (default 10) and
// TORVANE_RELAY_TIMEOUT (default 600) seconds, fractions allowed.
HttpClient relayClient();

}  // namespace torvane
