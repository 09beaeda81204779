#include "platform/system/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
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
// The most workers a concurrent queue runs, counting those whose closures block in sync or a group wait.
constexpr size_t kMaxWorkersPerQueue = 256;
// A worker beyond a queue's usual number ends after this long without work.
constexpr auto kSpareWorkerLifetime = std::chrono::seconds(1);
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

// A serial queue's run state in one word, so a sync on an idle queue claims it without the lock: bit 0
// is set while a closure of the queue runs (on its worker or on a sync caller); the rest counts items
// queued and not yet started. Only the worker takes queued items, clearing their count as it sets bit 0.
constexpr uint64_t kSerialBusy = 1;
constexpr uint64_t kSerialQueuedOne = 2;

// The state workers share with the queue object, so a queue released from inside one of its own
// closures can let its workers finish draining after the object is gone.
struct QueueState : std::enable_shared_from_this<QueueState> {
    std::string label;
    SysDispatchQueue::Kind kind;
    SysQoS qos;
    size_t maxWorkers;  // workers free to run closures at once; blocked ones do not count

    std::atomic<uint64_t> serialWord{0};  // serial queues only

    std::mutex m;
    std::condition_variable cv;
    std::deque<QueueItem> pending;
    std::vector<std::thread> threads;       // joinable workers
    std::vector<std::thread::id> workerIds;  // every worker running
    size_t idle = 0;                  // workers waiting on cv
    size_t blocked = 0;               // workers whose closure waits in sync or on a group (concurrent queues)
    size_t running = 0;               // concurrent queues: closures running (on workers or on sync callers)
    bool exclusiveRunning = false;    // concurrent queues: a barrier runs
    size_t exclusiveOutstanding = 0;  // concurrent queues: barriers queued or running
    bool stopping = false;
    bool detachWorkers = false;

    bool serial() const { return kind == SysDispatchQueue::Kind::Serial; }
    void enqueueLocked(QueueItem item);
    void startWorkersLocked();
    void spawnWorkerLocked();
    bool spareWorkerLocked() const { return !serial() && workerIds.size() - blocked > maxWorkers; }
    void retireWorkerLocked();
    bool tryStartFrontLocked();
    void finishLocked(bool exclusive);
    void endSerialSync();
};

// A queue whose closure the calling thread is running; frames link outward, as sync nests them.
struct Frame {
    QueueState* state;
    Frame* outer;
    // Set when the queue object is destroyed from inside the closure: the code that ran it still touches
    // the state on its way out.
    std::shared_ptr<QueueState> keepAlive;
};

// Plain pointers in the initial-exec model: read on every sync, so each access is one load.
__attribute__((tls_model("initial-exec"))) thread_local Frame* tFrames = nullptr;
// The concurrent queue this thread is a worker of, or null.
__attribute__((tls_model("initial-exec"))) thread_local QueueState* tWorkerOf = nullptr;

bool onCurrentStack(const QueueState* state)
{
    for (const Frame* f = tFrames; f; f = f->outer)
        if (f->state == state) return true;
    return false;
}

