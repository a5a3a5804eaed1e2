/*
 * Exercises the task library from several threads at once: channels, select over several wait
 * conditions, cancellable contexts, timers and detached tasks. Tests start helper tasks through a
 * wrapper that returns a signal, then wait on that signal or on a result channel, usually with a
 * deadline so that a lost wake-up shows as a failure and not a hang. Helper tasks mostly share
 * channel, signal and context handles copied into their closures. Short sleeps give a helper time
 * to block before the test thread acts.
 */
#include "base/task/task.h"

#include "support/wait.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

using namespace std::chrono_literals;

// These texts are compared exactly with what err() and error()->text() return.
const char* const kCanceled = "context canceled";
const char* const kDeadlineExceeded = "context deadline exceeded";

// The five seconds start at each call, so every wait gets its own allowance and does not share one
// with earlier waits.
Deadline soon() { return Clock::now() + 5s; }

// Runs fn on a task of its own; the signal closes when fn returns. Captures must be handles or shared state so a
// failed test never leaves a task pointing at a dead stack.
Signal run(std::function<void()> fn) {
  // The closure and the caller hold copies of one signal handle, so closing it in the task is seen
  // by the waiter. If fn throws, the close is skipped and a waiter with a deadline times out.
  Signal finished;
  go([fn = std::move(fn), finished] {
    fn();
    finished.close();
  });
  return finished;
}

// ---- channels ----

class TaskChanStress : public ::testing::TestWithParam<size_t> {};

// Sends 12000 distinct values through one channel and checks that each arrives exactly once. The
// order of the steps matters: the producers finish first, then the channel is closed, then the
// consumers drain what is left and report. Closing earlier would refuse sends that are still under
// way.
TEST_P(TaskChanStress, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  Chan<int> c(GetParam());
  const int kProducers = 4, kPerProducer = 3000, kConsumers = 4;
  // One slot per consumer, so each can deliver its list and end without waiting for the test
  // thread to collect it.
  Chan<std::vector<int>> results(kConsumers);

  std::vector<Signal> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.push_back(run([c, p]() mutable {
      for (int i = 0; i < kPerProducer; i++) {
        // Gives each producer its own range: producer 2 at i = 5 sends 6005, and together they
        // cover 0 to 11999 without overlap.
        int v = p * kPerProducer + i;
        // Half the producers try first, which on a rendezvous channel hands straight to a blocked receiver.
        if (p % 2 == 1 && c.trySend(v)) continue;
        // Reached by even producers for each value, and by odd ones only when trySend refused. A
        // refused value must not have been kept, or this send would deliver it twice.
        EXPECT_TRUE(c.send(v));
      }
    }));
  }
  // Consumers receive in each of the three ways, so they also compete with each other for the same values.
  for (int k = 0; k < kConsumers; k++) {
    run([c, results, k]() mutable {
      std::vector<int> got;
      int v = 0;
      bool ok = false;
      Signal never;
      for (;;) {
        if (k % 3 == 0) {
          auto r = c.recv();
          if (!r) break;
          got.push_back(*r);
        } else if (k % 3 == 1) {
          Recv r = c.recvUntil(Clock::now() + 30s, v);
          if (r == Recv::closed) break;
          // A timeout neither stores a value nor ends the loop; the consumer simply waits again.
          if (r == Recv::value) got.push_back(v);
        } else {
          // Nothing closes the signal, so select can only return through the channel case and its
          // index need not be checked. ok turns false once the channel is closed and drained.
          select({signalCase(never), recvCase(c, v, ok)});
          if (!ok) break;
          got.push_back(v);
        }
      }
      results.send(std::move(got));
    });
  }
  for (Signal& s : producers) ASSERT_TRUE(s.waitUntil(Clock::now() + 60s));
  c.close();

  std::vector<int> all;
  for (int k = 0; k < kConsumers; k++) {
    std::vector<int> got;
    ASSERT_EQ(results.recvUntil(Clock::now() + 30s, got), Recv::value);
    all.insert(all.end(), got.begin(), got.end());
  }
  const int total = kProducers * kPerProducer;
  ASSERT_EQ(all.size(), static_cast<size_t>(total));
  EXPECT_EQ(std::accumulate(all.begin(), all.end(), 0LL), static_cast<long long>(total) * (total - 1) / 2);
  // The count and the sum alone could hide an error: receiving 1 and 1 in place of 0 and 2 changes
  // neither. After sorting, position i must hold exactly i.
  std::sort(all.begin(), all.end());
  for (int i = 0; i < total; i++) ASSERT_EQ(all[i], i) << "value lost or duplicated";
}

