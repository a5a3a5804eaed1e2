#include "base/task/task.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"

namespace torvane {
namespace {

void runGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& e) {
    logf("%s: uncaught exception: %s", what, e.what());
  } catch (...) {
    logf("%s: uncaught exception of unknown type", what);
  }
}

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  runGuarded(*fn, "task");
  return nullptr;
}

// The thread sanitizer keeps its per-thread state (most of a MiB) in static TLS, which
// glibc carves out of each thread's stack: its builds give every stack that much more.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerStack = 1 << 20;
#else
constexpr size_t kSanitizerStack = 0;
#endif

}  // namespace

void spawnDetached(std::function<void()> fn, size_t stackBytes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = std::max(stackBytes + kSanitizerStack, static_cast<size_t>(PTHREAD_STACK_MIN));
  size = (size + page - 1) / page * page;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_attr_setstacksize(&attr, size);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  if (rc == 0) {
    // Running out of threads is usually brief (a burst of connections): wait a little before giving up.
    for (int attempt = 0;; ++attempt) {
      pthread_t t;
      rc = pthread_create(&t, &attr, threadMain, arg.get());
      if (rc == 0) {
        arg.release();
        break;
      }
      if (rc != EAGAIN || attempt >= 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    logf("task: cannot start a thread: %s", std::strerror(rc));
    throw std::system_error(rc, std::generic_category(), "spawnDetached");
  }
}

void go(std::function<void()> fn) { spawnDetached(std::move(fn)); }

// ---- waiting ----

namespace detail {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  bool blocked = false;  // asleep, so a rendezvous trySend may hand it a value
  int claimed = -1;      // the case a value was handed to
};

// Locks are taken in the order: waitable's mu_, then a waiter's m. A select never holds its waiter's m while it
// takes a waitable's lock, so notifying under mu_ cannot deadlock, and unregistering under mu_ means no notifier
// can touch a waiter after its select has returned.
struct SelectAccess {
  static void add(Waitable& w, Waiter* waiter, int index, void* out, bool* ok) {
    std::lock_guard<std::mutex> lk(w.mu_);
    w.regs_.push_back({waiter, index, out, ok});
  }

  static void remove(Waitable& w, Waiter* waiter) {
    std::lock_guard<std::mutex> lk(w.mu_);
    std::erase_if(w.regs_, [&](const Waitable::Reg& r) { return r.w == waiter; });
  }

  static int tryAll(const Case* cs, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (cs[i].try_(*cs[i].w_, cs[i].out_, cs[i].ok_)) return static_cast<int>(i);
    }
    return -1;
  }

  static int run(const Case* cs, size_t n, const Deadline* d) {
    Waiter waiter;
    for (size_t i = 0; i < n; i++) add(*cs[i].w_, &waiter, static_cast<int>(i), cs[i].out_, cs[i].ok_);
    int result = -1;
    for (;;) {
      result = tryAll(cs, n);
      if (result >= 0) break;
      bool timedOut = false;
      {
        std::unique_lock<std::mutex> lk(waiter.m);
        waiter.blocked = true;
        while (!waiter.fired) {
          if (!d) {
            waiter.cv.wait(lk);
          } else if (waiter.cv.wait_until(lk, *d) == std::cv_status::timeout) {
            timedOut = !waiter.fired;
            break;
          }
        }
        waiter.blocked = false;
        waiter.fired = false;
        result = waiter.claimed;
      }
      if (result >= 0) break;
      if (timedOut) {
        result = tryAll(cs, n);
        break;
      }
    }
    for (size_t i = 0; i < n; i++) remove(*cs[i].w_, &waiter);
    return result;
  }
};

}  // namespace detail

void Waitable::notifyLocked() {
  for (const Reg& r : regs_) {
    std::lock_guard<std::mutex> lk(r.w->m);
    r.w->fired = true;
    r.w->cv.notify_one();
  }
}

bool Waitable::handOffLocked(void (*put)(void* src, void* out), void* src) {
  for (const Reg& r : regs_) {
    if (!r.out) continue;
    std::lock_guard<std::mutex> lk(r.w->m);
    if (!r.w->blocked || r.w->claimed >= 0) continue;
    put(src, r.out);
    *r.ok = true;
    r.w->claimed = r.index;
    r.w->fired = true;
    r.w->cv.notify_one();
    return true;
  }
  return false;
}

int select(std::initializer_list<Case> cases) {
  return detail::SelectAccess::run(cases.begin(), cases.size(), nullptr);
}

int selectUntil(std::initializer_list<Case> cases, Deadline d) {
  return detail::SelectAccess::run(cases.begin(), cases.size(), &d);
}

int trySelect(std::initializer_list<Case> cases) { return detail::SelectAccess::tryAll(cases.begin(), cases.size()); }

// ---- Signal ----

namespace detail {
struct SignalState final : Waitable {
  bool closed = false;
  std::condition_variable cv;

