#include "platform/system/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void dispatchFatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("SysDispatch: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

constexpr size_t kPrivateConcurrentWorkers = 4;
// A delay that never comes yet can still be added to the steady clock without overflow.
constexpr uint64_t kNeverNs = uint64_t(1) << 62;

size_t globalQueueWorkers()
{
    size_t hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw, 4, 16);
}

// Hands a synchronous closure from the worker that reached it in queue order to the caller, which runs
// it on its own thread while the worker waits. Shared so neither side outlives the other's use.
struct SyncHandoff {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
};

struct QueueItem {
    std::function<void()> work;
    std::shared_ptr<SyncHandoff> handoff;  // set for sync items
    bool exclusive = false;                // serial-queue item or barrier: runs alone
};

// The state workers share with the queue object, so a queue released from inside one of its own
// closures can let its workers finish draining after the object is gone.
struct QueueState : std::enable_shared_from_this<QueueState> {
    std::string label;
    SysDispatchQueue::Kind kind;
    SysQoS qos;
    size_t maxWorkers;

    std::mutex m;
    std::condition_variable cv;
    std::deque<QueueItem> pending;
    std::vector<std::thread> threads;       // joinable workers
    std::vector<std::thread::id> workerIds;  // every worker started
    size_t idle = 0;                  // workers waiting on cv
    size_t running = 0;               // closures running (on workers or on sync callers)
    bool exclusiveRunning = false;
    size_t exclusiveOutstanding = 0;  // exclusive items queued or running
    bool stopping = false;
    bool detachWorkers = false;

    void enqueueLocked(QueueItem item);
    void spawnWorkerLocked();
    void finishLocked(bool exclusive);
};

// Queues whose closures the calling thread is running, innermost last (sync nests them).
thread_local std::vector<const QueueState*> tCurrentQueues;

bool onCurrentStack(const QueueState* state)
{
    return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), state) != tCurrentQueues.end();
}

void runAsCurrent(const QueueState* state, const std::function<void()>& work)
{
    tCurrentQueues.push_back(state);
    work();
    tCurrentQueues.pop_back();
}

void workerLoop(std::shared_ptr<QueueState> st)
{
    pthread_setname_np(pthread_self(), st->label.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lk(st->m);
    for (;;) {
        if (st->pending.empty()) {
            if (st->stopping) break;
            ++st->idle;
            st->cv.wait(lk);
            --st->idle;
            continue;
        }
        const QueueItem& front = st->pending.front();
        if (st->exclusiveRunning || (front.exclusive && st->running > 0)) {
            ++st->idle;
            st->cv.wait(lk);
            --st->idle;
            continue;
        }
        QueueItem item = std::move(st->pending.front());
        st->pending.pop_front();
        ++st->running;
        if (item.exclusive) st->exclusiveRunning = true;
        lk.unlock();

        if (item.handoff) {
            SyncHandoff& h = *item.handoff;
            std::unique_lock<std::mutex> hl(h.m);
            h.started = true;
            h.cv.notify_all();
            h.cv.wait(hl, [&] { return h.done; });
        } else {
            runAsCurrent(st.get(), item.work);
        }
        bool exclusive = item.exclusive;
        // Captured references may drop the queue's last reference here; do it unlocked.
        item = QueueItem();

        lk.lock();
        st->finishLocked(exclusive);
    }
}

void QueueState::enqueueLocked(QueueItem item)
{
    if (item.exclusive) ++exclusiveOutstanding;
    pending.push_back(std::move(item));
    if (pending.size() > idle && workerIds.size() < maxWorkers) {
        spawnWorkerLocked();
    } else if (idle > 0) {
        cv.notify_one();
    }
}

void QueueState::spawnWorkerLocked()
{
    std::thread t(workerLoop, shared_from_this());
    workerIds.push_back(t.get_id());
    if (detachWorkers) {
        t.detach();
    } else {
        threads.push_back(std::move(t));
    }
}

void QueueState::finishLocked(bool exclusive)
{
    --running;
    if (exclusive) {
        exclusiveRunning = false;
        --exclusiveOutstanding;
    }
    if (!pending.empty()) cv.notify_all();
}

}  // namespace

