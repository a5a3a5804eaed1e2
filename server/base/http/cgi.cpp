#include "base/http/cgi.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <optional>

#include "base/fs/unique_fd.h"
#include "base/http/answers.h"
#include "base/log.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

constexpr size_t kChunk = 64 * 1024;
// A header block longer than this is no header block.
constexpr size_t kHeadLimit = 1 << 20;

// A header's name as a CGI variable: upper case, anything but letters and digits an underscore.
std::string envName(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    c = std::isalnum(static_cast<unsigned char>(c)) ? char(std::toupper(static_cast<unsigned char>(c))) : '_';
  return out;
}

// "host:port", "[v6]:port" or a bare host: (host, port), the port "" when none is given.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  size_t bracket = s.rfind(']');
  std::string_view host = s, port;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

bool bodyAllowedFor(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

// Headers that belong to one connection and never pass from the program to the client.
bool hopByHop(std::string_view key) {
  return equalFold(key, "Connection") || equalFold(key, "Keep-Alive") || equalFold(key, "Transfer-Encoding") ||
         equalFold(key, "Upgrade") || equalFold(key, "Proxy-Connection");
}

// The program's output, relayed: its header block parsed and sent on, then its body as it comes.
class Relay {
 public:
  explicit Relay(ResponseWriter& w) : w_(w) {}

  bool take(std::string_view bytes) {
    if (headed_) return pass(bytes);
    head_.append(bytes);
    size_t end = 0, bodyAt = 0;
    if (!headEnd(end, bodyAt)) {
      if (head_.size() > kHeadLimit) {
        bad_ = "a header block that never ends";
        return false;
      }
      return true;
    }
    Headers hdr;
    int code = 0;
    if (!parse(std::string_view(head_).substr(0, end), hdr, code)) return false;
    for (const auto& [k, v] : hdr)
      if (!hopByHop(k)) w_.header().add(k, v);
    w_.writeHeader(code);
    code_ = code;
    headed_ = true;
    std::string rest = head_.substr(bodyAt);
    head_.clear();
    head_.shrink_to_fit();
    return pass(rest);
  }

  bool headed() const { return headed_; }
  bool clientGone() const { return gone_; }
  // Why the header block was refused; "" when it was not.
  const std::string& bad() const { return bad_; }

 private:
  bool pass(std::string_view bytes) {
    if (!bodyAllowedFor(code_)) return true;  // such an answer has no body: what the program adds is dropped
    if (!bytes.empty() && w_.write(bytes)) {
      gone_ = true;
      return false;
    }
    if (w_.flush()) {
      gone_ = true;
      return false;
    }
    return true;
  }

  // Where the blank line that ends the header block is: its start (end) and the first body byte (bodyAt).
  bool headEnd(size_t& end, size_t& bodyAt) const {
    size_t at = 0;
    for (;;) {
      size_t nl = head_.find('\n', at);
      if (nl == std::string::npos) return false;
      size_t len = nl - at;
      if (len > 0 && head_[nl - 1] == '\r') len--;
      if (len == 0) {
        end = at;
        bodyAt = nl + 1;
        return true;
      }
      at = nl + 1;
    }
  }

  bool parse(std::string_view block, Headers& hdr, int& code) {
    bool statusGiven = false;
    while (!block.empty()) {
      size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t colon = line.find(':');
      std::string key = colon == std::string_view::npos ? "" : trimSpace(line.substr(0, colon));
      if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
        bad_ = "a header line that does not parse: " + std::string(line.substr(0, 200));
        return false;
      }
      std::string value = trimSpace(line.substr(colon + 1));
      if (equalFold(key, "Status")) {
        if (value.size() < 3 || !std::isdigit((unsigned char)value[0]) || !std::isdigit((unsigned char)value[1]) ||
            !std::isdigit((unsigned char)value[2]) || (value.size() > 3 && value[3] != ' ') || value[0] == '0') {
          bad_ = "a bad status: " + value.substr(0, 200);
          return false;
        }
        code = std::stoi(value.substr(0, 3));
        statusGiven = true;
        continue;
      }
      hdr.add(key, value);
    }
    if (!statusGiven) {
      if (hdr.has("Location")) code = 302;
      else if (hdr.has("Content-Type")) code = 200;
      else {
        bad_ = "neither a status, a location nor a content type";
        return false;
      }
    }
    return true;
  }

  ResponseWriter& w_;
  std::string head_;
  bool headed_ = false, gone_ = false;
  int code_ = 0;
  std::string bad_;
};