  static bool tryCase(Waitable& w, void*, bool*) {
    auto& s = static_cast<SignalState&>(w);
    std::lock_guard<std::mutex> lk(s.mu_);
    return s.closed;
  }

  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed) return;
    closed = true;
    cv.notify_all();
    notifyLocked();
  }

  bool isClosed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed;
  }

  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv.wait(lk, [&] { return closed; });
  }

  bool waitUntil(Deadline d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv.wait_until(lk, d, [&] { return closed; });
  }
};
}  // namespace detail

Signal::Signal() : s_(std::make_shared<detail::SignalState>()) {}
void Signal::close() const { s_->close(); }
bool Signal::closed() const { return s_->isClosed(); }
void Signal::wait() const { s_->wait(); }
bool Signal::waitUntil(Deadline d) const { return s_->waitUntil(d); }

Case signalCase(const Signal& s) { return Case(s.s_, nullptr, nullptr, &detail::SignalState::tryCase); }
Case doneCase(const Context& ctx) { return signalCase(ctx.done()); }

// ---- the timer thread ----

namespace {

// Deadlines and tickers on one thread: a queue ordered by time. Callbacks run on that thread, outside its lock.
class TimerQueue {
 public:
  static TimerQueue& get() {
    static TimerQueue* q = new TimerQueue();  // lives for the process; its thread never ends
    return *q;
  }

  uint64_t add(Deadline at, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = next_++;
    bool earliest = order_.empty() || at < order_.begin()->first;
    order_.insert({at, id});
    fns_.emplace(id, std::make_pair(at, std::move(fn)));
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    std::function<void()> dead;  // destroyed after the lock: what it holds may come back here
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = fns_.find(id);
      if (it == fns_.end()) return;
      order_.erase({it->second.first, id});
      dead = std::move(it->second.second);
      fns_.erase(it);
    }
  }

 private:
  TimerQueue() {
    spawnDetached([this] { loop(); }, 256 * 1024);
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (order_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto [at, id] = *order_.begin();
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      order_.erase(order_.begin());
      auto it = fns_.find(id);
      std::function<void()> fn = std::move(it->second.second);
      fns_.erase(it);
      lk.unlock();
      runGuarded(fn, "timer");
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Deadline, uint64_t>> order_;
  std::unordered_map<uint64_t, std::pair<Deadline, std::function<void()>>> fns_;
  uint64_t next_ = 1;
};

}  // namespace

// ---- Context ----

namespace detail {

struct ContextState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  const char* err = nullptr;  // kCanceled or kDeadline once cancelled
  // Made when first asked for: most contexts are cancelled without anyone waiting on them.
  std::optional<Signal> done;
  std::optional<Deadline> deadline;  // the earliest of its own and its ancestors'
  std::weak_ptr<ContextState> parent;
  uint64_t idInParent = 0;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t timerId = 0;
  // The callback being run by the cancelling thread, so removeOnCancel can wait for it.
  uint64_t runningId = 0;
  std::thread::id runner;
  std::condition_variable callbackDone;

  ~ContextState() {
    if (timerId) TimerQueue::get().remove(timerId);
    if (auto p = parent.lock()) {
      std::lock_guard<std::mutex> lk(p->mu);
      p->children.erase(idInParent);
    }
  }

  void runCallbacks() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      runningId = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      runGuarded(fn, "context: onCancel");
      fn = nullptr;
      lk.lock();
      runningId = 0;
      callbackDone.notify_all();
    }
  }
};

namespace {

const char* const kCanceled = "context canceled";
const char* const kDeadline = "context deadline exceeded";

// One context cancelled; its children go on the list.
void cancelOne(ContextState& s, const char* err, std::vector<std::shared_ptr<ContextState>>& work) {
  std::map<uint64_t, std::weak_ptr<ContextState>> kids;
  uint64_t timer = 0;
  std::optional<Signal> done;
  bool callbacks;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.cancelled) return;
    s.err = err;
    s.cancelled = true;
    kids.swap(s.children);
    std::swap(timer, s.timerId);
    done = s.done;
    callbacks = !s.callbacks.empty();  // none can be added once it is cancelled: onCancel runs them at once
  }
  if (timer) TimerQueue::get().remove(timer);
  if (done) done->close();
  if (callbacks) s.runCallbacks();
  for (auto& [id, weak] : kids) {
    if (auto c = weak.lock()) work.push_back(std::move(c));
  }
}

// Walks the tree with a list rather than recursion: task stacks are small and chains can be long. A context
// without children, as each request's is, needs no list at all.
void cancelTree(const std::shared_ptr<ContextState>& root, const char* err) {
  if (auto p = root->parent.lock()) {
    std::lock_guard<std::mutex> lk(p->mu);
    p->children.erase(root->idInParent);
  }
  std::vector<std::shared_ptr<ContextState>> work;
  cancelOne(*root, err, work);
  while (!work.empty()) {
    std::shared_ptr<ContextState> s = std::move(work.back());
    work.pop_back();
    cancelOne(*s, err, work);
  }
}

std::atomic<uint64_t> backgroundIds{1};

}  // namespace
}  // namespace detail

Context Context::background() { return Context(); }

