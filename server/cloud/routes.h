#pragma once
// The cloud's route table and the wrappers around it.
#include <functional>
#include <memory>
#include <string>

#include "base/http/mux.h"

namespace torvane {

using AccountHandler = std::function<void(ResponseWriter&, Request&, const std::string& account)>;

// The handlers behind the table; tests put their own in to see which row answers.
struct CloudHandlers {
  Handler requestToken, login, letters, avatar, sitemap, caddyAsk, manifest, root;
  AccountHandler voiceEnd, voiceEar, voiceMouth;
  std::function<Handler(const std::string& kind)> letterLink;
};
CloudHandlers cloudHandlers();

std::shared_ptr<Mux> routes(const CloudHandlers& h = cloudHandlers());
// A request for a custom domain goes to that domain's site before anything else.
Handler domained(Handler next);
// The cross-origin answers of place paths, "/open" and "/api/".
Handler withCORS(Handler next);
// Runs the handler with the signed-in account, else 401 "sign in first".
Handler authed(AccountHandler h);
// The join and leave links that letters carry.
Handler byLetter(const std::string& kind);

// The Host header without its port.
std::string hostOnly(std::string_view host);

}  // namespace torvane
