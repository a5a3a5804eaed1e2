#pragma once
// A CGI host: one program run for one request, the request body streamed into it while its answer is read, and
// that answer relayed to the client as it comes, with the program's own status and headers.
#include <chrono>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/proc/child.h"

namespace torvane {

struct CgiProgram {
  // The program's path and the arguments after its name.
  std::string program;
  std::vector<std::string> args;
  // Entries that join the standard variables; one of the same name replaces the standard one.
  std::vector<std::string> env;
  // The URL path at which the program sits (SCRIPT_NAME); what follows it is PATH_INFO. "/" gives the whole path.
  std::string root = "/";
  // The working folder; empty: the program's own folder.
  std::string dir;
  // From the interrupt that stops a program whose client went away to the kill.
  Clock::duration killGrace = std::chrono::seconds(5);
};

// How one run went.
struct CgiRun {
  bool started = false;  // the program was started
  bool relayed = false;  // a sound header block came and its answer went to the client
  ChildResult result;
};

// The program's environment for the request: the standard CGI variables, every header as HTTP_NAME except
// Authorization, Cookie and Proxy, PATH (and LD_LIBRARY_PATH) from this process, then the entries given.
std::vector<std::string> cgiEnv(const Request& r, const CgiProgram& prog);

// Runs the program for the request and relays its answer. The body is read into the program as the program reads
// it, never to its end first; the request's context going (the client left) stops the program and its children.
// A program that cannot be started, ends before a whole header block, or writes one that does not parse is
// answered 502 "bad gateway"; a body that fails to read stops the program, and when nothing was answered yet the
// failure's refusal (else 400 "bad request body") is the answer.
CgiRun serveCGI(ResponseWriter& w, Request& r, const CgiProgram& prog);

}  // namespace torvane
