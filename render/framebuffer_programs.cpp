// The framebuffer's background-object (tile load) and end-of-tile (tile store) programs: their keys from
// the attachments and actions, and the exact or uber variants the device finds or compiles for them.
//
// Variants belong to the device's driver-program caches; lookups that may compile run under the device's
// lock of their kind (background object, end of tile, software end of tile). Uber uses are counted with
// one atomic add each, under the background-object lock for that kind (the device counts end-of-tile
// uses itself).
#include "render/framebuffer.h"

#include <algorithm>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/driver_program_support.h"
#include "programs/driver_programs.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using BgoVariant = HAL300::BackgroundObjectProgramVariant;
using EotVariant = HAL300::EndOfTileProgramVariant;
using SWEotVariant = HAL300::SWEndOfTileProgramVariant;
using LoadWord = Framebuffer::BackgroundObjectLoadWord;
using SlotWord = Framebuffer::EndOfTileSlotWord;
using StoreWord = Framebuffer::EndOfTileStoreWord;
using SampleWord = Framebuffer::EndOfTileSampleWord;
using DBInternal = _TKCDrawBufferStateInternal;

// The pixel-back-end source format whose multisample resolve the end-of-tile stage cannot do.
constexpr uint32_t kSoftwareResolveFormat = 17;

Device* coreOf(TarnSorrelFamilyDevice* device) { return device ? device->_impl : nullptr; }
uint64_t traceValue(const Framebuffer* fb) { return reinterpret_cast<uint64_t>(fb); }

// The three running maxima a pass keeps over its driver programs. The variants record temporary and
// interface registers and their stack bytes; the third maximum is the project's choice of the stack bytes.
void raiseRegisterCounts(uint32_t counts[3], const ProgramVariant* v)
{
    if (!v) return;
    const uint32_t c[3] = {v->registerCounts[0], v->registerCounts[1], v->spillBytes};
    for (unsigned i = 0; i < 3; ++i) counts[i] = std::max(counts[i], c[i]);
}

BackgroundObjectKeyState keyState(const BackgroundObjectProgramKey& k) { return {k.ds, k.state}; }

uint64_t endOfTileX(StoreWord store, SampleWord sample) { return uint64_t{store.key} | uint64_t{sample.key} << 32; }

// Slot word s of an end-of-tile key: slot 0 is the state's first word, slots 1-15 follow it.
uint32_t& slotWordOf(EndOfTileProgramKey& key, unsigned s) { return s == 0 ? key.state.w0 : key.state.words[s - 1]; }

