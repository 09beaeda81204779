/*
 * Hands out process-wide event names and writes them, with a value and for waits a timeout, into
 * kernel argument records. Each encode method fills the caller's buffer and returns the record
 * type that must accompany those bytes. The signalled value sits apart behind its own mutex, so
 * encoding neither reads nor changes it.
 */
#include "platform/gantry/late_eval_event.h"

#include <atomic>
#include <cstring>
#include <span>

#include "platform/dockyard/command_records.h"

GantryKLNLateEvalEvent* GantryKLNLateEvalEvent::initWithDevice(GantryKilnDevice* device)
{
    if (!device) {
        release();
        return nullptr;
    }
    static std::atomic<uint32_t> next{1};
    uint32_t name = next.fetch_add(1, std::memory_order_relaxed);
    // The counter wraps from 0xFFFFFFFF to 0; the caller that draws 0 draws again.
    if (name == 0) name = next.fetch_add(1, std::memory_order_relaxed);
    _eventName = name;
    _device = device;
    return this;
}

uint32_t GantryKLNLateEvalEvent::_encodeGantryKernelWaitEventCommandArgs_value_timeout(void* args, uint64_t value,
                                                                                     uint32_t timeout)
{
    using L = DockyardWaitEventArgsLayout;
    std::span<uint8_t> bytes(static_cast<uint8_t*>(args), L::kSize);
    // `args` must have room for `L::kSize` bytes. Clearing first keeps stale stream contents out
    // of bytes that no field below writes.
    std::memset(args, 0, L::kSize);
    sysRecordSet(bytes, L::eventName, _eventName);
    sysRecordSet(bytes, L::timeout, timeout);
    sysRecordSet(bytes, L::value, value);
    return kDockyardRecordLateEventWaitPlatform;
}

uint32_t GantryKLNLateEvalEvent::_encodeGantryKernelSignalEventCommandArgs_value(void* args, uint64_t value)
{
    using L = DockyardSignalEventArgsLayout;
    std::span<uint8_t> bytes(static_cast<uint8_t*>(args), L::kSize);
    std::memset(args, 0, L::kSize);
    sysRecordSet(bytes, L::eventName, _eventName);
    sysRecordSet(bytes, L::value, value);
    return kDockyardRecordLateEventSignalPlatform;
}

uint64_t GantryKLNLateEvalEvent::Value::signaledValue() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _value;
}

void GantryKLNLateEvalEvent::Value::setSignaledValue(uint64_t value)
{
    std::lock_guard<std::mutex> g(_lock);
    _value = value;
}
