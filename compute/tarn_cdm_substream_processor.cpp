/*
 * Keeps retained objects in a list linked by index through a small array. hold pushes at the head,
 * and entries are given back only by the destructor, which walks the list and releases each
 * object.
 */
#include "compute/tarn_cdm_substream_processor.h"

#include <cstdlib>

#include "device/tarn_device.h"

namespace Tarn::HAL300 {

EncoderComputeServiceCDMSubstreamProcessor::EncoderComputeServiceCDMSubstreamProcessor(KLNDevice* device)
    : _device(device),
      _queue(SysDispatchQueue::create(std::string(kQueueLabelPrefix) + "CDMSubstreamFences",
                                      SysDispatchQueue::Kind::Serial)),
      _entries(static_cast<Entry*>(std::calloc(2, sizeof(Entry))))
{
}

bool EncoderComputeServiceCDMSubstreamProcessor::hold(KLNObject* obj)
{
    // Entry 0 is the list terminator; entries 1 .. capacity-1 are usable.
    if (!_entries || _nextFree >= _capacity) return false;
    // With a capacity of 2 only entry 1 can be used, so a second call returns false without
    // retaining. A null object still takes an entry.
    uint16_t i = _nextFree++;
    _entries[i] = {obj ? obj->retain() : nullptr, _head};
    _head = i;
    return true;
}

EncoderComputeServiceCDMSubstreamProcessor::~EncoderComputeServiceCDMSubstreamProcessor()
{
    for (uint16_t i = _head; i != 0 && _entries;) {
        Entry e = _entries[i];
        if (e.object) e.object->release();
        i = e.next;
    }
    std::free(_entries);
}

}  // namespace Tarn::HAL300