void selectBackgroundObject(Framebuffer& fb, Device& core, const Device::BinaryArchives& archives, bool singlePass)
{
    DriverProgramState& dp = core.driverPrograms();
    LoadWord load;
    load.set(LoadWord::dimensions, fb.loadDimensionCodes & 0xffff);
    load.set(LoadWord::layered, fb.loadLayeredMask & 0xff);
    load.set(LoadWord::clearMask, fb.loadClearMask & 0xff);
    load.set(LoadWord::loadMask, fb.loadLoadMask & 0xff);
    load.set(LoadWord::samplePattern, Framebuffer::samplePatternCode(core._samplePatternSetting));

    BackgroundObjectProgramKey key;
    key.ds = fb.drawBufferState;
    key.state = load.key;
    traceDriverProgram(kTraceBackgroundObjectSelectBegin, dp.traceId, traceValue(&fb), 0);

    // Draw buffers enabled but not loaded need a reload program after a partial render, which loads them all.
    const DBInternal internal = key.ds.state;
    const uint32_t enabled = static_cast<uint32_t>(internal.get(DBInternal::enabledBits));
    const bool reloadNeeded = (enabled & ~(fb.loadLoadMask & 0xff)) != 0;
    BackgroundObjectProgramKey reloadKey = key;
    if (reloadNeeded) {
        LoadWord reloadLoad = load;
        reloadLoad.set(LoadWord::clearMask, 0);
        reloadLoad.set(LoadWord::loadMask, enabled);
        reloadKey.state = reloadLoad.key;
    }

    const BackgroundObjectProgramKey uber = Framebuffer::backgroundObjectUberKey(internal);
    const bool eligible = !areDriverUberShadersDisabled() && !(key == uber) && load.get(LoadWord::samplePattern) == 0 &&
                          internal.get(DBInternal::LIBSpillingKnown) && !internal.get(DBInternal::LIBSpilling);

    BgoVariant* main = nullptr;
    BgoVariant* reload = nullptr;
    bool done = false;
    if (eligible) {
        // Only variants already built; a first request of the exact keys starts their compiles.
        main = core.tryFindOrCreateDriverProgramVariant<BgoVariant>(dp.backgroundObject, key, archives);
        if (reloadNeeded) {
            reload = main ? static_cast<BgoVariant*>(main->companionVariant.load()) : nullptr;
            if (!reload) {
                reload = core.tryFindOrCreateDriverProgramVariant<BgoVariant>(dp.backgroundObject, reloadKey, archives);
                if (main && reload) main->companionVariant.store(reload);
            }
        } else {
            reload = main;
        }
        if (main && reload) {
            traceDriverProgram(kTraceBackgroundObjectSelectEnd, dp.traceId, traceValue(&fb), 0);
            done = true;
        }
    }
    if (!done) {
        // Until the exact variants are built the precompiled uber variant stands in.
        const Device::BinaryArchives none;
        const BackgroundObjectProgramKey& lookup = eligible ? uber : key;
        const Device::BinaryArchives& lookupArchives = eligible ? none : archives;
        SysUnfairLockGuard held(dp.backgroundObjectLock);
        if (lookup == uber) {
            Tarn::BackgroundObjectProgramVariant::liveUberVariantUses.fetch_add(1);
            fb.bgoUsesUberVariant = true;
        }
        if (!main) main = core.findOrCreateDriverProgramVariant<BgoVariant>(dp.backgroundObject, lookup, lookupArchives);
        if (reloadNeeded) {
            reload = static_cast<BgoVariant*>(main->companionVariant.load());
            if (!reload) {
                reload = core.findOrCreateDriverProgramVariant<BgoVariant>(dp.backgroundObject,
                                                                           eligible ? uber : reloadKey, lookupArchives);
                if (main->isUberVariant == reload->isUberVariant) main->companionVariant.store(reload);
            }
        } else {
            reload = main;
        }
        traceDriverProgram(kTraceBackgroundObjectSelectEnd, dp.traceId, traceValue(&fb), 0);
    }

    fb.bgoVariant = main;
    fb.bgoReloadVariant = reload;
    fb.bgoKey = key;
    fb.bgoReloadKey = reloadKey;
    raiseRegisterCounts(fb.maxRegisterCounts, main);
    raiseRegisterCounts(fb.maxRegisterCounts, reload);
    fb.bgoDriverTable.partialRenderConfig = keyState(reloadKey == key || singlePass ? key : reloadKey);
    if (core._telemetry && (main->isUberVariant || reload->isUberVariant))
        core._telemetry->backgroundObjectUberPasses.fetch_add(1);
}

