// Late-evaluated events of the Gantry framework: events whose value the kernel evaluates when the work
// reaches them. The framework writes their wait and signal records into a command buffer's kernel
// command stream; the event itself fills the kernel arguments of each record and names the record
// type that goes with them.
#pragma once

#include <cstdint>

#include <mutex>

#include "platform/kiln/object.h"

class GantryKilnDevice;

class GantryKLNLateEvalEvent : public KLNObject {
public:
    static GantryKLNLateEvalEvent* alloc() { return new GantryKLNLateEvalEvent; }
    // Gives the event its kernel name (unique in the process, never 0). Consumes the allocation's
    // reference: null (released) without a device.
    GantryKLNLateEvalEvent* initWithDevice(GantryKilnDevice* device);

    uint32_t eventName() const { return _eventName; }
    // The port the kernel signals the event through (its name).
    uint32_t eventPort() const { return _eventName; }
    GantryKilnDevice* device() const { return _device; }

    // Fills the 16-byte wait arguments of the record (DockyardWaitEventArgsLayout) and returns the
    // record type. The framework's own form writes the platform's wait arguments.
    virtual uint32_t _encodeGantryKernelWaitEventCommandArgs_value_timeout(void* args, uint64_t value, uint32_t timeout);
    // Fills the 16-byte signal arguments (DockyardSignalEventArgsLayout) and returns the record type.
    virtual uint32_t _encodeGantryKernelSignalEventCommandArgs_value(void* args, uint64_t value);

    // The value the kernel signalled last (set when the signalling work completes).
    uint64_t signaledValue() const { return _value.signaledValue(); }
    void setSignaledValue(uint64_t value) { _value.setSignaledValue(value); }

protected:
    GantryKLNLateEvalEvent() = default;
    ~GantryKLNLateEvalEvent() override = default;
    uint32_t _eventName = 0;

private:
    GantryKilnDevice* _device = nullptr;  // not retained: the event is a name the kernel evaluates
    // The value as the platform keeps it.
    class Value {
    public:
        uint64_t signaledValue() const;
        void setSignaledValue(uint64_t value);

    private:
        mutable std::mutex _lock;
        uint64_t _value = 0;
    };
    Value _value;
};
