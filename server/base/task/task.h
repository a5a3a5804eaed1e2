#pragma once
// Tasks and waiting: detached threads, channels, one-shot signals, cancellation contexts, tickers and select.
// Everything here is a handle to shared state, so copies can be passed to other threads freely.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace torvane {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Starts a detached thread with a small stack, so thousands of connections stay cheap. An exception escaping fn is
// logged and ends only that thread. Throws std::system_error when no thread can be made.
void spawnDetached(std::function<void()> fn, size_t stackBytes = 512 * 1024);
// A background task.
void go(std::function<void()> fn);

class Case;
template <class T>
class Chan;
template <class T>
Case recvCase(Chan<T>& c, T& out, bool& ok);

namespace detail {
struct Waiter;
struct SelectAccess;
struct SignalState;
struct ContextState;
struct TickerState;
}  // namespace detail

// What select can wait on. A select registers its waiter here before it looks at the state, and every state change
// (made under mu_) wakes the registered waiters, so a change between the look and the sleep is never missed.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  // Both need mu_ held.
  void notifyLocked();
  // Gives a value to a select that is asleep with a receive case on this waitable, if there is one: put(src, out)
  // moves it into that case's variable and the select returns that case. For trySend on a rendezvous channel.
  bool handOffLocked(void (*put)(void* src, void* out), void* src);

  mutable std::mutex mu_;

 private:
  friend struct detail::SelectAccess;
  struct Reg {
    detail::Waiter* w;
    int index;
    void* out;  // the receive case's variable; null for signals
    bool* ok;
  };
  std::vector<Reg> regs_;
};

// A one-shot event. Copies are the same event.
class Signal {
 public:
  Signal();
  void close() const;  // idempotent; wakes every waiter
  bool closed() const;
  void wait() const;
  bool waitUntil(Deadline d) const;  // true when closed by then

 private:
  friend Case signalCase(const Signal& s);
  std::shared_ptr<detail::SignalState> s_;
};

enum class Recv { value, closed, timeout };

namespace detail {

template <class T>
struct ChanState final : Waitable {
  explicit ChanState(size_t c) : cap(c) {}

  // A rendezvous channel keeps one slot: a blocked sender's value waits there until a receiver takes it.
  size_t slots() const { return cap == 0 ? 1 : cap; }

  void pushLocked(T&& v) {
    q.push_back(std::move(v));
    ++pushed;
    recvCv.notify_one();
    notifyLocked();
  }

  T takeLocked() {
    T v = std::move(q.front());
    q.pop_front();
    ++taken;
    spaceCv.notify_one();
    if (cap == 0) takenCv.notify_all();
    notifyLocked();
    return v;
  }

  bool send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    spaceCv.wait(lk, [&] { return closed || q.size() < slots(); });
    if (closed) return false;
    pushLocked(std::move(v));
    if (cap > 0) return true;
    uint64_t ticket = pushed;
    takenCv.wait(lk, [&] { return closed || taken >= ticket; });
    if (taken >= ticket) return true;
    // Closed before anyone took it: the slot holds exactly this value, which is withdrawn.
    q.pop_front();
    return false;
  }

  bool sendUntil(T v, Deadline d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!spaceCv.wait_until(lk, d, [&] { return closed || q.size() < slots(); }) || closed) return false;
    pushLocked(std::move(v));
    if (cap > 0) return true;
    uint64_t ticket = pushed;
    takenCv.wait_until(lk, d, [&] { return closed || taken >= ticket; });
    if (taken >= ticket) return true;
    // Closed or past the deadline with nobody taking it: as in send, the slot holds this value alone. Its ticket
    // goes back, or the next sender would wait for a take that never comes.
    q.pop_front();
    --pushed;
    return false;
  }

  bool trySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed) return false;
    if (cap > 0) {
      if (q.size() >= cap) return false;
      pushLocked(std::move(v));
      return true;
    }
    // A receiver blocked in recv takes whatever lands in the empty slot as soon as it wakes.
    if (q.empty() && recvWaiting > 0) {
      pushLocked(std::move(v));
      return true;
    }
    return handOffLocked([](void* src, void* out) { *static_cast<T*>(out) = std::move(*static_cast<T*>(src)); }, &v);
  }

  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(mu_);
    while (q.empty() && !closed) {
      ++recvWaiting;
      recvCv.wait(lk);
      --recvWaiting;
    }
    if (q.empty()) return std::nullopt;
    return takeLocked();
  }

  Recv recvUntil(Deadline d, T& out) {
    std::unique_lock<std::mutex> lk(mu_);
    while (q.empty() && !closed) {
      ++recvWaiting;
      auto st = recvCv.wait_until(lk, d);
      --recvWaiting;
      if (st == std::cv_status::timeout && q.empty() && !closed) return Recv::timeout;
    }
    if (q.empty()) return Recv::closed;
    out = takeLocked();
    return Recv::value;
  }

  std::optional<T> tryRecv() {
    std::lock_guard<std::mutex> lk(mu_);
    if (q.empty()) return std::nullopt;
    return takeLocked();
  }

  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed) return;
    closed = true;
    recvCv.notify_all();
    spaceCv.notify_all();
    takenCv.notify_all();
    notifyLocked();
  }

  bool isClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return cap == 0 ? 0 : q.size();
  }

  static bool tryCase(Waitable& w, void* out, bool* ok) {
    auto& s = static_cast<ChanState&>(w);
    std::lock_guard<std::mutex> lk(s.mu_);
    if (!s.q.empty()) {
      *static_cast<T*>(out) = s.takeLocked();
      *ok = true;
      return true;
    }
    if (s.closed) {
      *ok = false;
      return true;
    }
    return false;
  }

  std::deque<T> q;
  const size_t cap;
  bool closed = false;
  size_t recvWaiting = 0;  // threads asleep in recv/recvUntil
  uint64_t pushed = 0, taken = 0;
  std::condition_variable recvCv, spaceCv, takenCv;
};

}  // namespace detail