// The slot word of colour attachment `i` (or of its resolve) stored from `texture`; a resolve slot
// without a texture stores in layout 2.
uint32_t endOfTileSlotWord(const Framebuffer& fb, const TKCDrawBuffer& d, const HAL300::Texture* texture, bool resolve)
{
    SlotWord w;
    const uint32_t offset = static_cast<uint32_t>(d.get(TKCDrawBuffer::outputPartitionOffset));
    // Storage inside the image block has block 0; an image block of no bytes holds nothing.
    w.set(SlotWord::partitionBlock, fb.imageblockSampleLength ? offset / fb.imageblockSampleLength : 0);
    w.set(SlotWord::pbeSourceFormat, d.get(TKCDrawBuffer::pbeSourceFormat));
    // A pass renders layers when its render-target array length is above 1 (the configuration keeps it >= 1).
    const bool layeredPass = fb.renderTargetArrayLength > 1;
    w.set(SlotWord::storeLayout,
          texture ? Framebuffer::storeLayoutCode(texture->hwLayout.dimension, texture->hwLayout.arrayKind, layeredPass)
                  : 2);
    if (resolve && fb.colorSampleCount >= 2 && d.get(TKCDrawBuffer::gammaCorrection)) w.set(SlotWord::resolveGamma, 1);
    if (texture && Framebuffer::isInterchangeCompressed(*texture)) w.set(SlotWord::interchangeCompressed, 1);
    w.set(SlotWord::numWrittenComponents, d.get(TKCDrawBuffer::numWrittenComponents));
    return w.key;
}

// The pass-end and store-all keys; returns the slots the software end-of-tile program stores, and in
// `actionNotStored` the slots the attachments' store actions leave unstored.
uint16_t buildEndOfTileKeys(Framebuffer& fb, uint16_t* actionNotStored)
{
    fb.eotKey = EndOfTileProgramKey{};
    *actionNotStored = 0;
    uint16_t software = 0;
    if (fb.colorPresentMask == 0) {
        fb.eotStoreAllKey = fb.eotKey;
        return 0;
    }
    const uint32_t notStoredMask = (~fb.storeStoreMask & fb.resolveMask) | fb.storeDontCareMask;
    const uint32_t notResolvedMask = (~fb.resolveMask & fb.storeStoreMask) | fb.storeDontCareMask;
    uint16_t used = 0, notStored = 0, deferred = 0, byAction = 0;
    bool spills = false;
    for (unsigned i = 0; i < 8; ++i) {
        const uint32_t bit = 1u << i;
        // A present attachment without a texture leaves its slots empty.
        if (!(fb.colorPresentMask & bit) || !fb.textures[i]) continue;
        const TKCDrawBuffer& d = fb.drawBufferState.encoded[i];
        const uint16_t store = uint16_t(bit), resolve = uint16_t(bit << 8);
        slotWordOf(fb.eotKey, i) = endOfTileSlotWord(fb, d, fb.textures[i], false);
        used |= store;
        if (notStoredMask & bit) notStored |= store, byAction |= store;
        if (fb.storeDeferredMask & bit) deferred |= store;

        const HAL300::Texture* resolveTexture = fb.textures[Framebuffer::kResolveBase + i];
        const bool resolveSlot = resolveTexture || (fb.colorSampleCount >= 2 && fb.tarnSamplePositions);
        if (resolveSlot) {
            slotWordOf(fb.eotKey, 8 + i) = endOfTileSlotWord(fb, d, resolveTexture, true);
            used |= resolve;
            if (notResolvedMask & bit) notStored |= resolve, byAction |= resolve;
            if (fb.storeDeferredMask & bit) deferred |= resolve;
        }
        // A resolved multisample attachment of this format is stored and resolved in software. Deferred
        // attachments count as resolved: their action may still resolve them.
        const bool resolved = resolveSlot && !(notResolvedMask & bit);
        if (d.get(TKCDrawBuffer::pbeSourceFormat) == kSoftwareResolveFormat && fb.colorSampleCount >= 2 && resolved) {
            software |= store | resolve;
            if (fb.storeDeferredMask & bit) fb.deferredSlotMask |= store | resolve;
            else notStored |= store | resolve;
            SlotWord w{slotWordOf(fb.eotKey, 8 + i)};
            w.set(SlotWord::softwareEndOfTile, 1);
            slotWordOf(fb.eotKey, 8 + i) = w.key;
        }
        // Storage outside the image block that is written: the end-of-tile stage cannot reach it.
        const bool outside = d.get(TKCDrawBuffer::outputPartitionOffset) >= fb.imageblockSampleLength;
        if (!spills && outside && (!(notStored & store) || !(notStored & resolve))) spills = true;
    }
    if (spills) {
        const uint16_t written = used & ~notStored;
        fb.deferredSlotMask |= deferred;
        software |= written;
        notStored = 0xffff;
        deferred = 0;
    }

    StoreWord storeWord;
    storeWord.set(StoreWord::storedSlots, used & ~notStored);
    storeWord.set(StoreWord::deferredSlots, used & deferred);
    SampleWord sample;
    sample.set(SampleWord::colorSampleCount, fb.colorSampleCount & 15);
    sample.set(SampleWord::imageblockSampleLength, fb.imageblockSampleLength & 0xff);
    sample.set(SampleWord::marker, 1);
    fb.eotKey.state.x = endOfTileX(storeWord, sample);
    const uint16_t clearedWritten = uint16_t(fb.loadClearMask & (fb.storeStoreMask | fb.resolveMask) & 0xff);
    fb.eotKey.u = {used, notStored, deferred, uint16_t(clearedWritten | clearedWritten << 8)};

    // Partial renders store every used colour slot and resolve nothing.
    fb.eotStoreAllKey = endOfTileCompanionKey(fb.eotKey);
    *actionNotStored = byAction;
    return software;
}

