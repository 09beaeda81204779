/*
 * Hands initialisation to the base class and packs a wait's event name, time-out and value into
 * the kernel's argument layout.
 */
#include "submission/tarna_late_eval_event.h"

#include <cstring>
#include <span>

#include "device/tarna_device_template.h"
#include "platform/dockyard/command_records.h"

TarnSorrelFamilyLateEvalEvent* TarnSorrelFamilyLateEvalEvent::initWithDevice(TarnSorrelFamilyDevice* device)
{
    return static_cast<TarnSorrelFamilyLateEvalEvent*>(GantryKLNLateEvalEvent::initWithDevice(device));
}

uint32_t TarnSorrelFamilyLateEvalEvent::_encodeGantryKernelWaitEventCommandArgs_value_timeout(void* args, uint64_t value,
                                                                                            uint32_t timeout)
{
    using L = DockyardWaitEventArgsLayout;
    // The caller must supply L::kSize writable bytes at args; the returned type tells it which
    // record those bytes belong to.
    std::span<uint8_t> bytes(static_cast<uint8_t*>(args), L::kSize);
    sysRecordSet(bytes, L::eventName, _eventName);
    sysRecordSet(bytes, L::timeout, timeout);
    sysRecordSet(bytes, L::value, value);
    return kDockyardRecordEventWait;
}
