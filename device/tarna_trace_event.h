// The driver's signpost channels and their process-wide enablement: the system posts a notification
// when trace collection is switched, and every registered callback (one per device) is told, in
// registration order, on the driver's enablement queue.
#pragma once

#include <functional>
#include <memory>

struct SysSignpostLog;

namespace Tarn {

enum class SignpostCategory {
    ShaderTimeline,
    ResourceBinds,
    ResourceAllocation,
    UMACalculation,
    CommandQueueLifetime,
    BlitUsageLogging,
    KilnResourceInfo,
};
inline constexpr int kSignpostCategoryCount = 7;

using SignpostEnablementCallback = std::shared_ptr<const std::function<void(bool enabled)>>;

// Once per process: the seven channels, the enablement queue and the notification registration; the
// flag starts from the notification's current state.
void tarnaSignpostInitialize();
bool tarnaSignpostsEnabled();
// The channel of a category (null before initialisation).
const SysSignpostLog* tarnaSignpostLog(SignpostCategory category);
// Synchronously on the enablement queue: appends the callback, or removes its first registration.
// False (reported) when the queue does not exist.
bool tarnaSignpostRegisterForEnablement(const SignpostEnablementCallback& callback);
bool tarnaSignpostDeregisterForEnablement(const SignpostEnablementCallback& callback);
// Tests: run everything queued on the enablement queue so far.
void tarnaSignpostDrainForTesting();

}  // namespace Tarn
