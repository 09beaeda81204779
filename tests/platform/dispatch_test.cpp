/*
 * Exercises serial and concurrent queues, groups, run-once objects, and timer and memory-pressure
 * sources with real threads. Closures record what they saw into locals of the test body, and the
 * body waits on a Counter, a group or a sync before it reads them; those waits also keep the
 * captured references valid. Expected events are awaited with a long limit, so a pass is quick,
 * while tests that expect nothing to happen sleep briefly and then drain the queue. The death
 * tests run calls that must abort in a child process and match what it prints to stderr.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/dispatch.h"

namespace {

using namespace std::chrono_literals;
using Kind = SysDispatchQueue::Kind;

// Generous bound for "eventually": only reached when something is broken.
constexpr auto kPatience = 5s;

// Polls pred until it holds, up to kPatience.
template <class Pred>
bool eventually(Pred&& pred)
{
    // A steady clock keeps the limit correct when the system time is changed during the run.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        // The clock is consulted only after pred has failed, so a condition that already holds
        // returns true without sleeping, and pred gets one more try after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A count that tests wait on.
class Counter {
public:
    // Notifies under the lock: a waiter may destroy the counter as soon as it sees the value.
    void add(int n = 1)
    {
        std::lock_guard<std::mutex> g(_m);
        _value += n;
        _cv.notify_all();
    }
    int value() const
    {
        std::lock_guard<std::mutex> g(_m);
        return _value;
    }
    // Returns false on time-out. The predicate is checked before blocking, so an add that came
    // earlier is not missed, and a spurious wake-up goes back to waiting. Comparing with >= lets a
    // waiter succeed even when the count has already passed n.
    bool waitAtLeast(int n, std::chrono::milliseconds timeout = kPatience)
    {
        std::unique_lock<std::mutex> lk(_m);
        return _cv.wait_for(lk, timeout, [&] { return _value >= n; });
    }

private:
    // Mutable so that the const value() can take the lock.
    mutable std::mutex _m;
    std::condition_variable _cv;
    int _value = 0;
};

// Tracks how many closures run at once.
struct Overlap {
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    void enter()
    {
        // The increment returns the count including this closure, so two closures that overlap
        // cannot both read 1.
        int now = ++active;
        int seen = maxActive.load();
        // Raises the maximum without losing a larger value from another thread. If threads hold 2
        // and 3 and the 3 is stored first, the exchange for 2 fails and reloads seen as 3; 2 > 3
        // is false, so the loop ends and 3 stays.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {}
    }
    void leave() { --active; }
};

TEST(SysDispatchQueue, SerialRunsInSubmissionOrderOneAtATimeUnderManyProducers)
{
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 400;
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.serial", Kind::Serial);
    std::vector<std::pair<int, int>> seen;  // guarded only by the queue being serial
    Overlap overlap;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> ranOnCaller{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // p and i are captured by value because the closure may run after the loop has
                // moved on or the producer thread has ended; the rest lives in the test body,
                // which outlasts the final sync.
                q->async([&, p, i] {
                    overlap.enter();
                    if (std::this_thread::get_id() == caller) ranOnCaller = true;
                    seen.emplace_back(p, i);
                    overlap.leave();
                });
            }
        });
    }
    // The joins ensure that all 3200 async calls have been made. The empty sync then queues behind
    // them, so once it returns the closures have finished and seen can be read without a lock.
    for (std::thread& t : producers) t.join();
    q->sync([] {});

    ASSERT_EQ(seen.size(), size_t(kProducers * kPerProducer));
    EXPECT_EQ(overlap.maxActive.load(), 1);
    EXPECT_FALSE(ranOnCaller.load());
    // next[p] is the index expected next from producer p. Only the order within one producer is
    // fixed: (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : seen) {
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

TEST(SysDispatchQueue, SyncRunsAfterEarlierAsyncWorkAndBeforeReturning)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.serial", Kind::Serial);
    // A plain int is enough: the serial queue runs the increments one at a time, and the sync
    // closure that reads it runs on the same queue.
    int done = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 10; ++i) {
            q->async([&] {
                // Yielding makes it likelier that the caller reaches sync while closures are still
                // pending.
                std::this_thread::yield();
                ++done;
            });
        }
        int seenInSync = -1;
        q->sync([&] { seenInSync = done; });
        // Covers both halves of the promise. In round 2 the closure must see 30, so fewer means
        // sync overtook async work, and -1 means sync returned before its closure ran.
        ASSERT_EQ(seenInSync, (round + 1) * 10);
    }
}

TEST(SysDispatchQueue, IsCurrentInsideItsClosuresAndThroughNestedSync)
{
    struct Case {
        const char* name;
        Kind outer;
        Kind inner;
    };
    const std::vector<Case> cases = {
        {"serial in serial", Kind::Serial, Kind::Serial},
        {"concurrent in serial", Kind::Serial, Kind::Concurrent},
        {"serial in concurrent", Kind::Concurrent, Kind::Serial},
        {"concurrent in concurrent", Kind::Concurrent, Kind::Concurrent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<SysDispatchQueue> outer = SysDispatchQueue::create("test.outer", c.outer);
        Ref<SysDispatchQueue> inner = SysDispatchQueue::create("test.inner", c.inner);
        EXPECT_FALSE(outer->isCurrent());
        // Each flag starts as the opposite of what is expected below, so an assignment that never
        // happens cannot pass as a correct answer.
        bool outerInAsync = false, innerInAsync = true, outerInNested = false, innerInNested = false;
        bool outerAfterNested = false, innerAfterNested = true;
        Counter done;
        outer->async([&] {
            outerInAsync = outer->isCurrent();
            innerInAsync = inner->isCurrent();
            // While the inner closure runs, the outer one is still in progress beneath it, so both
            // queues must count as current; when sync returns, only the outer one may.
            inner->sync([&] {
                outerInNested = outer->isCurrent();
                innerInNested = inner->isCurrent();
            });
            outerAfterNested = outer->isCurrent();
            innerAfterNested = inner->isCurrent();
            // Comes last because the lock inside Counter is what makes the plain bools written
            // above visible to the test thread.
            done.add();
        });
        ASSERT_TRUE(done.waitAtLeast(1));
        EXPECT_TRUE(outerInAsync);
        EXPECT_FALSE(innerInAsync);
        EXPECT_TRUE(outerInNested);
        EXPECT_TRUE(innerInNested);
        EXPECT_TRUE(outerAfterNested);
        EXPECT_FALSE(innerAfterNested);
        // Being current belongs to the code running inside a closure, so the test thread must
        // still get false after the closure has run.
        EXPECT_FALSE(outer->isCurrent());
    }
}

TEST(SysDispatchQueue, ConcurrentQueuesRunClosuresInParallel)
{
    // Held for the whole test because the table below stores only raw pointers.
    Ref<SysDispatchQueue> own = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    struct Case {
        const char* name;
        SysDispatchQueue* queue;
    };
    const std::vector<Case> cases = {
        {"private concurrent queue", own.get()},
        {"global default queue", SysDispatchQueue::globalQueue()},
        {"global background queue", SysDispatchQueue::globalQueue(SysQoS::Background)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each closure waits for the other: only completes when both run at once.
        Counter arrived;
        Counter finished;
        std::atomic<int> metPartner{0};
        for (int i = 0; i < 2; ++i) {
            c.queue->async([&] {
                arrived.add();
                // If the closures ran one after the other, the first would time out with arrived
                // at 1 and only the second would count its partner, leaving metPartner at 1
                // instead of 2.
                if (arrived.waitAtLeast(2)) ++metPartner;
                finished.add();
            });
        }
        ASSERT_TRUE(finished.waitAtLeast(2));
        EXPECT_EQ(metPartner.load(), 2);
    }
}

TEST(SysDispatchQueue, GlobalQueuesArePerQoSAndSurviveReleaseOfExtraReferences)
{
    const SysQoS all[] = {SysQoS::UserInteractive, SysQoS::UserInitiated, SysQoS::Default, SysQoS::Utility,
                          SysQoS::Background};
    for (SysQoS qos : all) {
        SysDispatchQueue* q = SysDispatchQueue::globalQueue(qos);
        ASSERT_NE(q, nullptr);
        // Asking twice for the same QoS must give the same object, not a new queue per call.
        EXPECT_EQ(q, SysDispatchQueue::globalQueue(qos));
        EXPECT_EQ(q->qos(), qos);
        EXPECT_EQ(q->kind(), Kind::Concurrent);
        { Ref<SysDispatchQueue> extra(q); }
        // Runs work after the extra reference has gone, to show that dropping it did not end the
        // shared queue.
        bool ran = false;
        q->sync([&] { ran = true; });
        EXPECT_TRUE(ran);
    }
    EXPECT_NE(SysDispatchQueue::globalQueue(SysQoS::Default), SysDispatchQueue::globalQueue(SysQoS::Utility));
}

TEST(SysDispatchQueue, SyncOnConcurrentQueueRunsOnCallerAndNestsWithoutDeadlock)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    bool nestedRan = false;
    q->sync([&] {
        ranOn = std::this_thread::get_id();
        // The inner sync starts while the outer closure still occupies the queue. It would hang if
        // sync on a concurrent queue waited for closures already running.
        q->sync([&] { nestedRan = q->isCurrent(); });
    });
    EXPECT_EQ(ranOn, caller);
    EXPECT_TRUE(nestedRan);

    // From inside an async closure of the same queue as well.
    Counter done;
    // The outer closure may return after the test thread has been woken, but nothing in it touches
    // the counter after add.
    q->async([&] {
        q->sync([&] { done.add(); });
    });
    EXPECT_TRUE(done.waitAtLeast(1));
}

TEST(SysDispatchQueue, BarriersSeparateEarlierAndLaterWork)
{
    struct Case {
        const char* name;
        bool syncBarrier;
    };
    for (const Case& c : std::vector<Case>{{"asyncBarrier", false}, {"syncBarrier", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int kEach = 40;
        Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
        Overlap overlap;
        std::atomic<int> before{0};
        std::atomic<bool> barrierDone{false};
        // Starting at -1 separates a barrier that never ran from one that correctly saw 0 active
        // closures.
        std::atomic<int> beforeSeenByBarrier{-1}, activeSeenByBarrier{-1};
        std::atomic<int> laterBeforeBarrier{0};
        Counter later;
        for (int i = 0; i < kEach; ++i) {
            q->async([&] {
                overlap.enter();
                // The sleep keeps some of these closures running or queued when the barrier is
                // submitted, so the barrier has something to wait for.
                std::this_thread::sleep_for(100us);
                ++before;
                overlap.leave();
            });
        }
        auto barrier = [&] {
            beforeSeenByBarrier = before.load();
            activeSeenByBarrier = overlap.active.load();
            // Holds the barrier open for a while so that a later closure let through too soon
            // would run while barrierDone is still false and be counted in laterBeforeBarrier.
            std::this_thread::sleep_for(2ms);
            barrierDone = true;
        };
        if (c.syncBarrier) {
            q->syncBarrier(barrier);
            // syncBarrier must not return before its closure has run, so the flag is checked with
            // no wait; asyncBarrier gives no such promise and is checked through the later
            // closures.
            EXPECT_TRUE(barrierDone.load());
        } else {
            q->asyncBarrier(barrier);
        }
        for (int i = 0; i < kEach; ++i) {
            q->async([&] {
                overlap.enter();
                if (!barrierDone) ++laterBeforeBarrier;
                overlap.leave();
                later.add();
            });
        }
        // After the barrier the queue runs closures in parallel again: these two wait on each other.
        Counter arrived;
        std::atomic<int> metPartner{0};
        for (int i = 0; i < 2; ++i) {
            q->async([&] {
                arrived.add();
                if (arrived.waitAtLeast(2)) ++metPartner;
                later.add();
            });
        }
        // 42 in all: the 40 later closures and the two partners. Waiting for all of them also
        // keeps this round's locals alive until their last use.
        ASSERT_TRUE(later.waitAtLeast(kEach + 2));
        EXPECT_EQ(beforeSeenByBarrier.load(), kEach);
        EXPECT_EQ(activeSeenByBarrier.load(), 0);
        EXPECT_EQ(laterBeforeBarrier.load(), 0);
        EXPECT_EQ(metPartner.load(), 2);
    }
}

TEST(SysDispatchQueue, SyncOnConcurrentQueueWaitsForEarlierBarrier)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    std::atomic<bool> barrierDone{false};
    Counter blockerStarted;
    std::atomic<bool> release{false};
    // Keeps the barrier queued while sync is called.
    q->async([&] {
        blockerStarted.add();
        while (!release) std::this_thread::sleep_for(100us);
    });
    // Without this wait the barrier could be submitted before the blocker runs, and the test would
    // no longer be sure that the barrier is held back by running work.
    ASSERT_TRUE(blockerStarted.waitAtLeast(1));
    q->asyncBarrier([&] { barrierDone = true; });
    // The release has to come from another thread because this one is about to block in sync. The
    // 5 ms delay gives it time to get there while the barrier is still pending.
    std::thread releaser([&] {
        std::this_thread::sleep_for(5ms);
        release = true;
    });
    bool seen = false;
    // The closure must come after the barrier, which itself waits for the blocker. A sync that
    // overtook the queued barrier would read false.
    q->sync([&] { seen = barrierDone.load(); });
    releaser.join();
    EXPECT_TRUE(seen);
}

TEST(SysDispatchQueue, DestroyingWaitsForQueuedWork)
{
    for (Kind kind : {Kind::Serial, Kind::Concurrent}) {
        // Declared outside the inner scope so that it outlives the queue and can be read once the
        // queue's reference has been dropped.
        std::atomic<int> done{0};
        {
            Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.drain", kind);
            for (int i = 0; i < 100; ++i) {
                q->async([&] {
                    // On the serial queue the 100 sleeps add up to at least 2 ms, so work is very
                    // likely still queued when the scope ends and the reference goes.
                    std::this_thread::sleep_for(20us);
                    ++done;
                });
            }
        }
        EXPECT_EQ(done.load(), 100);
    }
}

TEST(SysDispatchQueue, ReleasingAQueueFromItsOwnClosure)
{
    struct Case {
        const char* name;
        Kind kind;
        // Selects how the last reference goes: by an explicit release inside an async or a sync
        // closure, or by destroying a closure that owns it.
        enum { ReleaseInAsync, ReleaseInSync, LastReferenceCaptured } how;
    };
    const std::vector<Case> cases = {
        {"serial, released in async", Kind::Serial, Case::ReleaseInAsync},
        {"concurrent, released in async", Kind::Concurrent, Case::ReleaseInAsync},
        {"serial, released in sync", Kind::Serial, Case::ReleaseInSync},
        {"concurrent, released in sync", Kind::Concurrent, Case::ReleaseInSync},
        {"serial, last reference in the closure", Kind::Serial, Case::LastReferenceCaptured},
        {"concurrent, last reference in the closure", Kind::Concurrent, Case::LastReferenceCaptured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter ran;
        // leak() hands the reference over to the raw pointer, so the release() in the closure is
        // the one that gives it up; a Ref kept here would hold the queue alive and defeat the
        // test.
        SysDispatchQueue* q = SysDispatchQueue::create("test.self-release", c.kind).leak();
        std::atomic<bool> wasCurrent{false};
        // Nothing may use q after release(), since that may have been the last reference. ran is
        // therefore captured separately and lives in the test body.
        auto releaseInside = [q, &wasCurrent, &ran] {
            wasCurrent = q->isCurrent();
            q->release();
            ran.add();
        };
        switch (c.how) {
        case Case::ReleaseInAsync:
            q->async(releaseInside);
            break;
        case Case::ReleaseInSync:
            q->sync(releaseInside);
            break;
        case Case::LastReferenceCaptured:
            // adopt takes over the leaked reference without adding one. The closure then owns the
            // queue it runs on, and the reference goes when the closure itself is destroyed, after
            // its body has returned.
            q->async([keep = Ref<SysDispatchQueue>::adopt(q), &wasCurrent, &ran] {
                wasCurrent = keep->isCurrent();
                ran.add();
            });
            break;
        }
        ASSERT_TRUE(ran.waitAtLeast(1));
        EXPECT_TRUE(wasCurrent.load());
    }
}

TEST(SysDispatchQueue, WorkQueuedBeforeASelfReleaseStillRuns)
{
    for (Kind kind : {Kind::Serial, Kind::Concurrent}) {
        Counter ran;
        SysDispatchQueue* q = SysDispatchQueue::create("test.self-release", kind).leak();
        Counter releaseMayGo;
        Counter released;
        q->async([q, &releaseMayGo, &released] {
            // Holds the reference until the test has finished queuing. Without it the release
            // could happen during the loop below, and q would no longer be valid for the remaining
            // async calls.
            releaseMayGo.waitAtLeast(1);
            q->release();
            released.add();
        });
        for (int i = 0; i < 5; ++i) q->async([&] { ran.add(); });
        releaseMayGo.add();
        // On the serial queue these five are still queued behind the releasing closure when the
        // reference goes, so they run only if the queue outlives its last outside reference.
        EXPECT_TRUE(ran.waitAtLeast(5));
        // Also keeps released and releaseMayGo alive until the first closure is done with them.
        EXPECT_TRUE(released.waitAtLeast(1));
    }
}

TEST(SysDispatchQueue, SyncOnAnIdleSerialQueueRunsOnTheCallerWithoutAWorker)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.serial", Kind::Serial);
    std::thread::id caller = std::this_thread::get_id();
    int ranOnCaller = 0, wasCurrent = 0;
    for (int i = 0; i < 100; ++i) {
        q->sync([&] {
            // The comparison adds 0 or 1. A plain int suffices because the closures are expected
            // to run on this very thread.
            ranOnCaller += std::this_thread::get_id() == caller;
            wasCurrent += q->isCurrent();
        });
    }
    EXPECT_EQ(ranOnCaller, 100);
    EXPECT_EQ(wasCurrent, 100);
    // Zero shows that 100 syncs on an idle queue were served without a thread being started for
    // them.
    EXPECT_EQ(q->workerCountForTesting(), 0u);
    EXPECT_FALSE(q->isCurrent());
}

TEST(SysDispatchQueue, SerialSyncAndAsyncFromManyThreadsRunAloneAndInOrder)
{
    // Each thread mixes async and sync: a sync must see every async its thread queued before it, and no
    // two closures may overlap (the plain counter is a data race otherwise, which TSan reports).
    constexpr int kThreads = 4;
    // A third of the steps are async: 500 async and 1000 sync calls per thread, 6000 closures over
    // the four threads.
    constexpr int kSteps = 1500;
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.serial", Kind::Serial);
    Overlap overlap;
    int plain = 0;
    std::array<int, kThreads> doneBy{};
    std::atomic<int> misordered{0}, notCurrent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int queued = 0;
            for (int i = 0; i < kSteps; ++i) {
                if (i % 3 == 0) {
                    ++queued;
                    q->async([&, t] {
                        overlap.enter();
                        ++plain;
                        ++doneBy[t];
                        overlap.leave();
                    });
                } else {
                    // queued is copied, so it holds the number of async calls this thread made
                    // before this sync. At i = 4 it is 2, from i = 0 and i = 3, and doneBy[t] must
                    // be exactly 2 when the closure runs.
                    q->sync([&, t, queued] {
                        overlap.enter();
                        ++plain;
                        if (doneBy[t] != queued) ++misordered;
                        if (!q->isCurrent()) ++notCurrent;
                        overlap.leave();
                    });
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    q->sync([] {});
    // Overlapping closures could lose increments of the plain counter, so a total below 6000
    // points to an overlap even without a sanitizer.
    EXPECT_EQ(plain, kThreads * kSteps);
    EXPECT_EQ(overlap.maxActive.load(), 1);
    EXPECT_EQ(misordered.load(), 0);
    EXPECT_EQ(notCurrent.load(), 0);
}

// Closures that each wait for work they queue on their own concurrent queue: more of them than the
// queue has workers, so they only finish if the queue adds workers while they are blocked.
TEST(SysDispatchQueue, ConcurrentQueueAddsWorkersWhileClosuresBlock)
{
    constexpr int kWaiters = 64;
    // Group waits take their time-out in nanoseconds, unlike Counter, which takes a chrono
    // duration.
    const int64_t patienceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kPatience).count();
    Ref<SysDispatchQueue> own = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    struct Case {
        const char* name;
        SysDispatchQueue* queue;
        bool throughSync;
    };
    const std::vector<Case> cases = {
        {"global queue, group waits", SysDispatchQueue::globalQueue(SysQoS::Utility), false},
        {"private queue, group waits", own.get(), false},
        {"global queue, syncs", SysDispatchQueue::globalQueue(SysQoS::Utility), true},
        {"private queue, syncs", own.get(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter finished;
        std::atomic<int> timedOut{0};
        // Used by the sync case; outlive the closures that use them.
        Counter aboutToSync;
        Ref<SysDispatchQueue> serial = SysDispatchQueue::create("test.serial", Kind::Serial);
        if (!c.throughSync) {
            // Each closure waits on a group of work it queued on the same queue.
            for (int i = 0; i < kWaiters; ++i) {
                c.queue->async([&] {
                    Ref<SysDispatchGroup> group = SysDispatchGroup::create();
                    std::atomic<bool> innerRan{false};
                    c.queue->async(group.get(), [&] { innerRan = true; });
                    // A wait that ran into its time-out and a wait that returned before the inner
                    // closure ran are both counted as failures.
                    if (!group->wait(patienceNs) || !innerRan) ++timedOut;
                    finished.add();
                });
            }
        } else {
            // Each closure syncs onto a serial queue busy with work that waits for all of them to be
            // blocked, then on a group, for work it queues on the concurrent queue.
            serial->async([&] {
                // Occupies the serial queue until all 64 closures are at their sync, then asks the
                // concurrent queue for one more closure. That one runs only if the queue adds a
                // worker, because the others cannot go on until this closure returns.
                if (!aboutToSync.waitAtLeast(kWaiters)) ++timedOut;
                Ref<SysDispatchGroup> group = SysDispatchGroup::create();
                c.queue->async(group.get(), [] {});
                if (!group->wait(patienceNs)) ++timedOut;
            });
            for (int i = 0; i < kWaiters; ++i) {
                c.queue->async([&] {
                    aboutToSync.add();
                    serial->sync([] {});
                    finished.add();
                });
            }
        }
        // 20 s is longer than the inner waits, which take up to 5 s for the counter plus 5 s for
        // the group in the sync case. A failure then shows up in timedOut rather than ending the
        // test while closures still run.
        EXPECT_TRUE(finished.waitAtLeast(kWaiters, 4 * kPatience));
        EXPECT_EQ(timedOut.load(), 0);
    }
}

TEST(SysDispatchQueue, SpareWorkersEndOnceTheBlockingIsOver)
{
    const int64_t patienceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kPatience).count();
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    Ref<SysDispatchGroup> gate = SysDispatchGroup::create();
    // An entered group serves as a closed gate: the waits below block until the matching leave.
    gate->enter();
    Counter blocked, finished;
    for (int i = 0; i < 12; ++i) {
        q->async([&] {
            blocked.add();
            // A wait on a group must tell the queue that this worker is blocked; with 4 workers
            // and none added, blocked would stop at 4 and never reach 12.
            gate->wait(patienceNs);
            finished.add();
        });
    }
    // 12 closures of a queue of 4 workers all run and wait at once.
    ASSERT_TRUE(blocked.waitAtLeast(12));
    EXPECT_TRUE(eventually([&] { return q->workerCountForTesting() >= 12; }));
    gate->leave();
    ASSERT_TRUE(finished.waitAtLeast(12));
    // Back to the usual 4 workers after a spare worker's idle lifetime, and no fewer.
    EXPECT_TRUE(eventually([&] { return q->workerCountForTesting() == 4; }));
    // Gives further workers the chance to end, so that the next check shows the count staying at 4
    // and not merely passing through it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q->workerCountForTesting(), 4u);
    // And the queue still runs work in parallel.
    Counter arrived, met;
    for (int i = 0; i < 2; ++i) {
        q->async([&] {
            arrived.add();
            if (arrived.waitAtLeast(2)) met.add();
        });
    }
    EXPECT_TRUE(met.waitAtLeast(2));
}

using SysDispatchDeathTest = ::testing::Test;

TEST(SysDispatchDeathTest, SyncThatWouldDeadlockAborts)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // plain fork, which matters because threads from other queues may be running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> run;
        // Treated as a regular expression and searched for in the child's stderr, so a part of the
        // full message is enough.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"sync on own serial queue",
         [] {
             Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.self", Kind::Serial);
             q->sync([&] { q->sync([] {}); });
         },
         "sync on queue \"test.self\" from a closure running on it"},
        {"sync back onto a serial queue through another queue",
         [] {
             Ref<SysDispatchQueue> a = SysDispatchQueue::create("test.a", Kind::Serial);
             Ref<SysDispatchQueue> b = SysDispatchQueue::create("test.b", Kind::Concurrent);
             // The outermost closure still holds a while the innermost sync waits for a. The check
             // therefore has to look through b and not only at the queue directly beneath.
             a->sync([&] { b->sync([&] { a->sync([] {}); }); });
         },
         "sync on queue \"test.a\""},
        {"syncBarrier on own concurrent queue",
         [] {
             Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.conc", Kind::Concurrent);
             // A barrier waits for earlier closures to finish, and the outer closure is one of
             // them, so it would be waiting for itself. A plain nested sync on the same queue is
             // allowed.
             q->sync([&] { q->syncBarrier([] {}); });
         },
         "syncBarrier on queue \"test.conc\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), c.message);
    }
}

// Groups

TEST(SysDispatchGroup, WaitReturnsWhenAllGroupedWorkRan)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.concurrent", Kind::Concurrent);
    Ref<SysDispatchGroup> g = SysDispatchGroup::create();
    std::atomic<int> done{0};
    for (int i = 0; i < 64; ++i) {
        q->async(g.get(), [&] {
            std::this_thread::sleep_for(50us);
            ++done;
        });
    }
    EXPECT_TRUE(g->wait());
    // Read straight after wait with no other synchronisation, so wait must return only once the
    // last grouped closure has finished, not when it has started.
    EXPECT_EQ(done.load(), 64);
}

TEST(SysDispatchGroup, WaitTimesOutWhileEntered)
{
    Ref<SysDispatchGroup> g = SysDispatchGroup::create();
    // A group that was never entered counts as empty, so even a zero time-out succeeds.
    EXPECT_TRUE(g->wait(0));
    EXPECT_TRUE(g->wait(INT64_MAX));  // a huge time-out must not overflow the deadline
    g->enter();
    // Two enters need two leaves: the wait after the first leave must still time out, and the one
    // after the second succeeds.
    g->enter();
    EXPECT_FALSE(g->wait(0));
    EXPECT_FALSE(g->wait(2'000'000));
    g->leave();
    EXPECT_FALSE(g->wait(1'000'000));
    std::thread leaver([&] {
        std::this_thread::sleep_for(1ms);
        g->leave();
    });
    // Here the thread really blocks and has to be woken by the leave from the other thread, unlike
    // the earlier call with the same time-out on an empty group.
    EXPECT_TRUE(g->wait(INT64_MAX));
    leaver.join();
}

TEST(SysDispatchGroup, NotifyRunsOnQueueOnceEmpty)
{
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.notify", Kind::Serial);
    Ref<SysDispatchGroup> g = SysDispatchGroup::create();

    // Empty now: runs at once.
    Counter immediate;
    g->notify(q.get(), [&] { immediate.add(); });
    EXPECT_TRUE(immediate.waitAtLeast(1));

    Counter notified;
    std::atomic<bool> onQueue{false};
    g->enter();
    g->notify(q.get(), [&] {
        onQueue = q->isCurrent();
        notified.add();
    });
    // The queue is serial, so a notification submitted too early would run before this empty sync
    // returns and would show up in the count.
    q->sync([] {});
    EXPECT_EQ(notified.value(), 0);
    g->leave();
    ASSERT_TRUE(notified.waitAtLeast(1));
    EXPECT_TRUE(onQueue.load());

    // A later round notifies again, and only the new notification runs.
    g->enter();
    // Adding 10 tells the rounds apart: 1 + 10 gives 11, while a repeat of the first notification
    // would give 12.
    g->notify(q.get(), [&] { notified.add(10); });
    g->leave();
    ASSERT_TRUE(notified.waitAtLeast(11));
    q->sync([] {});
    EXPECT_EQ(notified.value(), 11);
}

TEST(SysDispatchDeathTest, UnbalancedGroupLeaveAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SysDispatchGroup::create()->leave(), "group leave without a matching enter");
}

// Once

TEST(SysOnce, RunsOnceUnderContentionAndCallersWaitForIt)
{
    SysOnce once;
    std::atomic<int> runs{0};
    std::atomic<int> value{0};
    std::atomic<int> sawUnfinished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            once.run([&] {
                ++runs;
                // Keeps the work unfinished while the other threads arrive. value is set only
                // afterwards, so a caller that returned without waiting would read 0 and be
                // counted in sawUnfinished.
                std::this_thread::sleep_for(2ms);
                value = 42;
            });
            if (value.load() != 42 || !once.done()) ++sawUnfinished;
        });
    }
    // The threads spin until this is set, so they call run at nearly the same moment instead of
    // one by one as they are created.
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);

    // After a reset the next run executes again and the one after it does not, which takes runs
    // from 1 to 2 and no further.
    once.reset();
    EXPECT_FALSE(once.done());
    once.run([&] { ++runs; });
    once.run([&] { ++runs; });
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(once.done());
}

// Holds a running once-work until released, so tests can act while it is in progress.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void enterAndWait()
    {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        // One condition variable serves both directions, so the wake-up goes to all waiters and
        // each rechecks its own flag. Both flags stay set, so a release that comes before the wait
        // is not lost.
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kPatience, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

TEST(SysOnce, LaterCallersWaitForTheRunningWorkWithoutItsLockHeld)
{
    SysOnce once;
    Gate gate;
    std::atomic<int> runs{0};
    std::atomic<bool> workFinished{false};
    std::thread first([&] {
        once.run([&] {
            ++runs;
            gate.enterAndWait();
            workFinished = true;
        });
    });
    // From here on the work is known to be in progress and stays so until the gate is released.
    ASSERT_TRUE(gate.waitEntered());

    Counter waitersBack;
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            once.run([&] { ++runs; });
            // Checked before the add, so that once all four are counted, returnedEarly is final.
            if (!workFinished) ++returnedEarly;
            waitersBack.add();
        });
    }
    // The lock is free while the work runs: done() answers at once instead of waiting for the work.
    std::atomic<bool> doneAnswered{false};
    // Starts as true so that only a real answer of false from done() passes.
    std::atomic<bool> doneWhileRunning{true};
    // Asked from a thread of its own: if done() blocked, the check below would fail after the
    // patience, and releasing the gate would still let the thread finish and be joined.
    std::thread probe([&] {
        doneWhileRunning = once.done();
        doneAnswered = true;
    });
    EXPECT_TRUE(eventually([&] { return doneAnswered.load(); }));
    EXPECT_FALSE(doneWhileRunning.load());
    // None of the four may come back while the gate is closed, so here the time-out is the
    // expected result.
    EXPECT_FALSE(waitersBack.waitAtLeast(1, 20ms));

    gate.release();
    EXPECT_TRUE(waitersBack.waitAtLeast(4));
    first.join();
    probe.join();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_TRUE(once.done());
}

// Aborts the process when a scope is not left within the patience: a deadlock fails the test instead
// of hanging it.
class DeadlockWatch {
public:
    explicit DeadlockWatch(const char* what)
        : _thread([this, what] {
              std::unique_lock<std::mutex> lk(_m);
              if (!_cv.wait_for(lk, kPatience, [&] { return _left; })) {
                  std::fprintf(stderr, "deadlock: %s did not return\n", what);
                  // A thread stuck in a deadlock cannot be unwound or joined, so ending the
                  // process is the only way to report it.
                  std::abort();
              }
          })
    {
    }
    ~DeadlockWatch()
    {
        {
            // The lock is dropped before the join because the watcher must take it again to return
            // from its wait; joining with it held would deadlock.
            std::lock_guard<std::mutex> g(_m);
            _left = true;
            _cv.notify_all();
        }
        _thread.join();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _left = false;
    // Declared last so that the mutex, condition variable and flag are initialised before the
    // thread that uses them starts.
    std::thread _thread;
};

TEST(SysOnce, ReEntryFromTheWorkReturnsAtOnceWithoutRunningAgain)
{
    SysOnce once;
    int outer = 0, inner = 0;
    bool doneInside = true;
    {
        // The watch covers only this scope; leaving it after run returns stops the countdown.
        DeadlockWatch watch("a nested SysOnce::run");
        once.run([&] {
            ++outer;
            // The nested call can neither wait for the outer work, which is waiting for it, nor
            // run its own closure, so it returns with nothing done and done() still false.
            once.run([&] { ++inner; });
            doneInside = once.done();
        });
    }
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 0);
    EXPECT_FALSE(doneInside);
    EXPECT_TRUE(once.done());
    once.run([&] { ++inner; });
    EXPECT_EQ(inner, 0);
}

// Sources

struct SourceFixture : ::testing::Test {
    Counter events;
    Counter cancels;
    // Handlers only ever clear this, so a single delivery off the queue is remembered until the
    // end of the test.
    std::atomic<bool> handlerOnQueue{true};
    // Declared last so it goes first, while the counters its handlers touch still exist.
    Ref<SysDispatchQueue> queue = SysDispatchQueue::create("test.source", Kind::Serial);

    // Sources released by the test queue their cancel handlers; let them run now.
    void TearDown() override { drain(); }

    // The source comes back suspended, with its handlers in place; a test has to resume it before
    // it can fire.
    Ref<SysDispatchSource> timer(uint64_t startNs, uint64_t intervalNs)
    {
        Ref<SysDispatchSource> s = SysDispatchSource::createTimer(queue.get());
        s->setTimer(startNs, intervalNs);
        watch(s.get());
        return s;
    }
    void watch(SysDispatchSource* s)
    {
        s->setEventHandler([this] {
            if (!queue->isCurrent()) handlerOnQueue = false;
            events.add();
        });
        s->setCancelHandler([this] { cancels.add(); });
    }
    // Waits for everything the queue has been given so far.
    void drain() { queue->sync([] {}); }
};

TEST_F(SourceFixture, OneShotTimerFiresOnce)
{
    // Intervals that mean "no repeat"; the last must not wrap into a negative period.
    const uint64_t intervals[] = {0, SysDispatchTimeForever, SysDispatchTimeForever - 1};
    // The event counter is shared by all rounds, so the expected total grows to 1, 2 and 3.
    int expected = 0;
    for (uint64_t interval : intervals) {
        SCOPED_TRACE(interval);
        Ref<SysDispatchSource> s = timer(1'000'000, interval);
        EXPECT_EQ(s->type(), SysDispatchSource::Type::Timer);
        s->resume();
        ++expected;
        ASSERT_TRUE(events.waitAtLeast(expected));
        // Long enough for an unwanted repeat to come due; the drain then runs whatever reached the
        // queue, so the count below is final.
        std::this_thread::sleep_for(20ms);
        drain();
        EXPECT_EQ(events.value(), expected);
    }
    EXPECT_TRUE(handlerOnQueue.load());
}

TEST_F(SourceFixture, RepeatingTimerFiresUntilCancelled)
{
    Ref<SysDispatchSource> s = timer(0, 2'000'000);
    s->resume();
    ASSERT_TRUE(events.waitAtLeast(5));
    s->cancel();
    ASSERT_TRUE(cancels.waitAtLeast(1));
    // Taken once the cancel handler has run, since events that were already under way when cancel
    // was called may still count up to that point.
    int atCancel = events.value();
    // Ten periods of 2 ms, so a timer that was still alive would show up in the count.
    std::this_thread::sleep_for(20ms);
    drain();
    EXPECT_EQ(events.value(), atCancel);
    EXPECT_TRUE(s->isCancelled());
    EXPECT_TRUE(handlerOnQueue.load());
}

TEST_F(SourceFixture, TimerDoesNotFireWhileSuspendedOrDisarmed)
{
    Ref<SysDispatchSource> suspended = timer(0, 1'000'000);
    Ref<SysDispatchSource> disarmed = timer(SysDispatchTimeForever, SysDispatchTimeForever);
    disarmed->resume();
    std::this_thread::sleep_for(20ms);
    drain();
    EXPECT_EQ(events.value(), 0);

    // Missed fires are coalesced when the suspended timer is resumed.
    suspended->resume();
    ASSERT_TRUE(events.waitAtLeast(1));
    suspended->suspend();
    // Lets events that were queued before the suspend finish, so the snapshot on the next line
    // does not miss one and blame it on the suspended timer.
    drain();
    int afterSuspend = events.value();
    std::this_thread::sleep_for(20ms);
    drain();
    EXPECT_EQ(events.value(), afterSuspend);
    // Takes the repeating timer out of play, so that further events can come only from the other
    // one.
    suspended->cancel();

    // Arming a resumed, disarmed timer: fires once.
    disarmed->setTimer(1'000'000, SysDispatchTimeForever, 1'000'000);
    ASSERT_TRUE(events.waitAtLeast(afterSuspend + 1));
    std::this_thread::sleep_for(20ms);
    drain();
    EXPECT_EQ(events.value(), afterSuspend + 1);
}

TEST_F(SourceFixture, CancelHandlerRunsOnceOnTheQueue)
{
    struct Case {
        const char* name;
        // Takes the Ref by reference so that a case can drop the test's own reference.
        std::function<void(Ref<SysDispatchSource>&)> act;
    };
    const std::vector<Case> cases = {
        {"cancel twice", [](Ref<SysDispatchSource>& s) { s->cancel(); s->cancel(); }},
        {"release without cancel", [](Ref<SysDispatchSource>& s) { s = nullptr; }},
        {"cancel then release", [](Ref<SysDispatchSource>& s) { s->cancel(); s = nullptr; }},
        {"cancel from its own handler",
         [](Ref<SysDispatchSource>& s) {
             SysDispatchSource* raw = s.get();
             // Captures a raw pointer because a Ref held by the source's own handler would keep
             // the source alive forever.
             s->setEventHandler([raw] { raw->cancel(); });
             s->fireForTesting();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter ranCancel;
        std::atomic<bool> onQueue{false};
        Ref<SysDispatchSource> s = SysDispatchSource::createTimer(queue.get());
        // Disarmed, so the event handler runs only when a case fires the source by hand.
        s->setTimer(SysDispatchTimeForever, 0);
        s->setCancelHandler([&] {
            onQueue = queue->isCurrent();
            ranCancel.add();
        });
        s->resume();
        c.act(s);
        ASSERT_TRUE(ranCancel.waitAtLeast(1));
        // A second cancel handler queued by mistake would run before this returns and make the
        // count 2.
        drain();
        EXPECT_EQ(ranCancel.value(), 1);
        EXPECT_TRUE(onQueue.load());
        // The cases that release the source leave s null, so there is nothing left to ask.
        if (s) {
            EXPECT_TRUE(s->isCancelled());
        }
    }
}

TEST_F(SourceFixture, FireForTestingDeliversSynchronouslyOnlyWhenActive)
{
    Ref<SysDispatchSource> s = timer(SysDispatchTimeForever, 0);
    s->fireForTesting();  // still suspended
    EXPECT_EQ(events.value(), 0);
    s->resume();
    s->fireForTesting();
    // Read with no wait: the handler must have finished by the time fireForTesting returns.
    EXPECT_EQ(events.value(), 1);
    uint64_t dataInHandler = 0;
    // Replaces the counting handler, so the next fire leaves events at 1.
    s->setEventHandler([&] { dataInHandler = s->data(); });
    s->fireForTesting();
    EXPECT_EQ(dataInHandler, 1u);

    // From a closure of the target queue it delivers in place instead of deadlocking.
    s->setEventHandler([&] { events.add(); });
    int inPlace = -1;
    queue->sync([&] {
        s->fireForTesting();
        inPlace = events.value();
    });
    // The fire has to complete inside the closure: the earlier count of 1 plus this delivery gives
    // 2, read before the closure ends.
    EXPECT_EQ(inPlace, 2);

    s->cancel();
    s->fireForTesting();
    EXPECT_EQ(events.value(), 2);
}

TEST_F(SourceFixture, MemoryPressureReachesSourcesWhoseMaskHasTheLevel)
{
    struct Probe {
        uint64_t mask;
        bool resume;
        bool cancel;
        Ref<SysDispatchSource> source;
        std::vector<uint64_t> got;
    };
    std::vector<Probe> probes = {
        {SysMemoryPressureWarn, true, false, nullptr, {}},
        {SysMemoryPressureCritical, true, false, nullptr, {}},
        {SysMemoryPressureWarn | SysMemoryPressureCritical, true, false, nullptr, {}},
        {SysMemoryPressureNormal, true, false, nullptr, {}},
        {SysMemoryPressureWarn | SysMemoryPressureCritical, false, false, nullptr, {}},  // never resumed
        {SysMemoryPressureWarn | SysMemoryPressureCritical, true, true, nullptr, {}},   // cancelled
    };
    for (Probe& p : probes) {
        // The sources are stored in the probes themselves, so they stay alive through the
        // simulated levels and the checks.
        p.source = SysDispatchSource::createMemoryPressure(queue.get(), p.mask);
        EXPECT_EQ(p.source->type(), SysDispatchSource::Type::MemoryPressure);
        SysDispatchSource* raw = p.source.get();
        // The handler keeps a reference to its element, so probes must not grow or be moved from
        // here on. raw avoids a source that owns itself through its handler.
        p.source->setEventHandler([&p, raw, this] {
            if (!queue->isCurrent()) handlerOnQueue = false;
            p.got.push_back(raw->data());
        });
        if (p.resume) p.source->resume();
        if (p.cancel) p.source->cancel();
    }

    const uint64_t levels[] = {SysMemoryPressureWarn, SysMemoryPressureCritical,
                               SysMemoryPressureWarn | SysMemoryPressureCritical, SysMemoryPressureNormal};
    // The results are read right after this loop without waiting, so each call must have delivered
    // to its sources before it returns.
    for (uint64_t level : levels) SysSimulateMemoryPressure(level);

    // A source gets the level reduced to the bits in its mask, and nothing if none remain. For the
    // third level, 6, the warn-only probe gets 6 & 2 = 2, the critical-only probe 4, and the probe
    // with both bits 6.
    const std::vector<std::vector<uint64_t>> expected = {
        {2, 2},     // warn only: warn, and warn out of both
        {4, 4},     // critical only
        {2, 4, 6},  // both levels
        {1},        // normal only
        {},
        {},
    };
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        EXPECT_EQ(probes[i].got, expected[i]);
    }
    EXPECT_TRUE(handlerOnQueue.load());
}

TEST(SysDispatchSource, NullQueueTargetsTheDefaultGlobalQueue)
{
    Ref<SysDispatchSource> s = SysDispatchSource::createTimer(nullptr);
    std::atomic<bool> onGlobal{false};
    s->setEventHandler([&] { onGlobal = SysDispatchQueue::globalQueue()->isCurrent(); });
    s->resume();
    s->fireForTesting();
    // Can be checked at once because the fire delivers synchronously. It also shows that the
    // handler counts as running on the global queue although the test thread asked for it.
    EXPECT_TRUE(onGlobal.load());
}

TEST(SysDispatchDeathTest, OverResumeAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A new source is suspended once. The first resume undoes that and the second has nothing left
    // to undo, which must abort.
    EXPECT_DEATH(
        {
            Ref<SysDispatchSource> s = SysDispatchSource::createTimer(nullptr);
            s->resume();
            s->resume();
        },
        "over-resume");
}

}  // namespace
