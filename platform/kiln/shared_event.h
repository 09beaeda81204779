// Shared events of the framework: a 64-bit value that work signals and threads wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "platform/kiln/object.h"
#include "platform/system/record_fields.h"

// The kernel arguments of a wait or signal command for a shared event: the value, then the wait's
// time-out or the signal's agent mask (0 when the command has neither).
#define KLN_SHARED_EVENT_COMMAND_ARGS_FIELDS(F) \
    F(value, 0, 0, 64)                          \
    F(extra, 8, 0, 64)
struct KLNSharedEventCommandArgsLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(KLN_SHARED_EVENT_COMMAND_ARGS_FIELDS)
};

class KLNSharedEvent final : public KLNObject {
public:
    uint64_t signaledValue() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _value;
    }
    void setSignaledValue(uint64_t value)
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            _value = value;
        }
        _changed.notify_all();
    }
    // True once the value reached `value`; false when timeoutMS passed first.
    bool waitUntilSignaledValue_timeoutMS(uint64_t value, uint64_t timeoutMS)
    {
        std::unique_lock<std::mutex> g(_lock);
        return _changed.wait_for(g, std::chrono::milliseconds(timeoutMS), [&] { return _value >= value; });
    }

    // The kernel arguments of the framework's wait and signal commands for the event, filled into a
    // record of KLNSharedEventCommandArgsLayout::kSize bytes.
    void _encodeGantryKernelWaitEventCommandArgs_value_timeout(void* args, uint64_t value, uint32_t timeout) const
    {
        fillArgs(args, value, timeout);
    }
    void _encodeGantryKernelSignalEventCommandArgs_value(void* args, uint64_t value) const { fillArgs(args, value, 0); }
    void _encodeGantryKernelSignalEventAgentCommandArgs_value_agentMask(void* args, uint64_t value,
                                                                        uint64_t agentMask) const
    {
        fillArgs(args, value, agentMask);
    }

private:
    ~KLNSharedEvent() override = default;
    static void fillArgs(void* args, uint64_t value, uint64_t extra)
    {
        using L = KLNSharedEventCommandArgsLayout;
        std::span<uint8_t> bytes(static_cast<uint8_t*>(args), L::kSize);
        std::memset(args, 0, L::kSize);
        sysRecordSet(bytes, L::value, value);
        sysRecordSet(bytes, L::extra, extra);
    }
    mutable std::mutex _lock;
    std::condition_variable _changed;
    uint64_t _value = 0;
};
