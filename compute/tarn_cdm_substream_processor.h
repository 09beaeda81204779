// The device's compute-service substream processor: holds objects that compute substreams keep
// alive until their fences retire.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/system/dispatch.h"

class KLNDevice;

namespace Tarn {

class CDMSubstreamProcessor {
public:
    virtual ~CDMSubstreamProcessor() = default;
};

}  // namespace Tarn

namespace Tarn::HAL300 {

class EncoderComputeServiceCDMSubstreamProcessor final : public Tarn::CDMSubstreamProcessor {
public:
    struct Entry {
        KLNObject* object;  // retained
        uint16_t next;      // index of the next held entry, 0 ends the list
    };

    explicit EncoderComputeServiceCDMSubstreamProcessor(KLNDevice* device);
    ~EncoderComputeServiceCDMSubstreamProcessor() override;

    KLNDevice* device() const { return _device; }
    SysDispatchQueue* queue() const { return _queue.get(); }
    uint16_t head() const { return _head; }
    uint32_t capacity() const { return _capacity; }
    // Holds obj (retained) at the head of the list; returns false when the entries are full.
    bool hold(KLNObject* obj);

private:
    KLNDevice* _device;
    Ref<SysDispatchQueue> _queue;
    uint16_t _head = 0;
    uint16_t _nextFree = 1;
    uint32_t _capacity = 2;
    Entry* _entries;
};

}  // namespace Tarn::HAL300