// Capacity 0 is a rendezvous channel with no buffer; 1 and 3 make the producers contend for a few
// slots.
INSTANTIATE_TEST_SUITE_P(TaskCapacities, TaskChanStress, ::testing::Values(0, 1, 3));

TEST(TaskChan, CloseWakesBlockedReceiverAndSender) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));

    Chan<int> empty(cap);
    Chan<int> got(1);
    // A closed, empty channel yields no value, which value_or turns into -1. The result channel
    // has a slot, so the task can end before anyone reads it.
    Signal receiver = run([empty, got]() mutable { got.send(empty.recv().value_or(-1)); });
    // Gives the task time to block in recv. If it has not done so yet, the assertions below still
    // hold, but the wake-up is not exercised.
    std::this_thread::sleep_for(50ms);
    empty.close();
    ASSERT_TRUE(receiver.waitUntil(soon()));
    EXPECT_EQ(got.tryRecv(), -1);

    // The sender has to block at either capacity: with 0 because nobody receives, with 1 because
    // the slot is filled first.
    Chan<int> full(cap);
    if (cap > 0) {
      ASSERT_TRUE(full.trySend(1));
    }
    Chan<bool> sent(1);
    Signal sender = run([full, sent]() mutable { sent.send(full.send(2)); });
    std::this_thread::sleep_for(50ms);
    full.close();
    ASSERT_TRUE(sender.waitUntil(soon()));
    EXPECT_EQ(sent.tryRecv(), false);
    // What was buffered before the close is still delivered; the refused value is not.
    if (cap > 0) {
      EXPECT_EQ(full.recv(), 1);
    }
    // At capacity 1 the buffered value is gone by now, so a closed channel with nothing left gives
    // an empty result instead of blocking.
    EXPECT_EQ(full.recv(), std::nullopt);
    EXPECT_FALSE(full.send(3));
    EXPECT_FALSE(full.trySend(3));
    EXPECT_TRUE(full.isClosed());
    full.close();  // idempotent
  }
}

TEST(TaskChan, RecvUntil) {
  Chan<int> c(2);
  int v = 0;
  // Taken before the call, so the check below proves that recvUntil did not return early.
  Deadline start = Clock::now();
  EXPECT_EQ(c.recvUntil(start + 50ms, v), Recv::timeout);
  EXPECT_GE(Clock::now(), start + 50ms);

  run([c]() mutable {
    std::this_thread::sleep_for(50ms);
    c.send(7);
  });
  ASSERT_EQ(c.recvUntil(soon(), v), Recv::value);
  EXPECT_EQ(v, 7);

  // The value goes in before the close and must come out first; Recv::closed is only reported once
  // the buffer is empty.
  ASSERT_TRUE(c.trySend(8));
  c.close();
  ASSERT_EQ(c.recvUntil(soon(), v), Recv::value);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(c.recvUntil(soon(), v), Recv::closed);
}

TEST(TaskChan, BufferedChannelRefusesWhenFull) {
  Chan<std::string> c(2);
  EXPECT_EQ(c.capacity(), 2u);
  EXPECT_TRUE(c.trySend("a"));
  EXPECT_TRUE(c.trySend("b"));
  EXPECT_FALSE(c.trySend("c"));
  // The refused third value must leave the size at 2, and the two values that were accepted come
  // out in sending order.
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.tryRecv(), "a");
  EXPECT_EQ(c.tryRecv(), "b");
  EXPECT_EQ(c.tryRecv(), std::nullopt);
}

