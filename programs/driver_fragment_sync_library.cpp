// The driver fragment-sync library: a table of fixed-size entries that fragment programs of the
// render-target-view modes that order pixel work call into, one entry per pixel slot to wait for or
// release.
#include <cstring>

#include "isa/quill_branch.h"
#include "isa/quill_nop_rld_pixel.h"
#include "programs/driver_programs.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"

namespace Tarn {
namespace {

constexpr size_t kSlotsPerKind = 1024;

bool needsFragmentSyncLibrary(uint32_t renderTargetViewMode)
{
    return renderTargetViewMode == 2 || renderTargetViewMode == 7;
}

}  // namespace

std::vector<uint8_t> buildFragmentSyncLibraryText()
{
    std::vector<uint8_t> text(kFragmentSyncTextBytes, 0);
    for (size_t i = 0; i + 1 < kFragmentSyncEntries; ++i) {
        unsigned char* entry = text.data() + i * kFragmentSyncEntryBytes;
        const uint32_t slot = static_cast<uint32_t>(i % kSlotsPerKind);
        if (i < 2 * kSlotsPerKind) {
            auto wait = TarnQuillInstruction_PIXWAIT_0::templateRecord();
            wait.index = static_cast<uint16_t>(slot);
            wait.option1 = i < kSlotsPerKind ? 1 : 0;
            wait.option2 = true;
            wait.emit(entry);
        } else {
            auto release = TarnQuillInstruction_PIXREL_0::templateRecord();
            release.index = slot;
            release.emit(entry);
        }
        std::memcpy(entry + TarnQuillInstruction_PIXREL_0::kBytes, &kFragmentSyncEntryWord, sizeof kFragmentSyncEntryWord);
    }
    auto ret = TarnQuillInstruction_CNDRET_0::templateRecord();
    ret.classFlag = true;
    ret.emit(text.data() + (kFragmentSyncEntries - 1) * kFragmentSyncEntryBytes);
    return text;
}

bool setupDriverFragmentSyncLibrary(Device& device)
{
    if (!needsFragmentSyncLibrary(device._renderTargetViewMode)) return false;
    DriverProgramState& dp = device.driverPrograms();
    SysUnfairLockGuard g(dp.statelessLibraryLock);
    if (dp.fragmentSyncLibrary) return true;
    auto library = std::make_unique<HAL300::DynamicLibrary>();
    library->uniqueId = device._nextUniqueId.fetch_add(1, std::memory_order_relaxed);
    library->moduleId = kFragmentSyncLibraryMarker;
    library->name = "driver-fragment-sync";
    library->typeName = "driver";
    library->textBytes = buildFragmentSyncLibraryText();
    library->assignRegionHeaps(device._heaps.get());
    // The text has no relocations of its own: placing it cannot fail to relocate.
    library->allocateCodeHeap();
    dp.fragmentSyncLibrary = std::move(library);
    return true;
}

}  // namespace Tarn
