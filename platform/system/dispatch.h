// Dispatch queues, groups, once-initialisers and event sources (timers, memory pressure).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/kiln/object.h"

enum class SysQoS { UserInteractive, UserInitiated, Default, Utility, Background };

class SysDispatchGroup;

// A queue of closures. A serial queue runs one closure at a time in submission order; a concurrent
// queue may run several at once. Queues are reference counted and released explicitly by their owner.
class SysDispatchQueue final : public KLNObject {
public:
    enum class Kind { Serial, Concurrent };

    static Ref<SysDispatchQueue> create(const std::string& label, Kind kind, SysQoS qos = SysQoS::Default);
    // The process-wide concurrent queue of a quality of service; never released.
    static SysDispatchQueue* globalQueue(SysQoS qos = SysQoS::Default);

    const std::string& label() const;
    Kind kind() const;
    SysQoS qos() const;

    void async(std::function<void()> work);
    // Runs work and returns after it ran; on a serial queue it runs after everything queued before it and
    // alone. When the serial queue is idle the work runs at once on the calling thread and no worker is
    // involved; otherwise it still runs on the calling thread once a worker reaches it in queue order.
    // Calling sync on the serial queue one is already running on is a deadlock in the real service;
    // here it is detected and aborts. On a concurrent queue the work runs on the calling thread (at
    // once when called from one of the queue's own closures); syncBarrier from inside aborts likewise.
    // Any callable is taken by reference (no copy, no allocation); an empty std::function does nothing.
    void sync(const std::function<void()>& work);
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void()>> && std::is_invocable_v<F&>)
    void sync(F&& work)
    {
        syncWork(callableRef(work), false);
    }
    // async, with the group entered before and left after the work.
    void async(SysDispatchGroup* group, std::function<void()> work);
    // On a concurrent queue: runs after all earlier work and before any later work.
    void asyncBarrier(std::function<void()> work);
    void syncBarrier(const std::function<void()>& work);
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void()>> && std::is_invocable_v<F&>)
    void syncBarrier(F&& work)
    {
        syncWork(callableRef(work), true);
    }

    // True when the calling thread is running a closure of this queue.
    bool isCurrent() const;

    // Tests: the number of worker threads the queue has now.
    size_t workerCountForTesting() const;

    ~SysDispatchQueue() override;

private:
    // A callable borrowed for the length of a synchronous call.
    struct WorkRef {
        void* context;
        void (*invoke)(void*);
    };
    template <class F>
    static WorkRef callableRef(F& work)
    {
        return {const_cast<void*>(static_cast<const void*>(&work)),
                [](void* context) { (*static_cast<F*>(context))(); }};
    }
    void syncWork(WorkRef work, bool barrier);

    SysDispatchQueue(const std::string& label, Kind kind, SysQoS qos);
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class SysDispatchGroup final : public KLNObject {
public:
    static Ref<SysDispatchGroup> create();
    void enter();
    // A leave without a matching enter aborts, as the real service does.
    void leave();
    // Waits until every enter has been matched by a leave; timeoutNs < 0 waits forever.
    // Returns true when the group emptied, false on time-out.
    bool wait(int64_t timeoutNs = -1);
    // Runs work on queue once the group is empty (at once if it is empty now).
    void notify(SysDispatchQueue* queue, std::function<void()> work);

    ~SysDispatchGroup() override;

private:
    SysDispatchGroup();
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Once-initialiser. The first caller runs the work outside the lock; concurrent callers wait on a
// condition until it has finished and then return without running theirs. A call from inside the work
// (same thread) returns at once without running anything: the work is still unfinished then, and
// waiting for it would never end. reset() is for tests that need a fresh process-wide state.
class SysOnce {
public:
    void run(const std::function<void()>& work);
    bool done() const;
    void reset();

private:
    mutable std::mutex _lock;
    std::condition_variable _finished;
    bool _done = false;
    bool _running = false;
    std::thread::id _runner;  // the thread running the work while _running
};

// A time or interval that never comes: setTimer(SysDispatchTimeForever, ...) disarms a timer, an
// interval of SysDispatchTimeForever makes it one-shot.
inline constexpr uint64_t SysDispatchTimeForever = UINT64_MAX;

// Memory-pressure levels as delivered by a memory-pressure source.
enum : uint64_t { SysMemoryPressureNormal = 1, SysMemoryPressureWarn = 2, SysMemoryPressureCritical = 4 };

// An event source delivering its handler on a target queue. Sources start suspended: resume()
// activates them; cancel() stops further events and runs the cancel handler once on the queue.
// Events that arrive while a delivery is pending are coalesced into it (data() then holds the count
// of timer fires, or the union of pressure levels). A null target queue means the default global
// queue. resume() without a matching suspend aborts, as the real service does.
class SysDispatchSource final : public KLNObject {
public:
    enum class Type { Timer, MemoryPressure };

    static Ref<SysDispatchSource> createTimer(SysDispatchQueue* queue);
    // mask: the pressure levels (SysMemoryPressure*) the source reports.
    static Ref<SysDispatchSource> createMemoryPressure(SysDispatchQueue* queue, uint64_t mask);

    Type type() const;
    // Timer: first fire startNs from now, then every intervalNs (0 = one shot).
    void setTimer(uint64_t startNs, uint64_t intervalNs, uint64_t leewayNs = 0);
    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;
    // For a memory-pressure source, the level of the event being handled (the pending levels that
    // are in its mask); for a timer, the number of fires the delivery stands for.
    uint64_t data() const;

    // Tests: deliver one event now (as if the timer fired), on the target queue, and wait for it.
    // Like a real event it is dropped while the source is suspended or after it was cancelled; called
    // from a closure of the target queue it delivers in place.
    void fireForTesting();

    ~SysDispatchSource() override;

private:
    SysDispatchSource(Type type, SysDispatchQueue* queue, uint64_t mask);
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Tests: deliver a memory-pressure event of the given level to every active pressure source whose
// mask contains it, and wait until the handlers ran. Each source sees data() == level & its mask.
void SysSimulateMemoryPressure(uint64_t level);