TEST(TaskChan, SendUntilGivesUpAtTheDeadline) {
  for (size_t cap : {size_t(0), size_t(1)}) {
    Chan<int> c(cap);
    if (cap == 1) {
      ASSERT_TRUE(c.trySend(1));
    }
    EXPECT_FALSE(c.sendUntil(2, Clock::now() + 50ms)) << cap;
    // What was refused is not left behind.
    EXPECT_EQ(c.tryRecv(), cap == 1 ? std::optional<int>(1) : std::nullopt) << cap;
    // At capacity 1 the first tryRecv takes the prefilled 1. A second result here would be the 2
    // that was refused.
    EXPECT_EQ(c.tryRecv(), std::nullopt) << cap;

    // Room that comes before the deadline takes the value.
    if (cap == 1) {
      ASSERT_TRUE(c.trySend(3));
    }
    // The single recv does a different job at each capacity. With 1 it removes the 3 and frees the
    // slot for 4; with 0 it takes the 4 itself. That is why only the buffered case has a 4 left to
    // read below.
    run([c]() mutable {
      std::this_thread::sleep_for(50ms);
      c.recv();
    });
    EXPECT_TRUE(c.sendUntil(4, soon())) << cap;
    if (cap == 1) {
      EXPECT_EQ(c.recv(), 4);
    }
    // The channel is empty at this point, so the refusal that follows comes from the close and not
    // from a full buffer.
    c.close();
    EXPECT_FALSE(c.sendUntil(5, soon())) << "closed " << cap;
  }
}

TEST(TaskChan, RendezvousHandsOver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.trySend(1)) << "nobody is receiving";
  EXPECT_EQ(c.tryRecv(), std::nullopt) << "a refused trySend leaves nothing behind";

  auto returned = std::make_shared<std::atomic<bool>>(false);
  Signal sender = run([c, returned]() mutable {
    EXPECT_TRUE(c.send(7));
    *returned = true;
  });
  // A send that wrongly returned without a receiver would have set the flag within this time.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*returned) << "send returned before any receiver took the value";
  EXPECT_EQ(c.recv(), 7);
  EXPECT_TRUE(sender.waitUntil(soon()));

  // trySend succeeds against a receiver blocked in recv, and against one blocked in select.
  Chan<int> got(1);
  run([c, got]() mutable { got.send(c.recv().value_or(-1)); });
  run([c, got]() mutable {
    int v = 0;
    bool ok = false;
    Signal never;
    int i = selectUntil({signalCase(never), recvCase(c, v, ok)}, Clock::now() + 30s);
    // Reports -1 if the deadline passed or the channel closed, so the final comparison fails on
    // anything but a real value.
    got.send(i == 1 && ok ? v : -1);
  });
  std::vector<int> received;
  for (int value : {11, 12}) {
    // On a rendezvous channel trySend only succeeds while a receiver is already blocked, so it is
    // retried until one of the tasks gets there. The deadline keeps the loop finite.
    Deadline until = soon();
    while (!c.trySend(value) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    int v = 0;
    ASSERT_EQ(got.recvUntil(soon(), v), Recv::value);
    received.push_back(v);
  }
  // Either receiver may get 11, but waiting for each result before sending the next value keeps
  // them apart. Sorting makes the check independent of any order.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<int>{11, 12}));
  c.close();
}

// ---- select ----

struct SelectRow {
  const char* name;
  size_t capacity;  // of the channel that fires
  // A plain function pointer, so the rows can only use the handles passed to them and capture
  // nothing.
  void (*fire)(Chan<int> ch, Signal s, Context ctx);
  // Position of the winning case in the list given to selectUntil: 1 is the channel, 2 the signal,
  // 3 the context. Position 0 is a channel that stays quiet.
  int want;
  // Only checked when the channel case wins: true for a delivered value, false for a close.
  bool wantOk;
};

TEST(TaskSelect, ReturnsTheCaseThatBecameReadyWhileBlocked) {
  const SelectRow rows[] = {
      {"buffered value", 2, [](Chan<int> ch, Signal, Context) { ch.send(42); }, 1, true},
      {"rendezvous value", 0, [](Chan<int> ch, Signal, Context) { ch.send(42); }, 1, true},
      {"close", 2, [](Chan<int> ch, Signal, Context) { ch.close(); }, 1, false},
      {"signal", 2, [](Chan<int>, Signal s, Context) { s.close(); }, 2, false},
      {"context cancel", 2, [](Chan<int>, Signal, Context ctx) { ctx.cancel(); }, 3, false},
  };
  for (const SelectRow& row : rows) {
    SCOPED_TRACE(row.name);
    Chan<int> quiet(1), ch(row.capacity);
    Signal s;
    Context ctx = Context::withCancel(Context::background());
    // Copies the pointer so that the task does not refer to the row, which lives on this stack.
    auto fire = row.fire;
    run([fire, ch, s, ctx] {
      std::this_thread::sleep_for(50ms);
      fire(ch, s, ctx);
    });
    int qv = -1, v = -1;
    // Starts as the opposite of the expected value, so a match proves that select wrote it.
    bool qok = false, ok = !row.wantOk;
    int i = selectUntil({recvCase(quiet, qv, qok), recvCase(ch, v, ok), signalCase(s), doneCase(ctx)}, soon());
    EXPECT_EQ(i, row.want);
    if (row.want == 1) {
      EXPECT_EQ(ok, row.wantOk);
      if (row.wantOk) {
        EXPECT_EQ(v, 42);
      }
    }
    // A case that did not fire must leave its output variable alone.
    EXPECT_EQ(qv, -1);
    ch.close();  // frees the sender should select have failed
  }
}

