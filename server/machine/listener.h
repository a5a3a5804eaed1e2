#pragma once
// The machine server's one loopback port, which speaks TLS (to the desktop window, which trusts the certificate
// by its pin) and plain HTTP (to the command line and other local callers), and the start of the window
// process's background work.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/result.h"

namespace torvane {

// The machine's certificate: made once in the process, on first use, and the same afterwards; empty when it
// could not be made.
const TlsCert& machineCert();
// The pin of machineCert: the standard Base64 of the SHA-256 of its public key; "" when there is none.
std::string machinePin();
// The TLS settings of the machine port: machineCert, and HTTP/1.1 as the one protocol agreed to.
std::shared_ptr<const TlsServer> eitherTLS();

// The machine port's listener at addr, TLS and plain alike, serving only connections opened by this machine's own
// user: any other is closed as it is accepted, unanswered, since every other user of the computer reaches loopback.
Result<std::unique_ptr<HttpServer>> listenOwn(const std::string& addr, Handler handler, Deadlines deadlines);

// Listens on 127.0.0.1 at TORVANE_PORT (default 7333), sets the machine URL, and serves the handler on the port
// in the background, TLS and plain alike. A failure to listen is logged and ends the process with status 1.
void listenMachine(Handler handler);

// The machine side wakes: the awake flag is set, then each of the tasks starts on its own.
void wake(const std::vector<std::function<void()>>& tasks);

}  // namespace torvane