void selectEndOfTile(Framebuffer& fb, Device& core, const Device::BinaryArchives& archives, bool singlePass)
{
    uint16_t byAction = 0;
    const uint16_t software = buildEndOfTileKeys(fb, &byAction);
    fb.eotCountedUberUse = core.populateEndOfTileProgramVariants(fb.eotKey, archives, fb.eotVariant, fb.eotStoreAllVariant,
                                          fb.eotPopulatedVariant, traceValue(&fb));
    fb.eotUsesUberVariant = fb.eotVariant && fb.eotVariant->isUberVariant;

    if (software) {
        EndOfTileProgramKey key = fb.eotKey;
        const uint16_t notStored = byAction & software;
        key.u[Framebuffer::kEOTUsed] = software;
        key.u[Framebuffer::kEOTNotStored] = notStored;
        key.u[Framebuffer::kEOTDeferred] = fb.deferredSlotMask;
        StoreWord store;
        store.set(StoreWord::storedSlots, software & ~notStored);
        store.set(StoreWord::deferredSlots, fb.deferredSlotMask & software);
        SampleWord sample{static_cast<uint32_t>(key.state.x >> 32)};
        sample.set(SampleWord::software, 1);
        key.state.x = endOfTileX(store, sample);
        fb.swEndOfTileKey = key;

        DriverProgramState& dp = core.driverPrograms();
        SysUnfairLockGuard held(dp.swEndOfTileLock);
        traceDriverProgram(kTracePopulateEndOfTileBegin, dp.traceId, traceValue(&fb), 0);
        // Blocking: waits for a compile of the key in progress; a variant that cannot be made stops the process.
        fb.swEndOfTileVariant = core.findOrCreateDriverProgramVariant<SWEotVariant>(dp.swEndOfTile, key, archives);
        traceDriverProgram(kTracePopulateEndOfTileEnd, dp.traceId, traceValue(&fb), 0);
    }

    fb.eotDriverTable.partialRenderConfig =
        fb.eotStoreAllKey == fb.eotKey || singlePass ? fb.eotKey.state : fb.eotStoreAllKey.state;
    raiseRegisterCounts(fb.maxRegisterCounts, fb.eotVariant);
    raiseRegisterCounts(fb.maxRegisterCounts, fb.eotStoreAllVariant);
    raiseRegisterCounts(fb.maxRegisterCounts, fb.eotPopulatedVariant);
    raiseRegisterCounts(fb.maxRegisterCounts, fb.swEndOfTileVariant);
    const bool uber = (fb.eotVariant && fb.eotVariant->isUberVariant) ||
                      (fb.eotStoreAllVariant && fb.eotStoreAllVariant->isUberVariant);
    if (core._telemetry && uber) core._telemetry->endOfTileUberPasses.fetch_add(1);
}

}  // namespace

