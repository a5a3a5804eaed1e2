/*
 * Sends and receives JSON messages over two descriptors. Callers write under writeMu_, while one
 * reader thread cuts the incoming bytes at each NUL and has take either fill the caller's slot in
 * waiting_ or queue an event. mu_ guards waiting_, events_ and closed_, and cv_ wakes the waiters,
 * which recheck their own condition. A failing send takes mu_ while holding writeMu_, so writeMu_
 * must not be taken under mu_.
 */
#include "shell/devtools_pipe.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shell/signals.h"

namespace torvane::shell {

// The bytes a, b, NUL, c send "ab" to the sink and leave "c" in partial_ for the next call.
bool FrameSplitter::add(const char* bytes, size_t n, const std::function<void(std::string&&)>& sink) {
  size_t from = 0;
  while (from < n) {
    const void* nul = memchr(bytes + from, '\0', n - from);
    if (!nul) {
      partial_.append(bytes + from, n - from);
      return partial_.size() <= limit_;
    }
    size_t at = static_cast<const char*>(nul) - bytes;
    partial_.append(bytes + from, at - from);
    if (partial_.size() > limit_) return false;
    std::string message;
    message.swap(partial_);
    sink(std::move(message));
    from = at + 1;
  }
  return true;
}

DevToolsPipe::DevToolsPipe(UniqueFd out, UniqueFd in) : out_(std::move(out)), in_(std::move(in)) {
  // A write to an engine that has gone must come back as an error, not end the shell.
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] {
    keepSignalsOffThisThread();
    readLoop();
  });
}

DevToolsPipe::~DevToolsPipe() {
  {
    std::lock_guard<std::mutex> hold(writeMu_);
    out_.reset();
  }
  // The reader leaves when the engine closes its end; a shutdown makes sure of it on a socket.
  stopping_ = true;
  ::shutdown(in_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

void DevToolsPipe::readLoop() {
  FrameSplitter split;
  std::string buf(1 << 20, '\0');
  for (;;) {
    pollfd p{in_.get(), POLLIN, 0};
    // The 200 ms limit lets the loop notice stopping_ even where shutdown has no effect, as on a
    // plain pipe.
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (stopping_) break;
    if (r == 0) continue;
    ssize_t got = ::read(in_.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!split.add(buf.data(), static_cast<size_t>(got), [this](std::string&& m) { take(std::move(m)); })) break;
  }
  // Each break from the loop leads here, so calls still waiting wake and fail instead of hanging.
  std::lock_guard<std::mutex> hold(mu_);
  closed_ = true;
  cv_.notify_all();
}

void DevToolsPipe::take(std::string&& message) {
  Json m = Json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  if (m.contains("id") && m["id"].is_number_integer()) {
    int id = m["id"].get<int>();
    std::lock_guard<std::mutex> hold(mu_);
    // A call that gave up at its deadline has erased its slot, so its late answer is dropped here.
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      it->second = std::move(m);
      cv_.notify_all();
    }
    return;
  }
  if (!m.contains("method")) return;
  // Runs without mu_, so the sink may use send, but a call from it would wait for an answer that
  // only this thread can deliver.
  if (sink_) sink_(m);
  std::lock_guard<std::mutex> hold(mu_);
  events_.push_back(std::move(m));
  cv_.notify_all();
}

Result<int> DevToolsPipe::send(const std::string& method, const Json& params, const std::string& sessionId) {
  int id;
  {
    std::lock_guard<std::mutex> hold(mu_);
    id = nextId_++;
    // The slot exists before the first byte is written, so even an immediate answer finds it.
    waiting_[id];
  }
  Json m{{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty()) m["sessionId"] = sessionId;
  // Invalid UTF-8 is replaced instead of throwing, and dump escapes control characters, so the NUL
  // added below is the only one in the message.
  std::string text = m.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  // Held for the whole message: after a partial write, another thread's bytes would otherwise land
  // in the middle of it.
  std::lock_guard<std::mutex> hold(writeMu_);
  size_t at = 0;
  while (at < text.size()) {
    ssize_t w = out_.valid() ? ::write(out_.get(), text.data() + at, text.size() - at) : -1;
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::lock_guard<std::mutex> h(mu_);
      waiting_.erase(id);
      return Error("the engine's pipe is closed");
    }
    at += static_cast<size_t>(w);
  }
  return id;
}

Result<Json> DevToolsPipe::call(const std::string& method, const Json& params, const std::string& sessionId,
                                std::optional<Clock::time_point> until) {
  auto id = send(method, params, sessionId);
  if (!id) return id.error();
  std::unique_lock<std::mutex> hold(mu_);
  auto ready = [&] { return waiting_[*id].has_value() || closed_; };
  if (until) cv_.wait_until(hold, *until, ready);
  else cv_.wait(hold, ready);
  std::optional<Json> answer = std::move(waiting_[*id]);
  waiting_.erase(*id);
  if (!answer) return Error(closed_ ? method + ": the engine's pipe closed" : method + ": no answer in time");
  if (answer->contains("error")) {
    const Json& e = (*answer)["error"];
    std::string words =
        e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : e.dump();
    return Error(method + ": " + words);
  }
  return answer->contains("result") ? (*answer)["result"] : Json::object();
}

std::optional<Json> DevToolsPipe::waitEvent(const std::function<bool(const Json&)>& fits, Clock::time_point until) {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    // The oldest match wins. fits runs with mu_ held, so it must not use methods that lock it.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (fits(*it)) {
        Json e = std::move(*it);
        events_.erase(it);
        return e;
      }
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(hold, until) == std::cv_status::timeout && Clock::now() >= until) {
      // An event may have arrived between the timeout and regaining the lock, so the queue gets
      // one last look.
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (fits(*it)) {
          Json e = std::move(*it);
          events_.erase(it);
          return e;
        }
      }
      return std::nullopt;
    }
  }
}

bool DevToolsPipe::closed() {
  std::lock_guard<std::mutex> hold(mu_);
  return closed_;
}

}  // namespace torvane::shell