TEST(TaskSelect, TrySelectAndOrder) {
  Chan<int> a(1), b(1);
  Signal s;
  Context ctx = Context::withCancel(Context::background());
  int av = 0, bv = 0;
  bool aok = false, bok = false;

  // With nothing ready, trySelect returns -1 at once, while selectUntil below gives the same
  // answer only after its deadline.
  EXPECT_EQ(trySelect({recvCase(a, av, aok), recvCase(b, bv, bok), signalCase(s), doneCase(ctx)}), -1);
  Deadline start = Clock::now();
  EXPECT_EQ(selectUntil({recvCase(a, av, aok), signalCase(s), doneCase(ctx)}, start + 50ms), -1);
  EXPECT_GE(Clock::now(), start + 50ms);
  EXPECT_EQ(trySelect({}), -1);

  // b is filled before a, so picking index 0 below shows that position in the list decides, not
  // which value arrived first.
  ASSERT_TRUE(b.trySend(2));
  ASSERT_TRUE(a.trySend(1));
  // Both ready: the first in order fires, and only it takes its value.
  EXPECT_EQ(trySelect({recvCase(a, av, aok), recvCase(b, bv, bok)}), 0);
  EXPECT_EQ(av, 1);
  EXPECT_TRUE(aok);
  EXPECT_EQ(b.size(), 1u);

  s.close();
  // a is empty again, while the signal and b are both ready. The signal is listed earlier and
  // wins, and b keeps its value. The next call swaps the two and takes it.
  EXPECT_EQ(select({recvCase(a, av, aok), signalCase(s), recvCase(b, bv, bok)}), 1);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(select({recvCase(b, bv, bok), signalCase(s)}), 0);
  EXPECT_EQ(bv, 2);

  b.close();
  // Set to true so that the false below must come from the select: a closed channel counts as
  // ready and reports that it has no value.
  bok = true;
  EXPECT_EQ(trySelect({recvCase(a, av, aok), recvCase(b, bv, bok)}), 1);
  EXPECT_FALSE(bok);
}

TEST(TaskSelect, LosesNoWakeUpOverManyRounds) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    // Only one reply is outstanding at a time, so a single slot lets the echo task answer without
    // blocking.
    Chan<int> ping(cap), pong(1);
    Context stop = Context::withCancel(Context::background());
    Signal echo = run([ping, pong, stop]() mutable {
      for (;;) {
        int v = 0;
        bool ok = false;
        // Index 0 means the test asked the task to stop. A false ok means the watchdog closed the
        // channel.
        if (select({doneCase(stop), recvCase(ping, v, ok)}) == 0 || !ok) return;
        pong.send(v + 1);
      }
    });
    // A lost wake-up would leave send blocked for good: close the channel after a while so the test fails instead.
    Context watchdog = Context::withTimeout(Context::background(), 30s);
    watchdog.onCancel([ping]() mutable { ping.close(); });
    // Each round makes the two threads wait for each other: ping i has to come back as i + 1
    // before the next send. Repeating this 5000 times gives a narrow race between checking and
    // blocking many chances to appear.
    for (int i = 0; i < 5000; i++) {
      ASSERT_TRUE(ping.send(i));
      int r = 0;
      ASSERT_EQ(pong.recvUntil(soon(), r), Recv::value) << "round " << i;
      ASSERT_EQ(r, i + 1);
    }
    stop.cancel();
    EXPECT_TRUE(echo.waitUntil(soon()));
    // Confirms that the rounds finished within the watchdog's 30 seconds.
    EXPECT_FALSE(watchdog.cancelled());
  }
}

// ---- contexts ----

