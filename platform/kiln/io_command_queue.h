// IO command queues of the framework: queues that load resources from files into buffers and textures,
// their descriptor and the error domain of their failures.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kiln/object.h"

enum KLNIOPriority : int64_t { KLNIOPriorityHigh = 0, KLNIOPriorityNormal = 1, KLNIOPriorityLow = 2 };
enum KLNIOCommandQueueType : int64_t { KLNIOCommandQueueTypeConcurrent = 0, KLNIOCommandQueueTypeSerial = 1 };

inline constexpr const char* KLNIOErrorDomain = "KLNIOErrorDomain";
enum KLNIOError : int64_t { KLNIOErrorURLInvalid = 1, KLNIOErrorInternal = 2 };

struct KLNIOCommandQueueDescriptor {
    uint64_t maxCommandBufferCount = 64;
    int64_t priority = KLNIOPriorityNormal;
    int64_t type = KLNIOCommandQueueTypeConcurrent;
    uint64_t maxCommandsInFlight = 0;  // 0: the framework's choice
};

class KLNIOCommandQueue : public KLNObject {
public:
    void setLabel(std::string label)
    {
        std::lock_guard<std::mutex> g(_labelLock);
        _label = std::move(label);
    }
    std::string label() const
    {
        std::lock_guard<std::mutex> g(_labelLock);
        return _label;
    }

protected:
    KLNIOCommandQueue() = default;
    ~KLNIOCommandQueue() override = default;

private:
    mutable std::mutex _labelLock;
    std::string _label;
};