uint32_t Framebuffer::samplePatternCode(uint32_t setting)
{
    static constexpr uint32_t kCodes[8] = {0, 0, 0, 0, 4, 5, 6, 6};
    return setting < 8 ? kCodes[setting] : 0;
}

uint32_t Framebuffer::storeLayoutCode(uint32_t kind, uint32_t flags, bool layeredPass)
{
    if (kind == 4) return layeredPass ? 3 : 2;  // cube layouts
    if (!(flags & 1)) {
        switch (kind) {
            case 1: return 2;
            case 2: return (flags & 2) ? 4 : 2;
            case 3: return 5;
            default: return 0xff;
        }
    }
    if (flags & 2) return 8;
    return layeredPass ? 3 : 2;
}

BackgroundObjectProgramKey Framebuffer::backgroundObjectUberKey(_TKCDrawBufferStateInternal state)
{
    BackgroundObjectProgramKey key;
    key.ds.state.set(DBInternal::colorSampleCountPOT, state.get(DBInternal::colorSampleCountPOT));
    key.ds.state.set(DBInternal::useSlabs, state.get(DBInternal::useSlabs));
    key.ds.state.set(DBInternal::LIBSpillingKnown, 1);
    LoadWord load;
    load.set(LoadWord::uber, 1);
    key.state = load.key;
    return key;
}

HAL300::BackgroundObjectProgramVariant* Framebuffer::getBGOProgramVariant(BGOProgramVariantType type) const
{
    switch (type) {
        case kBGOPassStart: return bgoVariant;
        case kBGOReload: return bgoReloadVariant ? bgoReloadVariant : bgoVariant;
        case kBGODeviceDefault: {
            Device* core = coreOf(device);
            if (!core) return nullptr;
            DriverProgramState& dp = core->driverPrograms();
            const BackgroundObjectProgramKey zero;
            SysUnfairLockGuard held(dp.backgroundObjectLock);
            traceDriverProgram(kTraceBackgroundObjectSelectBegin, dp.traceId, traceValue(this), 0);
            BgoVariant* v = core->findOrCreateDriverProgramVariant<BgoVariant>(dp.backgroundObject, zero, {});
            traceDriverProgram(kTraceBackgroundObjectSelectEnd, dp.traceId, traceValue(this), 0);
            return v;
        }
    }
    return nullptr;
}

HAL300::EndOfTileProgramVariant* Framebuffer::getEOTProgramVariant(EOTProgramVariantType type) const
{
    switch (type) {
        case kEOTPassEnd: return eotVariant;
        case kEOTStoreAll: return eotStoreAllVariant;
        case kEOTPopulated: return eotPopulatedVariant;
        case kEOTDeviceDefault: {
            Device* core = coreOf(device);
            if (!core) return nullptr;
            DriverProgramState& dp = core->driverPrograms();
            const EndOfTileProgramKey zero;
            SysUnfairLockGuard held(dp.endOfTileLock);
            traceDriverProgram(kTracePopulateEndOfTileBegin, dp.traceId, traceValue(this), 0);
            EotVariant* v = core->findOrCreateDriverProgramVariant<EotVariant>(dp.endOfTile, zero, {});
            traceDriverProgram(kTracePopulateEndOfTileEnd, dp.traceId, traceValue(this), 0);
            return v;
        }
    }
    return nullptr;
}

void Framebuffer::selectDriverPrograms(const HAL300::FramebufferDriverConfig&, bool singlePass)
{
    Device* core = coreOf(device);
    if (!core) return;  // without a device there is no program cache: the programs stay null
    // The configuration carries no archive list of its own (its archive pointer is always null), so the
    // exact programs are looked up in the driver's caches only.
    const Device::BinaryArchives archives;
    selectBackgroundObject(*this, *core, archives, singlePass);
    selectEndOfTile(*this, *core, archives, singlePass);
}

}  // namespace Tarn
