// Opening and closing a driver command record (one kick) in the kernel command stream, shared by the
// encoder context base and the machine-learning context, which keeps a reduced form of its state.
// `State` provides the storage, the code record the storage is known to hold, the stream position and
// limit, the current record size, the in-command flag, the command buffer core, the device, the Gantry
// resource list, the barrier tracker, the resource-group usage and the encoder object (source of the
// label).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/dockyard/command_records.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_context_template.h"

namespace Tarn {

namespace detail {
// Inlined where the field is known, so that each header word costs its store.
[[gnu::always_inline]] inline void setRecordField(uint8_t* record, size_t size, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(record, size), f, value);
}
}  // namespace detail

// Opens a record of `size` bytes at the stream position (growing the stream when short): type and size,
// a storage segment, `afterBegin` (the data-buffer pools), the in-command flag, the command buffer's
// pending marker, the header words every kick starts with cleared, and the profile-control programs
// made resident. `afterBegin` is given the code's entry (null when there is none) and answers whether it
// entered it. A size short of the header, or wider than the size word, opens nothing (null).
template <class State, class AfterBegin>
[[gnu::aligned(64)]] TarnStreamHardwareCommandRec* openDriverCommand(State& s, uint64_t size, AfterBegin&& afterBegin)
{
    using Header = DockyardDriverCommandLayout;
    // Past this check every header word is known to lie inside the record.
    if (size < Header::kHeaderSize || size > UINT32_MAX) [[unlikely]]
        return nullptr;
    if (size > static_cast<uint64_t>(s.streamLimit - s.streamPosition)) {
        GantryKilnCommandBufferStorageGrowKernelCommandBuffer(s.storage, size);
        s.streamPosition = s.storage->kernelCommandCurrent;
        s.streamLimit = s.storage->kernelCommandEnd;
    }
    uint8_t* record = s.streamPosition;
    s.streamPosition += size;
    s.currentRecordSize = size;
    detail::setRecordField(record, size, Header::type, kDockyardRecordDriverCommand);
    detail::setRecordField(record, size, Header::size, size);
    GantryKilnCommandBufferStorageBeginSegment(s.storage, record);

    // Every kick may run the profile-control programs. State-load programs call their own device's
    // programs, so the kick makes that device's code resident (another device's loader lives in another
    // kernel's allocations). The storage holds the code's resource for its own lists, so a kick takes no
    // reference of its own. The code is entered after the pools: `afterBegin` may enter it at the end of
    // the pools' run, which gives the list the same entries in the same order.
    HAL300::DataBufferAllocator::CommandTail code;
    if (s.device && s.device->_impl)
        if (const USCProfileControlStateLoaderGen1* loader = s.device->_impl->_profileControlLoader.get())
            if (loader->resource) {
                code.list = s.resourceList;
                code.record = &loader->resource->_res;
                code.flags = 0x80;
                // The storage keeps what it holds until it goes, so the code it was last asked to hold needs
                // no second asking.
                bool byStorage = false;
                if (s.resourceList == s.storage->resourceList) {
                    byStorage = code.record == s.storageHeldCode;
                    if (!byStorage && GantryKilnCommandBufferStorageHoldResource(s.storage, code.record)) {
                        s.storageHeldCode = code.record;
                        byStorage = true;
                    }
                }
                code.hold = byStorage ? GantryResourceListHold::byOwner : GantryResourceListHold::reference;
            }
    const bool codeEntered = afterBegin(code.record ? &code : nullptr);
    s.inCommand = true;

    // The first record of a command buffer takes its pending marker; the newer generation's core has no
    // command buffer, and each of its records takes one.
    CommandBuffer* core = s.commandBufferCore;
    uint32_t flags = 0;
    if (!core || !core->commandBuffer || (core->pendingMarker == 1 && !core->commandBuffer->ownedByParallelEncoder())) {
        if (core) core->pendingMarker = 0;
        flags = Header::kFlagPendingMarker;
    }
    detail::setRecordField(record, size, Header::flags, flags);
    std::memset(record + Header::skip.byteOffset, 0, 8);                 // 140..147
    detail::setRecordField(record, size, Header::resourceGroupBytes, 0);  // 152
    std::memset(record + Header::timestampBlockSize.byteOffset, 0, 8);  // 156..163
    std::memset(record + Header::backAfterStages.byteOffset, 0, 24);    // 172..195

    if (code.record && !codeEntered) GantryResourceListAddResource(s.resourceList, code.record, code.flags, code.hold);
    return TarnStreamHardwareCommandRec::fromRecord(record);
}

