#pragma once
// The machine's client of the service: a local folder's twin there, found through the service's /open and
// remembered, asked with the signed-in token; listings; whose a token is.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/headers.h"
#include "base/result.h"
#include "base/task/task.h"
#include "places/records.h"
#include "places/store.h"

namespace torvane {

struct CloudAnswer {
  int status = 0;  // 0 when the request failed
  std::string body;
};

// The folder's address on the service: an account folder's owner, else owner "/" name with "@" and the branch
// its head names; "" when it has none.
std::string cloudLine(const std::string& folder);
// The base path of the address on the service for the token; "" when there is none (or the service is away).
std::string cloudSeek(const std::string& address, const std::string& token);

// Fills the outgoing request's body (called again for a second try).
using BodyMaker = std::function<void(ClientRequest&)>;
// Adds headers to the outgoing request.
using Preparer = std::function<void(ClientRequest&)>;
// Sends a request to the folder's place on the service, signed with the machine's token. "no cloud" when the
// folder has no base there. With a sink the answer is handed to it as it comes (a stream); without one it is read
// whole.
Result<ClientAnswer> cloudAsk(const Context& ctx, const HttpClient& client, const std::string& folder,
                              const std::string& method, const std::string& path, const BodyMaker& body,
                              bool retryOn404, const Preparer& prepare, const ClientSink* sink = nullptr);

// A request for a local folder's place at the service: the status and up to 12 MiB of the answer.
CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra);

// The rows of the service's JSON listing at the path; none when it could not be read.
std::optional<std::vector<Row>> cloudRows(const std::string& folder, const std::string& path);
// The chat records of the service's JSON listing at the path; none when it could not be read.
std::optional<std::vector<ChatMeta>> cloudChats(const std::string& folder, const std::string& path);

// Each "/"-separated part path-escaped, joined again with "/".
std::string escapePath(const std::string& path);

// POST base + "/open" with the body: the trimmed answer and 200, else "" and the status (0: no answer).
std::pair<std::string, int> openAt(const std::string& base, const std::string& body, const std::string& token,
                                   bool wantJSON);

// The raw "me" record the service gives for a token; none for an empty or unknown token.
std::optional<std::string> meOf(const std::string& token);
// The user name of a token: the local accounts' first, else the service's; "" when none.
std::string whoOf(const std::string& token);
// The same from the local accounts alone.
std::string localWhoOf(const std::string& token);

// How many times /open was asked: for the tests of the memo.
int64_t opensAsked();

}  // namespace torvane