// Makes the calling thread count as running a closure of the queue for its lifetime.
class CurrentScope {
public:
    explicit CurrentScope(QueueState* state) : _frame{state, tFrames, nullptr} { tFrames = &_frame; }
    ~CurrentScope() { tFrames = _frame.outer; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    Frame _frame;
};

// Marks the calling worker's closure as blocked while it waits for other work, so the worker's concurrent
// queue may start another worker in its place (work it waits for may be queued behind it).
class BlockedScope {
public:
    BlockedScope() : _pool(tWorkerOf)
    {
        if (!_pool) return;
        std::lock_guard<std::mutex> g(_pool->m);
        ++_pool->blocked;
        _pool->startWorkersLocked();
    }
    ~BlockedScope()
    {
        if (!_pool) return;
        std::lock_guard<std::mutex> g(_pool->m);
        --_pool->blocked;
    }
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    QueueState* _pool;  // kept alive by the worker thread itself
};

void workerLoop(std::shared_ptr<QueueState> st)
{
    pthread_setname_np(pthread_self(), st->label.substr(0, 15).c_str());
    if (!st->serial()) tWorkerOf = st.get();
    std::unique_lock<std::mutex> lk(st->m);
    for (;;) {
        if (st->pending.empty()) {
            if (st->stopping) break;
            ++st->idle;
            bool retire = false;
            if (st->spareWorkerLocked()) {
                retire = st->cv.wait_for(lk, kSpareWorkerLifetime) == std::cv_status::timeout && st->pending.empty() &&
                         !st->stopping && st->spareWorkerLocked();
            } else {
                st->cv.wait(lk);
            }
            --st->idle;
            if (retire) {
                st->retireWorkerLocked();
                break;
            }
            continue;
        }
        if (!st->tryStartFrontLocked()) {
            ++st->idle;
            st->cv.wait(lk);
            --st->idle;
            continue;
        }
        QueueItem item = std::move(st->pending.front());
        st->pending.pop_front();
        lk.unlock();

        if (item.handoff) {
            SyncHandoff& h = *item.handoff;
            std::unique_lock<std::mutex> hl(h.m);
            h.started = true;
            h.cv.notify_all();
            h.cv.wait(hl, [&] { return h.done; });
        } else {
            CurrentScope scope(st.get());
            item.work();
        }
        bool exclusive = item.exclusive;
        // Captured references may drop the queue's last reference here; do it unlocked.
        item = QueueItem();

        if (st->serial()) {
            st->serialWord.fetch_sub(kSerialBusy);
            lk.lock();
        } else {
            lk.lock();
            st->finishLocked(exclusive);
        }
    }
}

void QueueState::enqueueLocked(QueueItem item)
{
    if (serial()) {
        serialWord.fetch_add(kSerialQueuedOne);
    } else if (item.exclusive) {
        ++exclusiveOutstanding;
    }
    pending.push_back(std::move(item));
    startWorkersLocked();
}

// Starts a worker when queued work outnumbers the idle workers and fewer than maxWorkers are free to run
// it (blocked ones do not count, up to a hard limit); otherwise wakes an idle one.
void QueueState::startWorkersLocked()
{
    if (pending.empty()) return;
    size_t workers = workerIds.size();
    if (pending.size() > idle && workers - blocked < maxWorkers && workers < kMaxWorkersPerQueue) {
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

// The calling worker leaves for good: it forgets itself and detaches its thread, which none will join.
void QueueState::retireWorkerLocked()
{
    const std::thread::id self = std::this_thread::get_id();
    std::erase(workerIds, self);
    auto it = std::find_if(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
    if (it != threads.end()) {
        it->detach();
        threads.erase(it);
    }
}

// Claims the right to run the front item: on a serial queue the busy bit (taking the item off the count
// in the same step), on a concurrent one a place that respects barriers.
bool QueueState::tryStartFrontLocked()
{
    if (serial()) {
        uint64_t word = serialWord.load();
        do {
            if (word & kSerialBusy) return false;
        } while (!serialWord.compare_exchange_weak(word, word - kSerialQueuedOne + kSerialBusy));
        return true;
    }
    const QueueItem& front = pending.front();
    if (exclusiveRunning || (front.exclusive && running > 0)) return false;
    ++running;
    if (front.exclusive) exclusiveRunning = true;
    return true;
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

// Ends a sync that claimed an idle serial queue. Work queued meanwhile found the queue busy: wake its
// worker (it waits on cv under the lock, so taking the lock here cannot miss it).
void QueueState::endSerialSync()
{
    if (serialWord.fetch_sub(kSerialBusy) >= kSerialQueuedOne) {
        std::lock_guard<std::mutex> g(m);
        cv.notify_all();
    }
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

size_t SysDispatchQueue::workerCountForTesting() const
{
    std::lock_guard<std::mutex> g(_impl->state->m);
    return _impl->state->workerIds.size();
}

void SysDispatchQueue::async(std::function<void()> work)
{
    if (!work) return;
    QueueState& st = *_impl->state;
    std::lock_guard<std::mutex> g(st.m);
    st.enqueueLocked(QueueItem{std::move(work), nullptr, st.serial()});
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

// Runs work on the calling thread once the queue lets it: at once when the queue is free for it,
// otherwise when a worker reaches it in queue order. After the work it touches only the shared state
// (kept alive by the frame if the work destroys the queue).
void SysDispatchQueue::syncWork(WorkRef work, bool barrier)
{
    QueueState* st = _impl->state.get();
    const bool exclusive = barrier || st->serial();
    if (onCurrentStack(st)) {
        if (exclusive) {
            dispatchFatal("sync%s on queue \"%s\" from a closure running on it: deadlock", barrier ? "Barrier" : "",
                          st->label.c_str());
        }
        // Already inside the concurrent queue: ordering against it is settled, run in place.
        CurrentScope scope(st);
        work.invoke(work.context);
        return;
    }

    if (st->serial()) {
        uint64_t idleWord = 0;
        if (st->serialWord.compare_exchange_strong(idleWord, kSerialBusy)) {
            CurrentScope scope(st);
            work.invoke(work.context);
            st->endSerialSync();
            return;
        }
    } else {
        std::unique_lock<std::mutex> lk(st->m);
        if (exclusive ? st->pending.empty() && st->running == 0 : st->exclusiveOutstanding == 0) {
            ++st->running;
            if (exclusive) {
                st->exclusiveRunning = true;
                ++st->exclusiveOutstanding;
            }
            lk.unlock();
            CurrentScope scope(st);
            work.invoke(work.context);
            lk.lock();
            st->finishLocked(exclusive);
            lk.unlock();  // while the scope may still keep the state alive
            return;
        }
    }

    auto handoff = std::make_shared<SyncHandoff>();
    {
        std::lock_guard<std::mutex> g(st->m);
        st->enqueueLocked(QueueItem{nullptr, handoff, exclusive});
    }
    {
        BlockedScope blocked;
        std::unique_lock<std::mutex> hl(handoff->m);
        handoff->cv.wait(hl, [&] { return handoff->started; });
    }
    {
        CurrentScope scope(st);
        work.invoke(work.context);
    }
    {
        std::lock_guard<std::mutex> hl(handoff->m);
        handoff->done = true;
    }
    handoff->cv.notify_all();
}

void SysDispatchQueue::sync(const std::function<void()>& work)
{
    if (!work) return;
    syncWork(callableRef(work), false);
}

void SysDispatchQueue::syncBarrier(const std::function<void()>& work)
{
    if (!work) return;
    syncWork(callableRef(work), true);
}

SysDispatchQueue::~SysDispatchQueue()
{
    std::shared_ptr<QueueState> st = _impl->state;
    // Destroyed from inside one of its closures: whatever runs the outermost of them still needs the state.
    Frame* outermost = nullptr;
    for (Frame* f = tFrames; f; f = f->outer)
        if (f->state == st.get()) outermost = f;
    if (outermost) outermost->keepAlive = st;

    std::unique_lock<std::mutex> lk(st->m);
    st->stopping = true;
    st->cv.notify_all();
    bool inside = outermost ||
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
    auto empty = [&] { return _impl->count == 0; };
    {
        std::lock_guard<std::mutex> g(_impl->m);
        if (empty()) return true;
    }
    BlockedScope blocked;
    std::unique_lock<std::mutex> lk(_impl->m);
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
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(_lock);
    while (_running) {
        if (_runner == self) return;  // re-entered from the work itself
        _finished.wait(lk);
    }
    if (_done) return;
    _running = true;
    _runner = self;
    lk.unlock();
    if (work) work();
    lk.lock();
    _running = false;
    _runner = {};
    _done = true;
    _finished.notify_all();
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
