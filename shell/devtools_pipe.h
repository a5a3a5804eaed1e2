#pragma once
// A client of the engine's DevTools pipe: JSON messages each ended by one NUL byte, requests written to one
// descriptor and answers and events read from the other. A reader thread takes every message whole, however
// large, hands each answer to the call waiting for its id, and queues the events for whoever waits on them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs/unique_fd.h"
#include "base/result.h"

namespace torvane::shell {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Splits a byte stream into NUL-ended messages.
class FrameSplitter {
 public:
  explicit FrameSplitter(size_t limit = 512u << 20) : limit_(limit) {}
  // Adds bytes; every message they complete goes to the sink. False when one outgrows the limit.
  bool add(const char* bytes, size_t n, const std::function<void(std::string&&)>& sink);

 private:
  std::string partial_;
  size_t limit_;
};

class DevToolsPipe {
 public:
  // Writes requests to `out`, reads from `in`; both are taken.
  DevToolsPipe(UniqueFd out, UniqueFd in);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a request and waits for its answer's result; its error, a closed pipe or the deadline are errors.
  Result<Json> call(const std::string& method, const Json& params = Json::object(), const std::string& sessionId = "",
                    std::optional<Clock::time_point> until = std::nullopt);
  // Sends a request and does not wait; the id it got.
  Result<int> send(const std::string& method, const Json& params = Json::object(), const std::string& sessionId = "");
  // The first queued event that fits, taken from the queue; none at the deadline or once the pipe has closed.
  std::optional<Json> waitEvent(const std::function<bool(const Json&)>& fits, Clock::time_point until);
  // Every event as it comes, on the reader thread, before it is queued. Set before the first call.
  void onEvent(std::function<void(const Json&)> sink) { sink_ = std::move(sink); }
  bool closed();

 private:
  void readLoop();
  void take(std::string&& message);

  UniqueFd out_, in_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int nextId_ = 1;
  std::map<int, std::optional<Json>> waiting_;
  std::deque<Json> events_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  std::function<void(const Json&)> sink_;
  std::thread reader_;
};

}  // namespace torvane::shell
