#pragma once
// Framed copies of places on the machine server: each read key's scope gets a host of its own under ".localhost",
// so a page shown in a frame keeps an origin that cannot reach the machine's own pages.
#include <string>
#include <string_view>
#include <utility>

#include "base/http/request.h"

namespace torvane {

// The lower-case unpadded base32 of the first 16 bytes of the scope's SHA-256: 26 characters.
std::string frameLabel(std::string_view scope);
// The label of a framed host (one label and ".localhost", the port cut) and whether the host is one. No host is
// framed before the machine server listens, so the service never has one.
std::pair<std::string, bool> framedHost(std::string_view host);
// The framed copy of the request: its scheme, the scope's label, ".localhost", the Host's port, the request's URI.
std::string frameOf(const Request& r, const std::string& who, const std::string& rest);
// Whether the request comes from this machine's own pages (no Origin, or its own); else answers 403 "not yours".
bool fromThisMachine(ResponseWriter& w, const Request& r);
// Whether a key in a machine URL is a read key this machine honours; a place with no folder here is left for the
// service to judge.
bool readsOnly(const std::string& key, const std::string& who, const std::string& rest);

}  // namespace torvane