TEST(TaskContext, BackgroundIsNeverCancelled) {
  // A default-constructed context must behave like the background one: cancel has no effect, and a
  // callback can be registered and removed without ever running.
  for (const Context& ctx : {Context(), Context::background()}) {
    ctx.cancel();
    EXPECT_FALSE(ctx.cancelled());
    EXPECT_EQ(ctx.err(), "");
    EXPECT_FALSE(ctx.deadline());
    EXPECT_FALSE(ctx.done().closed());
    bool ran = false;
    ctx.removeOnCancel(ctx.onCancel([&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

TEST(TaskContext, CancelReachesDescendantsAndRunsCallbacksOnce) {
  Context root = Context::withCancel(Context::background());
  Context a = Context::withCancel(root);
  Context a1 = Context::withCancel(a);
  Context b = Context::withCancel(root);
  // Its own deadline is an hour away, so the cancel that comes down from the root must supply its
  // reason, not the deadline.
  Context b1 = Context::withDeadline(b, Clock::now() + 1h);
  const Context all[] = {root, a, a1, b, b1};
  std::atomic<int> runs[5] = {};
  for (int j = 0; j < 5; j++) all[j].onCancel([&runs, j] { runs[j]++; });
  std::atomic<int> removedRuns = 0;
  // Removed before a1 is cancelled, so its count must still be 0 at the end.
  a1.removeOnCancel(a1.onCancel([&] { removedRuns++; }));

  a.cancel();
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(a1.cancelled());
  EXPECT_TRUE(a1.done().closed());
  EXPECT_FALSE(root.cancelled()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(b.cancelled());
  EXPECT_EQ(root.err(), "");

  // a and a1 are already cancelled here and the root is cancelled twice, yet each callback may
  // have run only once.
  root.cancel();
  root.cancel();
  for (int j = 0; j < 5; j++) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(all[j].cancelled());
    EXPECT_TRUE(all[j].done().closed());
    EXPECT_EQ(all[j].err(), kCanceled);
    EXPECT_EQ(runs[j], 1);
  }
  EXPECT_EQ(removedRuns, 0);

  // Late arrivals: a callback runs at once on this thread, a child starts cancelled.
  std::thread::id ranOn;
  // Registering on a cancelled context runs the callback before onCancel returns, so a caller must
  // not hold a lock that the callback needs.
  root.onCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  Context late = Context::withCancel(root);
  EXPECT_TRUE(late.cancelled());
  EXPECT_EQ(late.err(), kCanceled);
}

TEST(TaskContext, CallbacksMayCancelAndRegister) {
  Context x = Context::withCancel(Context::background());
  Context y = Context::withCancel(Context::background());
  int xRuns = 0, yRuns = 0, nested = 0;
  // Cancels its own context again, cancels the other one, whose callback cancels back, and then
  // registers a new callback. An implementation that held a non-recursive lock across callbacks
  // would hang here.
  x.onCancel([&] {
    xRuns++;
    x.cancel();
    y.cancel();
    x.onCancel([&] { nested++; });
  });
  y.onCancel([&] {
    yRuns++;
    x.cancel();
    Context::withCancel(y).onCancel([&] { nested++; });
  });
  x.cancel();
  EXPECT_EQ(xRuns, 1);
  EXPECT_EQ(yRuns, 1);
  // One run comes from the child made under the cancelled y, the other from the late registration
  // on x. Both contexts are already cancelled by then, so the callbacks run at once.
  EXPECT_EQ(nested, 2);
  EXPECT_TRUE(y.cancelled());
}

TEST(TaskContext, RemoveOnCancelWaitsForARunningCallback) {
  Context ctx = Context::withCancel(Context::background());
  Signal started, release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = ctx.onCancel([started, release, finished] {
    started.close();
    release.waitUntil(Clock::now() + 5s);
    *finished = true;
  });
  run([ctx] { ctx.cancel(); });
  // Ensures that the callback is in progress before it is removed; otherwise removal could simply
  // prevent it from running.
  ASSERT_TRUE(started.waitUntil(soon()));
  run([release] {
    std::this_thread::sleep_for(100ms);
    release.close();
  });
  // The callback is held up for about 100 ms more, so returning with the flag still unset would
  // mean the removal did not wait. Callers rely on this to free what a callback uses.
  ctx.removeOnCancel(id);
  EXPECT_TRUE(*finished);
}

TEST(TaskContext, DeadlineCancelsByItself) {
  Context parent = Context::withTimeout(Context::background(), 50ms);
  Context child = Context::withCancel(parent);
  auto runs = std::make_shared<std::atomic<int>>(0);
  child.onCancel([runs] { (*runs)++; });
  // Must be an ASSERT, because the optional is dereferenced below.
  ASSERT_TRUE(parent.deadline());
  EXPECT_EQ(child.deadline(), parent.deadline());

  // Waits on the child, although only the parent was given a timeout: expiry has to travel down
  // along with its reason.
  ASSERT_TRUE(child.done().waitUntil(soon()));
  EXPECT_GE(Clock::now(), *parent.deadline()) << "cancelled before its deadline";
  EXPECT_TRUE(parent.cancelled());
  EXPECT_EQ(parent.err(), kDeadlineExceeded);
  EXPECT_EQ(child.err(), kDeadlineExceeded);
  // Done closes before the callbacks run, on the timer's task.
  EXPECT_TRUE(testing::eventually([&] { return runs->load() > 0; }));
  EXPECT_EQ(*runs, 1);

  // A deadline already in the past cancels during creation, so no wait is needed before checking.
  Context past = Context::withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.cancelled());
  EXPECT_EQ(past.err(), kDeadlineExceeded);

  // The present time plus the longest duration does not fit in a time point. A sum that wrapped
  // around would lie in the past and cancel the context at once.
  Context forever = Context::withTimeout(Context::background(), Clock::duration::max());
  EXPECT_FALSE(forever.cancelled());
}

TEST(TaskContext, ItsErrorSaysWhyItEnded) {
  Context live = Context::withCancel(Context::background());
  EXPECT_FALSE(live.error());
  EXPECT_FALSE(Context::background().error());

  Context called = Context::withCancel(Context::background());
  Context under = Context::withCancel(called);
  called.cancel();
  for (const Context& c : {called, under}) {
    auto e = c.error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), kCanceled);
    EXPECT_EQ(e->code(), ErrorCode::cancelled);
  }

  Context past = Context::withDeadline(Context::background(), Clock::now() - 1s);
  // The child is made after the parent expired and must take over the deadline as its reason, not
  // a plain cancellation.
  auto late = Context::withCancel(past).error();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text(), kDeadlineExceeded);
  EXPECT_EQ(late->code(), ErrorCode::deadline);
  // Cancelled after its deadline passed, it still ended by the deadline.
  past.cancel();
  EXPECT_EQ(past.error()->code(), ErrorCode::deadline);
}

TEST(TaskContext, DeadlineIsTheEarliestOfTheChain) {
  // One reading of the clock serves all the contexts, so the deadlines can be compared for exact
  // equality.
  Deadline now = Clock::now();
  Context p = Context::withDeadline(Context::background(), now + 30min);
  // A child may shorten the deadline but not extend it: one hour under a 30-minute parent stays at
  // 30 minutes, while 10 minutes is kept.
  EXPECT_EQ(Context::withDeadline(p, now + 1h).deadline(), now + 30min);
  EXPECT_EQ(Context::withDeadline(p, now + 10min).deadline(), now + 10min);
  EXPECT_EQ(Context::withCancel(Context::withCancel(p)).deadline(), now + 30min);
  EXPECT_FALSE(Context::withCancel(Context::background()).deadline());
}

TEST(TaskContext, InheritedDeadlineOutlivesADroppedParent) {
  Context child;
  {
    Context parent = Context::withTimeout(Context::background(), 50ms);
    // The parent's last named handle goes away at the end of this block, so the child must still
    // expire without anyone holding the parent.
    child = Context::withCancel(parent);
  }
  ASSERT_TRUE(child.done().waitUntil(soon()));
  EXPECT_EQ(child.err(), kDeadlineExceeded);
}

TEST(TaskContext, NeitherParentNorChildKeepsTheOtherAlive) {
  Context parent = Context::withCancel(Context::background());
  // Used as a probe: each callback holding a copy raises the count, and it falls back to 1 only
  // when the context that owns the callback has been freed.
  auto token = std::make_shared<int>(0);
  {
    Context child = Context::withCancel(parent);
    child.onCancel([token] {});
  }
  EXPECT_EQ(token.use_count(), 1) << "a dropped child is still held by its parent";

  Context orphan;
  {
    Context p = Context::withCancel(Context::background());
    p.onCancel([token] {});
    orphan = Context::withCancel(p);
  }
  EXPECT_EQ(token.use_count(), 1) << "a dropped parent is still held by its child";
  // Dropping a parent is not the same as cancelling it.
  EXPECT_FALSE(orphan.cancelled());
  // Cancelling after the child is gone checks that the parent copes with a descendant that no
  // longer exists.
  parent.cancel();
}

// ---- timers ----

TEST(TaskTicker, HoldsOneTickAndStops) {
  Ticker t(20ms);
  Chan<Clock::time_point> c = t.c();
  EXPECT_EQ(c.capacity(), 1u);
  Clock::time_point tick;
  // An hour in the past, so the first tick passes the comparison as well.
  Clock::time_point last = Clock::now() - 1h;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(c.recvUntil(soon(), tick), Recv::value);
    EXPECT_GT(tick, last);
    last = tick;
  }

  // Ten periods untaken: the timer thread must neither queue ticks nor get stuck behind the full channel.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(c.size(), 1u);
  // A second timer must still fire on time while the ticker's channel is full.
  Chan<Clock::time_point> later = after(10ms);
  EXPECT_EQ(later.recvUntil(soon(), tick), Recv::value);

  t.stop();
  // A tick already buffered when stop is called may remain, but no more than one, as the channel
  // has a single slot.
  int held = 0;
  while (c.tryRecv()) held++;
  EXPECT_LE(held, 1);
  // Five periods of 20 ms, long enough for a ticker that is still running to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.tryRecv(), std::nullopt) << "a tick after stop";
  t.stop();
}

