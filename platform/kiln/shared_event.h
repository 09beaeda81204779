// Shared events of the framework: a 64-bit value that work signals and threads wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kiln/object.h"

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

private:
    ~KLNSharedEvent() override = default;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    uint64_t _value = 0;
};