// A channel with a capacity; copies share the channel. Capacity 0 is a rendezvous: send returns once a receiver has
// taken the value, and trySend succeeds only when a receiver is blocked on the channel at that moment.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  bool send(T v) { return s_->send(std::move(v)); }        // blocks while full; false when closed
  bool trySend(T v) { return s_->trySend(std::move(v)); }  // false when full or closed
  // As send, giving up at the deadline: false when it passed or the channel is closed.
  bool sendUntil(T v, Deadline d) { return s_->sendUntil(std::move(v), d); }
  std::optional<T> recv() { return s_->recv(); }           // nullopt once closed and drained
  std::optional<T> tryRecv() { return s_->tryRecv(); }
  Recv recvUntil(Deadline d, T& out) { return s_->recvUntil(d, out); }
  void close() { s_->close(); }  // idempotent; buffered values can still be received
  bool isClosed() const { return s_->isClosed(); }
  size_t size() const { return s_->size(); }
  size_t capacity() const { return s_->cap; }

 private:
  template <class U>
  friend Case recvCase(Chan<U>& c, U& out, bool& ok);
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Cancellation with parent links and deadlines; copies are the same context. Default-constructed is the background
// context, which is never cancelled. A parent holds its children weakly and a child does not hold its parent, so
// neither keeps the other alive; a child carries its ancestors' deadline itself.
class Context {
 public:
  Context() = default;
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, Deadline d);
  static Context withTimeout(const Context& parent, Clock::duration d);

  void cancel() const;  // this context and all its descendants; idempotent
  bool cancelled() const;
  Signal done() const;
  std::string err() const;  // "" while live, "context canceled" or "context deadline exceeded"
  // The error that work called off by this context ends with: err() as its text, code cancelled or deadline.
  // None while live.
  Err error() const;
  std::optional<Deadline> deadline() const;

  // Runs fn once on cancellation, on the cancelling thread (at once on this thread when already cancelled), with no
  // context lock held. Once removeOnCancel returns, fn has not started or has finished (unless called from fn).
  uint64_t onCancel(std::function<void()> fn) const;
  void removeOnCancel(uint64_t id) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  static Context derive(const Context& parent, std::optional<Deadline> own);
  std::shared_ptr<detail::ContextState> s_;
};

// Ticks every period on a channel of capacity 1; a tick is dropped when the previous one was not taken.
// Deadlines and tickers share one process-wide timer thread.
class Ticker {
 public:
  explicit Ticker(Clock::duration period);  // first tick one period from now; period must be positive
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<Clock::time_point> c() const;
  void stop();  // no tick is sent once it returns; the channel is not closed

 private:
  std::shared_ptr<detail::TickerState> s_;
};

// One value after d, on a channel of capacity 1.
Chan<Clock::time_point> after(Clock::duration d);

// One arm of a select.
class Case {
 private:
  using TryFn = bool (*)(Waitable& w, void* out, bool* ok);
  Case(std::shared_ptr<Waitable> w, void* out, bool* ok, TryFn fn) : w_(std::move(w)), out_(out), ok_(ok), try_(fn) {}

  friend struct detail::SelectAccess;
  template <class T>
  friend Case recvCase(Chan<T>& c, T& out, bool& ok);
  friend Case signalCase(const Signal& s);

  std::shared_ptr<Waitable> w_;
  void* out_;
  bool* ok_;
  TryFn try_;
};

// Fires with ok=true and out set on a value, ok=false once the channel is closed and drained.
template <class T>
Case recvCase(Chan<T>& c, T& out, bool& ok) {
  return Case(c.s_, &out, &ok, &detail::ChanState<T>::tryCase);
}
Case signalCase(const Signal& s);
Case doneCase(const Context& ctx);

// Waits on several cases with one waiter. Returns the index of the case that fired, the first ready one in order
// when several are; only that case takes a value.
int select(std::initializer_list<Case> cases);
int selectUntil(std::initializer_list<Case> cases, Deadline d);  // -1 when the deadline passed first
int trySelect(std::initializer_list<Case> cases);                // -1 when none is ready now

}  // namespace torvane
