// The driver's late-evaluated event: it fills the kernel's wait arguments of its wait records and names
// the driver's event-wait record type (0x10004).
#pragma once

#include <cstdint>

#include "platform/gantry/late_eval_event.h"

class TarnSorrelFamilyDevice;

class TarnSorrelFamilyLateEvalEvent final : public GantryKLNLateEvalEvent {
public:
    static TarnSorrelFamilyLateEvalEvent* alloc() { return new TarnSorrelFamilyLateEvalEvent; }
    // Consumes the allocation's reference; nil without a device.
    TarnSorrelFamilyLateEvalEvent* initWithDevice(TarnSorrelFamilyDevice* device);
    // Name, time-out and value into the 16-byte arguments; returns 0x10004.
    uint32_t _encodeGantryKernelWaitEventCommandArgs_value_timeout(void* args, uint64_t value, uint32_t timeout) override;

private:
    TarnSorrelFamilyLateEvalEvent() = default;
    ~TarnSorrelFamilyLateEvalEvent() override = default;
};