struct SysDispatchQueue::Impl {
    std::shared_ptr<QueueState> state;
};

SysDispatchQueue::SysDispatchQueue(const std::string& label, Kind kind, SysQoS qos) : _impl(std::make_unique<Impl>())
{
    auto st = std::make_shared<QueueState>();
    st->label = label;
    st->kind = kind;
    st->qos = qos;
    st->maxWorkers = kind == Kind::Serial ? 1 : kPrivateConcurrentWorkers;
    _impl->state = std::move(st);
}

Ref<SysDispatchQueue> SysDispatchQueue::create(const std::string& label, Kind kind, SysQoS qos)
{
    return Ref<SysDispatchQueue>::adopt(new SysDispatchQueue(label, kind, qos));
}

SysDispatchQueue* SysDispatchQueue::globalQueue(SysQoS qos)
{
    // Created once and never destroyed: reachable from this static, so leak checkers stay quiet, and
    // no worker is ever joined during process exit.
    static const std::array<SysDispatchQueue*, 5> queues = [] {
        const std::pair<const char*, SysQoS> kinds[] = {
            {"sys.global.user-interactive", SysQoS::UserInteractive},
            {"sys.global.user-initiated", SysQoS::UserInitiated},
            {"sys.global.default", SysQoS::Default},
            {"sys.global.utility", SysQoS::Utility},
            {"sys.global.background", SysQoS::Background},
        };
        std::array<SysDispatchQueue*, 5> made{};
        for (size_t i = 0; i < made.size(); ++i) {
            made[i] = create(kinds[i].first, Kind::Concurrent, kinds[i].second).leak();
            made[i]->_impl->state->maxWorkers = globalQueueWorkers();
        }
        return made;
    }();
    size_t index = static_cast<size_t>(qos);
    if (index >= queues.size()) index = static_cast<size_t>(SysQoS::Default);
    return queues[index];
}

const std::string& SysDispatchQueue::label() const { return _impl->state->label; }
SysDispatchQueue::Kind SysDispatchQueue::kind() const { return _impl->state->kind; }
SysQoS SysDispatchQueue::qos() const { return _impl->state->qos; }

bool SysDispatchQueue::isCurrent() const { return onCurrentStack(_impl->state.get()); }

void SysDispatchQueue::async(std::function<void()> work)
{
    if (!work) return;
    QueueState& st = *_impl->state;
    std::lock_guard<std::mutex> g(st.m);
    st.enqueueLocked(QueueItem{std::move(work), nullptr, st.kind == Kind::Serial});
}

void SysDispatchQueue::asyncBarrier(std::function<void()> work)
{
    if (!work) return;
    QueueState& st = *_impl->state;
    std::lock_guard<std::mutex> g(st.m);
    st.enqueueLocked(QueueItem{std::move(work), nullptr, true});
}

void SysDispatchQueue::async(SysDispatchGroup* group, std::function<void()> work)
{
    if (!group) {
        async(std::move(work));
        return;
    }
    group->enter();
    async([group = Ref<SysDispatchGroup>(group), work = std::move(work)] {
        if (work) work();
        group->leave();
    });
}

namespace {

// Runs work on the calling thread once the queue lets it: at once when the queue is free for it,
// otherwise when a worker reaches it in queue order. Touches only the shared state, so the work may
// release the queue.
void runSync(std::shared_ptr<QueueState> st, const std::function<void()>& work, bool barrier)
{
    bool exclusive = barrier || st->kind == SysDispatchQueue::Kind::Serial;
    if (onCurrentStack(st.get())) {
        if (exclusive) {
            dispatchFatal("sync%s on queue \"%s\" from a closure running on it: deadlock", barrier ? "Barrier" : "",
                          st->label.c_str());
        }
        // Already inside the concurrent queue: ordering against it is settled, run in place.
        runAsCurrent(st.get(), work);
        return;
    }

    std::unique_lock<std::mutex> lk(st->m);
    bool free = exclusive ? st->pending.empty() && st->running == 0 : st->exclusiveOutstanding == 0;
    if (free) {
        ++st->running;
        if (exclusive) {
            st->exclusiveRunning = true;
            ++st->exclusiveOutstanding;
        }
        lk.unlock();
        runAsCurrent(st.get(), work);
        lk.lock();
        st->finishLocked(exclusive);
        return;
    }

    auto handoff = std::make_shared<SyncHandoff>();
    st->enqueueLocked(QueueItem{nullptr, handoff, exclusive});
    lk.unlock();
    {
        std::unique_lock<std::mutex> hl(handoff->m);
        handoff->cv.wait(hl, [&] { return handoff->started; });
    }
    runAsCurrent(st.get(), work);
    {
        std::lock_guard<std::mutex> hl(handoff->m);
        handoff->done = true;
    }
    handoff->cv.notify_all();
}

}  // namespace