TEST(TaskTicker, AfterSendsOnceWhenDue) {
  Deadline start = Clock::now();
  Chan<Clock::time_point> c = after(30ms);
  EXPECT_EQ(c.capacity(), 1u);
  Clock::time_point at;
  ASSERT_EQ(c.recvUntil(soon(), at), Recv::value);
  EXPECT_GE(at, start + 30ms);
  // Expecting a timeout and not Recv::closed shows that the channel stays open after its single
  // value.
  EXPECT_EQ(c.recvUntil(Clock::now() + 50ms, at), Recv::timeout);
}

// ---- tasks ----

struct CloseOnDestroy {
  Signal s;
  ~CloseOnDestroy() { s.close(); }
};

TEST(TaskGo, AnEscapingExceptionEndsOnlyItsTask) {
  // The second thrower raises an int, so a handler that only caught std::exception would miss it.
  void (*throwers[])() = {
      [] { throw std::runtime_error("boom"); },
      [] { throw 42; },
  };
  for (auto thrower : throwers) {
    Signal released;
    auto guard = std::make_shared<CloseOnDestroy>(CloseOnDestroy{released});
    go([guard, thrower] { thrower(); });
    guard.reset();
    // The task's closure is freed only after the catch, so this also shows the task got past it.
    EXPECT_TRUE(released.waitUntil(soon()));
  }
  // A task started after the throwing ones must still run to its end.
  EXPECT_TRUE(run([] {}).waitUntil(soon()));
}

TEST(TaskGo, ThreadsGetTheRequestedStack) {
  struct Row {
    size_t want;
    // Chooses go, which takes no stack size and is held to 512 KiB here, or spawnDetached, which
    // is given the size.
    bool viaGo;
  };
  for (Row row : {Row{256 * 1024, false}, Row{512 * 1024, true}, Row{2 * 1024 * 1024, false}}) {
    SCOPED_TRACE(row.want);
    Chan<size_t> sizes(1);
    auto probe = [sizes]() mutable {
      pthread_attr_t attr;
      size_t size = 0;
      // If the query fails, size stays 0 and the lower bound below fails, so an error cannot pass
      // as success.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      sizes.send(size);
    };
    if (row.viaGo) {
      go(probe);
    } else {
      spawnDetached(probe, row.want);
    }
    size_t got = 0;
    ASSERT_EQ(sizes.recvUntil(soon(), got), Recv::value);
    EXPECT_GE(got, row.want);
    // The C library may hand out a cached stack up to four times the size asked for.
    EXPECT_LT(got, 4 * row.want + 1024 * 1024) << "the default stack, not the requested one";
  }
}

}  // namespace
}  // namespace torvane
