/*
 * Creates one signpost log per category and keeps a process-wide flag that follows the state of a
 * system notification. A single state object holds the logs, the flag, the serial queue and the
 * callback list, and initialisation fills it once; registering a callback fails until the queue
 * exists. After that, a posted notification runs on the queue, stores the flag and calls the
 * callbacks there, while readers load the flag without going through the queue.
 */
#include "device/tarna_trace_event.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "memory/tarn_resource_signpost.h"
#include "platform/system/dispatch.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_trace_event";

// Indexed by the numeric value of SignpostCategory, so the order must match the enum:
// CommandQueueLifetime is 4 and takes the fifth name.
constexpr const char* kCategoryNames[Tarn::kSignpostCategoryCount] = {
    kSysSignpostCategoryShaderTimeline,      kSysSignpostCategoryResourceBinds,
    kSysSignpostCategoryResourceAllocation,  kSysSignpostCategoryUMACalculation,
    kSysSignpostCategoryCommandQueueLifetime, kSysSignpostCategoryBlitUsageLogging,
    kSysSignpostCategoryKilnResourceInfo,
};

struct SignpostState {
    std::once_flag once;
    const SysSignpostLog* logs[Tarn::kSignpostCategoryCount] = {};
    std::atomic<bool> enabled{false};
    Ref<SysDispatchQueue> queue;
    int token = 0;
    std::vector<Tarn::SignpostEnablementCallback> callbacks;  // touched only on the queue
};

SignpostState& state()
{
    static auto* s = Tarn::keepForProcess(new SignpostState);  // lives for the process
    return *s;
}

void readStateAndNotify(SignpostState& s)
{
    uint64_t word = 0;
    // A failed read leaves the flag as it was and calls nobody.
    if (SysNotifyGetState(s.token, &word) != kSysNotifyStatusOK) return;
    const bool enabled = word != 0;
    // Stored before the callbacks run, so one that asks tarnaSignpostsEnabled() already sees the
    // new value.
    s.enabled.store(enabled, std::memory_order_release);
    // A copy: a callback may end the last reference of a device, which deregisters while this runs.
    const std::vector<Tarn::SignpostEnablementCallback> callbacks = s.callbacks;
    for (const Tarn::SignpostEnablementCallback& c : callbacks)
        if (c && *c) (*c)(enabled);
}

}  // namespace

namespace Tarn {

void tarnaSignpostInitialize()
{
    SignpostState& s = state();
    std::call_once(s.once, [&s] {
        for (int i = 0; i < kSignpostCategoryCount; ++i) s.logs[i] = SysSignpostLogCreate(kTarnSignpostSubsystem, kCategoryNames[i]);
        s.queue = SysDispatchQueue::create(std::string(kTarnSignpostSubsystem) + ".TarnSignpostEnablementQueue",
                                           SysDispatchQueue::Kind::Serial, SysQoS::UserInitiated);
        if (!s.queue) {
            TARN_REPORT("tarnaSignpostInitialize_block_invoke", "fail to allocate enablement notifications queue!\n");
            return;
        }
        if (SysNotifyRegisterDispatch(kSysSignpostEnablementNotification, &s.token, s.queue.get(),
                                      [&s](int) { readStateAndNotify(s); }) != kSysNotifyStatusOK)
            return;
        uint64_t word = 0;
        // Sets only the flag and calls no callback; registering does not report the current state
        // either, so a client that needs it must ask tarnaSignpostsEnabled().
        if (SysNotifyGetState(s.token, &word) == kSysNotifyStatusOK) s.enabled.store(word != 0, std::memory_order_release);
    });
}

bool tarnaSignpostsEnabled()
{
    return state().enabled.load(std::memory_order_acquire);
}

const SysSignpostLog* tarnaSignpostLog(SignpostCategory category)
{
    const int i = static_cast<int>(category);
    return i >= 0 && i < kSignpostCategoryCount ? state().logs[i] : nullptr;
}

bool tarnaSignpostRegisterForEnablement(const SignpostEnablementCallback& callback)
{
    SignpostState& s = state();
    if (!s.queue) {
        TARN_REPORT("tarnaSignpostRegisterForEnablement", "signpost enablement notifications queue is uninitialized\n");
        return false;
    }
    s.queue->sync([&] { s.callbacks.push_back(callback); });
    return true;
}

bool tarnaSignpostDeregisterForEnablement(const SignpostEnablementCallback& callback)
{
    SignpostState& s = state();
    if (!s.queue) return false;
    auto remove = [&] {
        // Shared pointers compare by address, so the caller must pass the pointer it registered,
        // not an equal function in a new one. A callback registered twice needs two removals.
        if (auto it = std::find(s.callbacks.begin(), s.callbacks.end(), callback); it != s.callbacks.end())
            s.callbacks.erase(it);
    };
    // A callback that deregisters is already on the serial queue, where a sync would wait for
    // itself, so the removal runs in place. From elsewhere, the sync also waits for a running
    // notification to finish.
    if (s.queue->isCurrent()) remove();
    else s.queue->sync(remove);
    return true;
}

void tarnaSignpostDrainForTesting()
{
    if (SysDispatchQueue* q = state().queue.get()) q->sync([] {});
}

}  // namespace Tarn