Context Context::derive(const Context& parent, std::optional<Deadline> own) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = parent.deadline();
  if (own && (!s->deadline || *own < *s->deadline)) s->deadline = own;

  const char* parentErr = nullptr;
  if (parent.s_) {
    std::lock_guard<std::mutex> lk(parent.s_->mu);
    if (parent.s_->cancelled) {
      parentErr = parent.s_->err;
    } else {
      uint64_t id = parent.s_->nextId++;
      parent.s_->children.emplace(id, s);
      s->parent = parent.s_;
      s->idInParent = id;
    }
  }
  if (parentErr) {
    detail::cancelTree(s, parentErr);
    return Context(s);
  }
  if (s->deadline) {
    if (*s->deadline <= Clock::now()) {
      detail::cancelTree(s, detail::kDeadline);
      return Context(s);
    }
    // The child keeps its own timer for an inherited deadline, so it still ends on time when its parent is dropped.
    std::weak_ptr<detail::ContextState> weak = s;
    uint64_t id = TimerQueue::get().add(*s->deadline, [weak] {
      if (auto st = weak.lock()) detail::cancelTree(st, detail::kDeadline);
    });
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->cancelled) {
      TimerQueue::get().remove(id);
    } else {
      s->timerId = id;
    }
  }
  return Context(s);
}

Context Context::withCancel(const Context& parent) { return derive(parent, std::nullopt); }

Context Context::withDeadline(const Context& parent, Deadline d) { return derive(parent, d); }

Context Context::withTimeout(const Context& parent, Clock::duration d) {
  Deadline now = Clock::now();
  Deadline at = d >= Deadline::max() - now ? Deadline::max() : now + d;  // saturate rather than overflow
  return derive(parent, at);
}

void Context::cancel() const {
  if (s_) detail::cancelTree(s_, detail::kCanceled);
}

bool Context::cancelled() const { return s_ && s_->cancelled; }

Signal Context::done() const {
  if (!s_) return Signal();
  bool late = false;
  Signal done = [&] {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done) {
      s_->done.emplace();
      late = s_->cancelled;  // cancelled before anyone asked: closed here
    }
    return *s_->done;
  }();
  if (late) done.close();
  return done;
}

std::string Context::err() const {
  if (!s_) return "";
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err ? s_->err : "";
}

Err Context::error() const {
  std::string e = err();
  if (e.empty()) return std::nullopt;
  return Error(e, e == detail::kDeadline ? ErrorCode::deadline : ErrorCode::cancelled);
}

std::optional<Deadline> Context::deadline() const { return s_ ? s_->deadline : std::nullopt; }

uint64_t Context::onCancel(std::function<void()> fn) const {
  if (!s_) return detail::backgroundIds++;  // never cancelled: fn never runs
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  runGuarded(fn, "context: onCancel");
  return 0;
}

void Context::removeOnCancel(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::function<void()> dead;  // destroyed after the lock
  std::unique_lock<std::mutex> lk(s_->mu);
  auto it = s_->callbacks.find(id);
  if (it != s_->callbacks.end()) {
    dead = std::move(it->second);
    s_->callbacks.erase(it);
    lk.unlock();
    return;
  }
  s_->callbackDone.wait(lk, [&] { return s_->runningId != id || s_->runner == std::this_thread::get_id(); });
}

// ---- Ticker and after ----

namespace detail {

struct TickerState : std::enable_shared_from_this<TickerState> {
  explicit TickerState(Clock::duration p) : period(p), c(1) {}

  // Needs mu held.
  void scheduleLocked() {
    std::weak_ptr<TickerState> weak = shared_from_this();
    timerId = TimerQueue::get().add(next, [weak] {
      if (auto s = weak.lock()) s->fire();
    });
  }

  void fire() {
    std::lock_guard<std::mutex> lk(mu);
    if (stopped) return;
    Deadline now = Clock::now();
    c.trySend(now);
    // A late timer skips the ticks it missed rather than sending them in a burst.
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
    scheduleLocked();
  }

  void stop() {
    std::lock_guard<std::mutex> lk(mu);
    if (stopped) return;
    stopped = true;
    TimerQueue::get().remove(timerId);
  }

  std::mutex mu;
  const Clock::duration period;
  Chan<Clock::time_point> c;
  Deadline next;
  uint64_t timerId = 0;
  bool stopped = false;
};

}  // namespace detail

Ticker::Ticker(Clock::duration period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("Ticker: period must be positive");
  s_ = std::make_shared<detail::TickerState>(period);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->next = Clock::now() + period;
  s_->scheduleLocked();
}

Ticker::~Ticker() { stop(); }

Chan<Clock::time_point> Ticker::c() const { return s_->c; }

void Ticker::stop() { s_->stop(); }

Chan<Clock::time_point> after(Clock::duration d) {
  Chan<Clock::time_point> c(1);
  Deadline now = Clock::now();
  Deadline at = d >= Deadline::max() - now ? Deadline::max() : now + d;
  TimerQueue::get().add(at, [c]() mutable { c.trySend(Clock::now()); });
  return c;
}

}  // namespace torvane