void SysDispatchQueue::sync(const std::function<void()>& work)
{
    if (!work) return;
    runSync(_impl->state, work, false);
}

void SysDispatchQueue::syncBarrier(const std::function<void()>& work)
{
    if (!work) return;
    runSync(_impl->state, work, true);
}

SysDispatchQueue::~SysDispatchQueue()
{
    std::shared_ptr<QueueState> st = _impl->state;
    std::unique_lock<std::mutex> lk(st->m);
    st->stopping = true;
    st->cv.notify_all();
    bool inside = onCurrentStack(st.get()) ||
                  std::find(st->workerIds.begin(), st->workerIds.end(), std::this_thread::get_id()) != st->workerIds.end();
    if (inside) {
        // Released from its own work: the workers drain what is queued and end on their own; they keep
        // the shared state alive until then.
        st->detachWorkers = true;
        for (std::thread& t : st->threads) t.detach();
        st->threads.clear();
        return;
    }
    // Queued work may still add work (and workers) while draining, so join until none are left.
    while (!st->threads.empty()) {
        std::vector<std::thread> threads = std::move(st->threads);
        st->threads.clear();
        lk.unlock();
        for (std::thread& t : threads) t.join();
        lk.lock();
    }
}

// Groups

struct SysDispatchGroup::Impl {
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
    std::vector<std::pair<Ref<SysDispatchQueue>, std::function<void()>>> notifications;
};

SysDispatchGroup::SysDispatchGroup() : _impl(std::make_unique<Impl>()) {}
SysDispatchGroup::~SysDispatchGroup() = default;

Ref<SysDispatchGroup> SysDispatchGroup::create() { return Ref<SysDispatchGroup>::adopt(new SysDispatchGroup()); }

void SysDispatchGroup::enter()
{
    std::lock_guard<std::mutex> g(_impl->m);
    ++_impl->count;
}