// Closes the open record: barrier words and extra flags, the resource-group section, the label,
// `publish` (the data-buffer pools' positions), and the stream position handed to the storage with the
// segment's end.
template <class State, class Publish>
[[gnu::aligned(64)]] void closeDriverCommand(State& s, Publish&& publish)
{
    using Header = DockyardDriverCommandLayout;
    BarrierTracker& barriers = s.barriers;
    uint8_t* record = s.streamPosition - s.currentRecordSize;
    detail::setRecordField(record, s.currentRecordSize, Header::resourceGroupBytes, 0);
    detail::setRecordField(record, s.currentRecordSize, Header::barrierFlags, barriers.extraFlags);
    if (barriers.backAfter || barriers.backBefore) {
        detail::setRecordField(record, s.currentRecordSize, Header::backAfterStages, barriers.backAfter);
        detail::setRecordField(record, s.currentRecordSize, Header::backBeforeStages, barriers.backBefore);
    }
    if (barriers.frontAfter || barriers.frontBefore) {
        detail::setRecordField(record, s.currentRecordSize, Header::frontAfterStages, barriers.frontAfter);
        detail::setRecordField(record, s.currentRecordSize, Header::frontBeforeStages, barriers.frontBefore);
    }
    barriers.backAfter = barriers.backBefore = 0;
    barriers.secondBackAfter = barriers.secondBackBefore = 0;
    barriers.secondSlotArmed = 0;

    // The kick's resource-group report, asked for only when it may have something.
    if (s.resourceGroupUsage && !s.resourceGroupUsage->reportsNothing()) {
        HAL300::ResourceGroupUsageList groups;
        TarnResourceGroupWriteRange ranges[kMaxWriteRanges];
        uint32_t g = 0, r = 0, usageFlags = 0;
        bool ungrouped = false;
        if (s.resourceGroupUsage->getUsedResourceGroupsAndWriteRanges(groups, ranges, g, r, usageFlags, ungrouped)) {
            const uint64_t h = 2ull * g + 24ull * r;
            const uint64_t n = (h + 23) & ~uint64_t{7};
            if (n > static_cast<uint64_t>(s.streamLimit - s.streamPosition)) {
                s.storage->kernelCommandCurrent = s.streamPosition;
                GantryKilnCommandBufferStorageGrowKernelCommandBuffer(s.storage, n);
                s.streamPosition = s.storage->kernelCommandCurrent;
                s.streamLimit = s.storage->kernelCommandEnd;
                record = s.streamPosition - s.currentRecordSize;
            }
            uint32_t bodySize;
            std::memcpy(&bodySize, record + Header::bodySize.byteOffset, 4);
            uint8_t* section = record + Header::kHeaderSize + bodySize;
            // The section must lie behind the body inside the grown record.
            if (Header::kHeaderSize + uint64_t{bodySize} <= s.currentRecordSize) {
                std::memset(s.streamPosition, 0, n);
                s.streamPosition += n;
                s.currentRecordSize += n;
                detail::setRecordField(record, s.currentRecordSize, Header::size, s.currentRecordSize);
                detail::setRecordField(record, s.currentRecordSize, Header::resourceGroupBytes, h);
                using S = DockyardResourceGroupSectionLayout;
                std::span<uint8_t> head(section, S::kSize);
                std::memset(section, 0, S::kSize);
                sysRecordSet(head, S::groupCount, g);
                sysRecordSet(head, S::rangeCount, r);
                sysRecordSet(head, S::ungroupedWrite, ungrouped ? 1 : 0);
                uint8_t* at = section + S::kSize;
                for (int w = 3; w >= 0; --w) {
                    uint64_t bits = groups.words[w];
                    while (bits) {
                        const int b = 63 - __builtin_clzll(bits);
                        bits &= ~(uint64_t{1} << b);
                        const uint16_t id = static_cast<uint16_t>(w * 64 + b);
                        std::memcpy(at, &id, 2);
                        at += 2;
                    }
                }
                std::memcpy(at, ranges, 24ull * r);
            }
        }
    }

    // The label.
    char* label = reinterpret_cast<char*>(record + Header::kLabelOffset);
    if (s.encoder && s.encoder->hasLabel()) {
        const std::string& text = s.encoder->label();
        const size_t n = std::min<size_t>(text.size(), Header::kLabelCapacity - 1);
        std::memcpy(label, text.data(), n);
        label[n] = 0;
    } else {
        label[0] = 0;
    }

    publish();
    s.storage->kernelCommandCurrent = s.streamPosition;
    GantryKilnCommandBufferStorageEndSegment(s.storage);
    s.inCommand = false;
}

}  // namespace Tarn