// What the thread that feeds the body into the program shares with the request's thread.
struct Feed {
  UniqueFd fd;       // the program's standard input, written without blocking
  UniqueFd stop;     // an eventfd: once it is set the feed gives up at its next wait
  BodyReader* body;  // outlives the feed: the request's thread waits for done before it returns
  std::string first;
  Context life;  // cancelled when the body fails, which stops the program
  Signal done;
  std::optional<Error> failure;  // why the body could not be read; read only after done
};

// Writes all of it, waiting for room in the pipe; false once the program stopped reading or the feed was stopped.
bool writeAll(Feed& f, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(f.fd.get(), p, n);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd fds[2] = {{f.fd.get(), POLLOUT, 0}, {f.stop.get(), POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

void feedBody(const std::shared_ptr<Feed>& f) {
  // A program that stops reading makes writes raise SIGPIPE on this thread: it stays blocked here, and one that
  // came is taken away before the thread ends, so it never reaches the process.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  bool ok = writeAll(*f, f->first.data(), f->first.size());
  std::string buf(kChunk, '\0');
  while (ok) {
    auto got = f->body->read(buf.data(), buf.size());
    if (!got) {
      f->failure = got.error();
      f->life.cancel();
      break;
    }
    if (*got == 0) break;
    ok = writeAll(*f, buf.data(), *got);
  }
  f->fd.reset();
  timespec zero{};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  f->done.close();
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string shortened(std::string s) {
  s = trimSpace(s);
  if (s.size() > 2000) s = s.substr(0, 2000) + "...";
  return s;
}

}  // namespace

std::vector<std::string> cgiEnv(const Request& r, const CgiProgram& prog) {
  std::vector<std::string> env;
  auto put = [&](const std::string& name, const std::string& value) { env.push_back(name + "=" + value); };
  std::string root = prog.root.empty() ? "/" : prog.root;
  std::string pathInfo = r.path;
  if (root != "/" && r.path.rfind(root, 0) == 0) pathInfo = r.path.substr(root.size());
  std::string scriptName = root;
  while (!scriptName.empty() && scriptName.back() == '/') scriptName.pop_back();
  auto [serverName, serverPort] = splitHostPort(r.host);
  if (serverPort.empty()) serverPort = r.tls ? "443" : "80";
  auto [remoteHost, remotePort] = splitHostPort(r.remoteAddr);
  std::string uri = r.escapedPath();
  if (!r.rawQuery.empty()) uri += "?" + r.rawQuery;

  put("SERVER_SOFTWARE", "torvane");
  put("SERVER_NAME", serverName);
  put("SERVER_PROTOCOL", "HTTP/" + std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor));
  put("SERVER_PORT", serverPort);
  put("HTTP_HOST", r.host);
  put("GATEWAY_INTERFACE", "CGI/1.1");
  put("REQUEST_METHOD", r.method);
  put("QUERY_STRING", r.rawQuery);
  put("REQUEST_URI", uri);
  put("PATH_INFO", pathInfo);
  put("SCRIPT_NAME", scriptName);
  put("SCRIPT_FILENAME", prog.program);
  put("REMOTE_ADDR", remoteHost);
  put("REMOTE_HOST", remoteHost);
  put("REMOTE_PORT", remotePort);
  if (r.tls) put("HTTPS", "on");

  // Credentials stay with the host: the program is told who the caller is by the entries given, if at all.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [key, value] : r.header) {
    std::string name = envName(key);
    if (name == "AUTHORIZATION" || name == "PROXY_AUTHORIZATION" || name == "COOKIE" || name == "PROXY" ||
        name == "HOST")
      continue;
    bool joined = false;
    for (auto& [n, v] : fields)
      if (n == name) {
        v += ", " + value;
        joined = true;
        break;
      }
    if (!joined) fields.emplace_back(name, value);
  }
  for (const auto& [name, value] : fields) put("HTTP_" + name, value);
  if (r.contentLength > 0) put("CONTENT_LENGTH", std::to_string(r.contentLength));
  if (r.header.has("Content-Type")) put("CONTENT_TYPE", r.header.get("Content-Type"));

  const char* path = getenv("PATH");
  put("PATH", path && *path ? path : "/bin:/usr/bin:/usr/local/bin");
  if (const char* libs = getenv("LD_LIBRARY_PATH")) put("LD_LIBRARY_PATH", libs);

  for (const auto& entry : prog.env) {
    std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    env.push_back(entry);
  }
  return env;
}

CgiRun serveCGI(ResponseWriter& w, Request& r, const CgiProgram& prog) {
  CgiRun run;
  Context life = Context::withCancel(r.ctx);
  ChildSpec job;
  job.program = prog.program;
  job.args = prog.args;
  job.env = cgiEnv(r, prog);
  job.dir = prog.dir.empty() ? dirOf(prog.program) : prog.dir;
  // What the program starts (git's http-backend runs upload-pack and receive-pack) is stopped with it.
  job.ownGroup = true;
  job.ctx = life;
  job.killGrace = prog.killGrace;
  bool hasBody = r.body && r.contentLength != 0;
  job.feedInput = hasBody;

  auto child = Child::spawn(job);
  if (!child) {
    logf("cgi %s: %s", prog.program.c_str(), child.error().text().c_str());
    httpError(w, "bad gateway", 502);
    return run;
  }
  run.started = true;

  std::shared_ptr<Feed> feed;
  std::optional<Error> bodyFailure;
  if (hasBody) {
    feed = std::make_shared<Feed>();
    feed->fd = (*child)->takeInput();
    feed->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    feed->body = r.body.get();
    feed->life = life;
    int fl = fcntl(feed->fd.get(), F_GETFL);
    if (fl >= 0) fcntl(feed->fd.get(), F_SETFL, fl | O_NONBLOCK);
    // The first read happens here, before any answer can be written: it may send the interim 100 Continue, which
    // must not cross the answer on the wire. Every later read is the feed's.
    std::string first(kChunk, '\0');
    auto got = r.body->read(first.data(), first.size());
    if (!got) {
      bodyFailure = got.error();
      life.cancel();
      feed.reset();
    } else {
      first.resize(*got);
      feed->first = std::move(first);
      try {
        spawnDetached([feed] { feedBody(feed); });
      } catch (const std::exception& e) {
        logf("cgi %s: no thread to feed it: %s", prog.program.c_str(), e.what());
        life.cancel();
        feed.reset();
      }
    }
  }

  Relay relay(w);
  (*child)->pump([&](std::string_view bytes) { return relay.take(bytes); });
  run.result = (*child)->reap();
  if (feed) {
    uint64_t one = 1;
    ssize_t n = ::write(feed->stop.get(), &one, sizeof one);
    (void)n;
    feed->done.wait();
    if (feed->failure) bodyFailure = feed->failure;
  }

  std::string err = shortened(run.result.err);
  if (!relay.headed()) {
    // A client that went away hears nothing; one whose body could not be read hears why.
    if (r.ctx.cancelled()) return run;
    if (bodyFailure) {
      refuseOr(w, *bodyFailure, 400, "bad request body");
      return run;
    }
    logf("cgi %s: %s (%s)%s%s", prog.program.c_str(), relay.bad().empty() ? "no header block" : relay.bad().c_str(),
         run.result.describe().c_str(), err.empty() ? "" : ": ", err.c_str());
    httpError(w, "bad gateway", 502);
    return run;
  }
  run.relayed = true;
  if (!run.result.ok() && !relay.clientGone()) {
    // Cut off inside its answer: the connection closes after what was sent, so the client sees it end.
    if (run.result.signal || run.result.cancelled) w.closeAfterAnswer();
    logf("cgi %s: %s%s%s", prog.program.c_str(), run.result.describe().c_str(), err.empty() ? "" : ": ", err.c_str());
  } else if (!err.empty()) {
    logf("cgi %s: %s", prog.program.c_str(), err.c_str());
  }
  return run;
}

}  // namespace torvane