void SysDispatchGroup::leave()
{
    std::vector<std::pair<Ref<SysDispatchQueue>, std::function<void()>>> ready;
    {
        std::lock_guard<std::mutex> g(_impl->m);
        if (_impl->count == 0) dispatchFatal("group leave without a matching enter");
        if (--_impl->count != 0) return;
        ready.swap(_impl->notifications);
        _impl->cv.notify_all();
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

bool SysDispatchGroup::wait(int64_t timeoutNs)
{
    std::unique_lock<std::mutex> lk(_impl->m);
    auto empty = [&] { return _impl->count == 0; };
    // Beyond this (146 years) a deadline would overflow the clock: treat it as forever.
    if (timeoutNs < 0 || uint64_t(timeoutNs) >= kNeverNs) {
        _impl->cv.wait(lk, empty);
        return true;
    }
    return _impl->cv.wait_for(lk, std::chrono::nanoseconds(timeoutNs), empty);
}

void SysDispatchGroup::notify(SysDispatchQueue* queue, std::function<void()> work)
{
    if (!work) return;
    if (!queue) queue = SysDispatchQueue::globalQueue();
    {
        std::lock_guard<std::mutex> g(_impl->m);
        if (_impl->count != 0) {
            _impl->notifications.emplace_back(Ref<SysDispatchQueue>(queue), std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

// Once

void SysOnce::run(const std::function<void()>& work)
{
    std::lock_guard<std::mutex> g(_lock);
    if (_done) return;
    if (work) work();
    _done = true;
}

bool SysOnce::done() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _done;
}

void SysOnce::reset()
{
    std::lock_guard<std::mutex> g(_lock);
    _done = false;
}

// Sources

namespace {

using Clock = std::chrono::steady_clock;

struct SourceState : std::enable_shared_from_this<SourceState> {
    SysDispatchSource::Type type;
    Ref<SysDispatchQueue> queue;
    uint64_t mask = 0;

    mutable std::mutex m;
    std::condition_variable timerCv;
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    uint32_t suspendCount = 1;
    bool cancelled = false;
    bool cancelHandlerRan = false;
    bool deliveryQueued = false;  // an asynchronous delivery is queued or running
    uint64_t pendingData = 0;     // coalesced events not yet delivered
    uint64_t currentData = 0;     // what data() reports

    bool armed = false;
    Clock::time_point deadline;
    uint64_t intervalNs = 0;
    bool timerStop = false;

    void scheduleDeliveryLocked();
    void deliverQueued();
    void finishCancelLocked(std::unique_lock<std::mutex>& lk);
    void deliverNow(uint64_t data);
    void timerLoop();
};

void SourceState::scheduleDeliveryLocked()
{
    if (deliveryQueued || cancelled || suspendCount > 0 || pendingData == 0) return;
    deliveryQueued = true;
    queue->async([self = shared_from_this()] { self->deliverQueued(); });
}

void SourceState::deliverQueued()
{
    std::unique_lock<std::mutex> lk(m);
    if (!cancelled && suspendCount == 0 && pendingData != 0) {
        currentData = std::exchange(pendingData, 0);
        std::function<void()> h = handler;
        lk.unlock();
        if (h) h();
        h = nullptr;
        lk.lock();
    }
    deliveryQueued = false;
    if (cancelled) {
        finishCancelLocked(lk);
    } else {
        scheduleDeliveryLocked();
    }
}

// Runs the cancel handler once, on the queue, after any delivery in flight; then drops both handlers
// so whatever they captured is released.
void SourceState::finishCancelLocked(std::unique_lock<std::mutex>& lk)
{
    if (cancelHandlerRan) return;
    cancelHandlerRan = true;
    std::function<void()> onCancel = std::move(cancelHandler);
    std::function<void()> onEvent = std::move(handler);
    cancelHandler = nullptr;
    handler = nullptr;
    lk.unlock();
    if (onCancel) onCancel();
    onCancel = nullptr;
    onEvent = nullptr;
    lk.lock();
}

// Delivers one event on the target queue and returns after its handler ran.
void SourceState::deliverNow(uint64_t data)
{
    auto run = [&] {
        std::unique_lock<std::mutex> lk(m);
        if (cancelled || suspendCount > 0) return;
        currentData = data;
        std::function<void()> h = handler;
        lk.unlock();
        if (h) h();
    };
    if (queue->isCurrent()) {
        run();
    } else {
        queue->sync(run);
    }
}

void SourceState::timerLoop()
{
    pthread_setname_np(pthread_self(), "sys.timer");
    std::unique_lock<std::mutex> lk(m);
    while (!timerStop && !cancelled) {
        if (!armed || suspendCount > 0) {
            timerCv.wait(lk);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (now < deadline) {
            timerCv.wait_until(lk, deadline);
            continue;
        }
        ++pendingData;
        scheduleDeliveryLocked();
        if (intervalNs == 0 || intervalNs >= kNeverNs) {
            armed = false;
        } else {
            auto interval = std::chrono::nanoseconds(intervalNs);
            deadline += interval;
            // Fires missed while suspended or late are coalesced, not replayed.
            if (deadline <= now) deadline = now + interval;
        }
    }
}

// Registry of pressure sources for SysSimulateMemoryPressure. Never destroyed (reachable from the
// static), so sources released during process exit still find it.
struct PressureRegistry {
    std::mutex m;
    std::vector<std::weak_ptr<SourceState>> sources;
};

PressureRegistry& pressureRegistry()
{
    static PressureRegistry* const registry = new PressureRegistry();
    return *registry;
}

Clock::time_point deadlineAfter(uint64_t ns)
{
    return Clock::now() + std::chrono::nanoseconds(std::min(ns, kNeverNs));
}

}  // namespace

struct SysDispatchSource::Impl {
    std::shared_ptr<SourceState> state;
    std::thread timerThread;
};

SysDispatchSource::SysDispatchSource(Type type, SysDispatchQueue* queue, uint64_t mask) : _impl(std::make_unique<Impl>())
{
    auto st = std::make_shared<SourceState>();
    st->type = type;
    st->queue = Ref<SysDispatchQueue>(queue ? queue : SysDispatchQueue::globalQueue());
    st->mask = mask;
    _impl->state = st;
    if (type == Type::Timer) {
        _impl->timerThread = std::thread([st] { st->timerLoop(); });
    } else {
        PressureRegistry& reg = pressureRegistry();
        std::lock_guard<std::mutex> g(reg.m);
        std::erase_if(reg.sources, [](const std::weak_ptr<SourceState>& w) { return w.expired(); });
        reg.sources.push_back(st);
    }
}

Ref<SysDispatchSource> SysDispatchSource::createTimer(SysDispatchQueue* queue)
{
    return Ref<SysDispatchSource>::adopt(new SysDispatchSource(Type::Timer, queue, 0));
}

Ref<SysDispatchSource> SysDispatchSource::createMemoryPressure(SysDispatchQueue* queue, uint64_t mask)
{
    return Ref<SysDispatchSource>::adopt(new SysDispatchSource(Type::MemoryPressure, queue, mask));
}

SysDispatchSource::~SysDispatchSource()
{
    cancel();
    if (_impl->timerThread.joinable()) {
        {
            std::lock_guard<std::mutex> g(_impl->state->m);
            _impl->state->timerStop = true;
        }
        _impl->state->timerCv.notify_all();
        _impl->timerThread.join();
    }
}

SysDispatchSource::Type SysDispatchSource::type() const { return _impl->state->type; }

void SysDispatchSource::setTimer(uint64_t startNs, uint64_t intervalNs, uint64_t /*leewayNs*/)
{
    SourceState& st = *_impl->state;
    if (st.type != Type::Timer) return;
    {
        std::lock_guard<std::mutex> g(st.m);
        st.armed = startNs != SysDispatchTimeForever;
        st.deadline = deadlineAfter(startNs);
        st.intervalNs = intervalNs;
    }
    st.timerCv.notify_all();
}

void SysDispatchSource::setEventHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    if (!_impl->state->cancelled) _impl->state->handler = std::move(handler);
}

void SysDispatchSource::setCancelHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    if (!_impl->state->cancelled) _impl->state->cancelHandler = std::move(handler);
}

void SysDispatchSource::resume()
{
    SourceState& st = *_impl->state;
    {
        std::lock_guard<std::mutex> g(st.m);
        if (st.suspendCount == 0) dispatchFatal("over-resume of a dispatch source");
        if (--st.suspendCount == 0) st.scheduleDeliveryLocked();
    }
    st.timerCv.notify_all();
}

void SysDispatchSource::suspend()
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    ++_impl->state->suspendCount;
}

void SysDispatchSource::cancel()
{
    std::shared_ptr<SourceState> st = _impl->state;
    {
        std::lock_guard<std::mutex> g(st->m);
        if (st->cancelled) return;
        st->cancelled = true;
        // A queued delivery runs the cancel handler when it ends; otherwise queue it now.
        if (!st->deliveryQueued) {
            st->queue->async([st] {
                std::unique_lock<std::mutex> lk(st->m);
                st->finishCancelLocked(lk);
            });
        }
    }
    st->timerCv.notify_all();
}

bool SysDispatchSource::isCancelled() const
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    return _impl->state->cancelled;
}

uint64_t SysDispatchSource::data() const
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    return _impl->state->currentData;
}

void SysDispatchSource::fireForTesting()
{
    _impl->state->deliverNow(1);
}

void SysSimulateMemoryPressure(uint64_t level)
{
    std::vector<std::shared_ptr<SourceState>> targets;
    {
        PressureRegistry& reg = pressureRegistry();
        std::lock_guard<std::mutex> g(reg.m);
        for (const std::weak_ptr<SourceState>& w : reg.sources) {
            if (std::shared_ptr<SourceState> st = w.lock(); st && (st->mask & level) != 0) targets.push_back(st);
        }
    }
    for (const std::shared_ptr<SourceState>& st : targets) st->deliverNow(level & st->mask);
}
