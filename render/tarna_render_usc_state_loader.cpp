/*
 * Places the driver's own programs and their arguments in data-buffer pools and writes the
 * resulting addresses into render and resolve command records. For a render command,
 * setupRenderCommand runs first, copies the programs and remembers where they went;
 * emitDriverProgramArguments then builds the background words and fills in the end-of-tile
 * arguments, and it refuses to run if the first step failed. A resolve command does both steps in
 * one call. Space is reserved per pool before it is taken, and a reservation that does not fit
 * moves the pool to a new buffer, linked from the old one on request. The stall workaround follows
 * the same pattern, with a reserving call and an emitting call.
 */
#include "render/tarna_render_usc_state_loader.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "device/tarn_device.h"
#include "indirect/tarna_argument_table.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/log.h"
#include "programs/background_object_program_variant.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_variants.h"
#include "programs/driver_programs.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/framebuffer.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;

// Inlined, so that the two fields named at each call are known there (a mask and a store each).
template <class Record>
[[gnu::always_inline]] inline void putPair(Record* record, const SysRecordField& first, const SysRecordField& second,
                                           const CommandWordPair& pair)
{
    record->set(first, pair.first);
    record->set(second, pair.second);
}

// The end-of-tile read workaround of this generation, asked once.
bool endOfTileReadWorkaround()
{
    static const bool on = Device::enableGIN1403EOT2ReadSWWA();
    return on;
}

// Three corners of x, y and z: (-1, 1), (3, 1) and (-1, -3), all at z 0. The long edge passes
// through (1, -1), so one triangle covers the whole square from -1 to 1. The size is 9 floats, 36
// bytes.
constexpr float kStallTriangle[9] = {-1.0f, 1.0f, 0.0f, 3.0f, 1.0f, 0.0f, -1.0f, -3.0f, 0.0f};
constexpr uint64_t kStallTriangleBytes = sizeof kStallTriangle;

}  // namespace

// ---- records ---------------------------------------------------------------------------------------

void writeFragmentStateRecord(uint8_t* out, const uint32_t templateWords[7], uint64_t programAddress,
                              uint64_t varyingAddress)
{
    using L = TarnFragmentStateRecordLayout;
    // The template is copied first and the address fields are merged over it, so its other bits
    // survive. `out` needs room for the layout's full size.
    std::span<uint8_t> bytes(out, L::kSize);
    std::memcpy(out, templateWords, L::kSize);
    // Bits 32 to 47 go to the high field and bits 2 to 31 to the low one, so the address must be a
    // multiple of 4. For 0x123456780 the high field gets 0x1 and the low field 0x08d159e0.
    sysRecordSet(bytes, L::varyingAddressHigh, (varyingAddress >> 32) & 0xffff);
    sysRecordSet(bytes, L::varyingAddressLow, (varyingAddress >> 2) & 0x3fffffff);
    // The lowest six bits of the program address are not stored, so a program has to start on a
    // 64-byte boundary.
    sysRecordSet(bytes, L::programAddressHigh, addressBits38To47(programAddress));
    sysRecordSet(bytes, L::programAddressLow, addressBits6To37(programAddress));
}

void writePrimitiveStateRecord(uint8_t* out, uint64_t word)
{
    using L = TarnPrimitiveStateRecordLayout;
    std::span<uint8_t> bytes(out, L::kSize);
    // Bits outside the fields set below must read as zero, and the block may hold older data. Of
    // the low half of `word` only the bits in the layout's mask are kept, while the high half is
    // stored whole.
    std::memset(out, 0, L::kSize);
    sysRecordSet(bytes, L::header, L::kHeader);
    sysRecordSet(bytes, L::stateLow, (word & 0xffffffffu) & L::kLowMask);
    sysRecordSet(bytes, L::stateHigh, word >> 32);
}

void writeStateRecordReference(uint8_t* out, uint64_t recordAddress, uint32_t bytes)
{
    using L = DockyardVDMStateUpdateLayout;
    std::span<uint8_t> b(out, L::kSize);
    std::memset(out, 0, L::kSize);
    sysRecordSet(b, L::addressHigh, (recordAddress >> 32) & 0xff);
    // The size is counted in 32-bit words, so a 28-byte record is stored as 7 and `bytes` should
    // be a multiple of 4. The address fields keep bits 2 to 39 only, fewer than the 48-bit varying
    // address above.
    sysRecordSet(b, L::sizeInWords, bytes / 4);
    sysRecordSet(b, L::kind, kDockyardVDMStateUpdate);
    sysRecordSet(b, L::addressLow, (recordAddress >> 2) & 0x3fffffff);
}

void writeStreamLink(uint8_t* out, uint64_t target)
{
    using L = DockyardVDMStreamLinkLayout;
    std::span<uint8_t> b(out, L::kSize);
    std::memset(out, 0, L::kSize);
    sysRecordSet(b, L::addressHigh, (target >> 32) & 0xff);
    sysRecordSet(b, L::kind, L::kKind);
    // The low half is stored unshifted here, unlike in the state-record reference, where it is
    // divided by 4.
    sysRecordSet(b, L::addressLow, target & 0xffffffffu);
}

// ---- section callbacks -----------------------------------------------------------------------------

GatherSection FixedLayoutSections::operator()(uint32_t kind) const
{
    // The driver table is available even without a user table. An empty section is the answer for
    // a missing table or an unknown kind.
    if (kind == 0) return driver;
    if (!user) return {};
    auto at = [](const auto& member, size_t bytes) {
        return GatherSection{reinterpret_cast<const uint8_t*>(&member), bytes};
    };
    using T = HAL300::FixedLayoutUserArgumentTable;
    // Each section points straight into the user's table, so the table must stay alive and
    // unchanged until the gather has read it. Kind 4 starts at `attributeStride` and spans the
    // size of two members, which relies on `bufferLength` following it directly.
    switch (kind) {
    case 1: return at(user->bufferGPUAddress, sizeof user->bufferGPUAddress);
    case 2: return at(user->textures, sizeof user->textures);
    case 3: return at(user->samplers, sizeof user->samplers);
    // The strides and then the lengths: one section of 32-bit words.
    case 4: return at(user->attributeStride, sizeof user->attributeStride + sizeof user->bufferLength);
    case 5: return at(user->bufferCPUAddress, sizeof user->bufferCPUAddress);
    case 6: return at(user->bufferBounds, sizeof(T::BufferBounds) * T::kBufferSlots);
    default: return {};
    }
}

GatherSection ConfigurableLayoutSections::operator()(uint32_t kind) const
{
    // The sections lie in one block whose offsets are decided at run time. Kinds 5 and 6 of the
    // fixed layout have no counterpart here and come back empty.
    if (kind == 0) return driver;
    if (!user || !user->block) return {};
    uint32_t offset = 0;
    switch (kind) {
    case 1: offset = user->bufferOffset; break;
    case 2: offset = user->textureOffset; break;
    case 3: offset = user->samplerOffset; break;
    case 4:
        if (!user->hasAttributeStrides) return {};
        offset = user->strideOffset;
        break;
    default: return {};
    }
    const uint32_t size = user->blockSize();
    // A section runs from its offset to the end of the block, not to the start of the next
    // section: offset 64 in a 256-byte block gives 192 bytes. The check also keeps the unsigned
    // subtraction below from wrapping.
    if (offset >= size) return {};
    return {user->block + offset, size - offset};
}

// ---- reservations ----------------------------------------------------------------------------------

bool reserveDataBufferSpaceSlow(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, bool continuing,
                                bool link)
{
    auto& s = allocator.state(pool);
    // A null limit means that the pool has no buffer yet, so its first one is set up here. If that
    // fails, the next check reports failure and leaves the reservation as it was.
    if (!s.limit) allocator.initializeOnDemandDataBufferSlow(pool);
    if (!s.limit || !s.position || s.position > s.limit) return false;
    // A continuing reservation is added behind what is already reserved but not yet used. With
    // position 1000, reserved end 1100 and 50 new bytes, 100 are carried and the end becomes 1150;
    // without `continuing` it would be 1050.
    const uint64_t carried = continuing && s.reservedEnd > s.position ? uint64_t(s.reservedEnd - s.position) : 0;
    uint8_t* const base = s.position + carried;
    // The room left is compared with `bytes`, instead of adding `bytes` to a pointer, so a huge
    // request cannot wrap round and appear to fit.
    if (base <= s.limit && bytes <= uint64_t(s.limit - base)) {
        s.reservedEnd = base + bytes;
        return true;
    }
    // The write position and the end of the old buffer must be noted before growing, which
    // replaces both. The link belongs at the write position, because that is where a reader of the
    // old stream arrives after the last words written.
    uint8_t* const linkSlot = s.position;
    uint8_t* const oldEnd = allocator.storage() ? allocator.storage()->poolBuffers[allocator.remapDBClass(pool)].cpuEnd : nullptr;
    // A failed growth puts the old state back, so what was reserved before this call still stands
    // and the caller can go on with it.
    const auto before = s;
    if (!allocator.growNoInline(pool, false) || !s.limit || !s.position) {
        s = before;
        return false;
    }
    // After a successful growth the new buffer must hold the carried bytes and the new ones
    // together. The test subtracts step by step so that the sum cannot overflow.
    if (s.position > s.limit || carried > uint64_t(s.limit - s.position) || bytes > uint64_t(s.limit - s.position) - carried)
        SysCrashWithMessage("A data-buffer reservation does not fit into a fresh buffer");
    // The carried part is only counted again in the new buffer; no bytes are copied from the old
    // one.
    s.reservedEnd = s.position + carried + bytes;
    // The old buffer's tail reserve keeps room for the link.
    if (link && oldEnd && linkSlot + DockyardVDMStreamLinkLayout::kSize <= oldEnd)
        writeStreamLink(linkSlot, allocator.getGPUAddress(pool));
    return true;
}

uint8_t* takeReserved(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment,
                      uint64_t* gpuAddress, bool link)
{
    return takeReservedInline(allocator, pool, bytes, alignment, gpuAddress, link);
}

// ---- common loader ---------------------------------------------------------------------------------

CommonUSCStateLoader::CommonUSCStateLoader(Device* device, bool captureProgramAddresses)
{
    // The tracker exists only when program addresses are captured. A null tracker is the normal
    // state otherwise, and the end-of-tile emitter is handed that null as it is.
    if (captureProgramAddresses) programsTracker = std::make_unique<StateLoaderProgramsTracker>(device);
}

CommonUSCStateLoader::~CommonUSCStateLoader() = default;

// Uses the tracker without a check, so it may be called only when one exists. If either end of the
// CPU range is null the size is recorded as 0; otherwise the distance is cut to 32 bits.
void CommonUSCStateLoader::appendTracked(uint32_t kind, uint64_t gpuAddress, const void* cpuStart, const void* cpuEnd,
                                         uint32_t debugIdentifier)
{
    const uint64_t size = cpuStart && cpuEnd ? static_cast<uint32_t>(static_cast<const uint8_t*>(cpuEnd) -
                                                                      static_cast<const uint8_t*>(cpuStart))
                                             : 0;
    programsTracker->append({kind, gpuAddress, reinterpret_cast<uint64_t>(cpuStart), size, debugIdentifier});
}

// Works out a five-bit field from the sample count, tile width, tile height and imageblock sample
// length, in that order. For 4, 32, 32 and 16: 32/8 is 4, 32/4 is 8, and 16 rounds up to one
// 32-byte unit, so `t` is 32. Four samples halve it to 16, the common halving gives 8, and 8 is
// returned.
std::optional<uint32_t> tileStorageBits(uint32_t s, uint32_t w, uint32_t h, uint32_t b)
{
    // With one sample there is no value at all, which is different from 0: the caller then leaves
    // the field as it is.
    if (s == 1) return std::nullopt;
    const uint64_t t = uint64_t{w / 8} * (h / 4) * (((b & ~3u) + 31) / 32);
    uint64_t v = 0;
    switch (s) {
    case 8: v = t; break;
    case 4: v = t / 2; break;
    case 2: v = std::max<uint64_t>(t, 8) / 8; break;
    default: v = 0; break;
    }
    // Two samples on a 16 by 16 tile are exempt from the halving. With a sample length of 16, `t`
    // is 2 * 4 * 1 = 8 and `v` is 1, which the shift would turn into 0.
    if (!(s == 2 && w == 16 && h == 16)) v >>= 1;
    return static_cast<uint32_t>(v & 0x1f);
}

// ---- the render loader -----------------------------------------------------------------------------

template <class E, class C>
RenderUSCStateLoaderGen<E, C>::RenderUSCStateLoaderGen(Device* device, const HAL300::Framebuffer* fb,
                                                       bool captureProgramAddresses)
    : CommonUSCStateLoader(device, captureProgramAddresses), device(device)
{
    // The transform depends only on the framebuffer's tile and sample layout, so it is built once
    // here and reused for the background, end-of-tile and stall fragment programs. Without a
    // framebuffer it keeps its default.
    if (fb)
        fragmentTransform = LdShdrTransformFragment(fb->imageblockSampleLength, fb->sampleCount, fb->tileWidth,
                                                    fb->tileHeight, 0, fb->threadgroupMemoryLength);
}

template <class E, class C>
const DataBufferPoolConfig* RenderUSCStateLoaderGen<E, C>::dataBufferConfigs(const TarnGPUCoreConfig&, const uint32_t pool28[4])
{
    // One table serves all callers of this instantiation. The first call fills it, call_once makes
    // concurrent first callers wait until it is complete, and the returned pointer stays valid for
    // the rest of the process.
    static std::array<DataBufferPoolConfig, kDataBufferPools> databuffer_configs;
    static std::once_flag once;
    std::call_once(once, [&] {
        auto row = [&](std::initializer_list<uint32_t> pools, DataBufferPoolConfig c) {
            for (uint32_t p : pools) databuffer_configs[p] = c;
        };
        // Every other pool keeps a zero row: no minimum, no reserve, usage 0.
        row({0, 1, 2}, {8192, 1664, 16, 1});
        row({3, 5, 9, 17, 19}, {8192, 0, 0, 1});
        row({4, 6, 7, 8, 11}, {8192, 0, 0, 4});
        row({10}, {8192, 1664, 0, 1});
        row({12}, {8192, 0, 2, 1});
        row({13}, {8192, 0, 12, 1});
        row({15, 21}, {8192, 0, 4, 1});
        row({23, 24, 25}, {8192, 512, 28, 1});
        // The four values are not taken in order: for 1, 2, 3, 4 the row becomes {2, 4, 3, 1}. The
        // first value is not read, and the final 1 is fixed. The row comes from the call that
        // fills the table, and a null pointer there gives zeros.
        row({28}, {pool28 ? pool28[1] : 0, pool28 ? pool28[3] : 0, pool28 ? pool28[2] : 0, 1});
        row({29}, {8192, 0, 0, 21});
        row({30, 31}, {8192, 1664, 0, 1024});
        // The alternates of pools 10, 11 and 31 for the data-buffer classes 1, 3 and 7.
        for (uint32_t p : {35u, 38u, 41u}) databuffer_configs[p] = databuffer_configs[10];
        // These rows are copies, so rows 11 and 31 must be filled above before this point. Pool
        // 11, for example, has its alternates at 36, 39 and 42 for classes 1, 3 and 7.
        for (uint32_t p : {36u, 39u, 42u}) databuffer_configs[p] = databuffer_configs[11];
        for (uint32_t p : {37u, 40u, 43u}) databuffer_configs[p] = databuffer_configs[31];
    });
    return databuffer_configs.data();
}

template <class E, class C>
const DataBufferPoolConfig* RenderUSCStateLoaderGen<E, C>::dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t a0,
                                                                         uint32_t a1, uint32_t a2, uint32_t a3)
{
    // The array makes the pointer non-null, so zeros passed here are taken as real values for pool
    // 28.
    const uint32_t values[4] = {a0, a1, a2, a3};
    return dataBufferConfigs(config, values);
}

template <class E, class C>
uint32_t RenderUSCStateLoaderGen<E, C>::precomputedMask(const HAL300::BackgroundObjectProgramVariant& v, PassControlMaskType type)
{
    // A type without a mask yields 0, which adds no pass-control bits to the words.
    switch (type) {
    case PassControlMaskType::Type0: return v.passMasks[0];
    case PassControlMaskType::Type1: return v.passMasks[1];
    case PassControlMaskType::None: break;
    }
    return 0;
}

template <class E, class C>
CommandWordPair RenderUSCStateLoaderGen<E, C>::backgroundObjectWords(const HAL300::BackgroundObjectProgramVariant& v,
                                                                     uint64_t address, PassControlMaskType type,
                                                                     const BackgroundObjectProgramKey& key) const
{
    // Without a state there are no program words to combine with the address, so the pair stays
    // zero.
    if (!v.esl) return {};
    if (v.isUberVariant) {
        if (auto words = v.esl->calculateBackgroundObjectBits(address, type, key)) return {(*words)[0], (*words)[1]};
        // Project choice: a key the program refuses to read gets the words without pass-control bits.
        if (auto words = v.esl->calculateBackgroundObjectBits(address, PassControlMaskType::None, key))
            return {(*words)[0], (*words)[1]};
    }
    // Reached by an ordinary variant, whose masks were worked out beforehand, and by an uber
    // variant that gave no words for either mask type.
    return backgroundObjectPair(address, precomputedMask(v, type), v.esl->programWords);
}

template <class E, class C>
template <class Variant>
void RenderUSCStateLoaderGen<E, C>::foldDriverProgram(const Variant& v)
{
    // Project choice: the two spill sizes are the variant's spill bytes and its state's spill-buffer
    // bytes, the two scratch sizes its state's stage-memory and interface bytes, the register word its
    // temporary register count.
    const ProgramVariantESLState* s = v.esl.get();
    // The sizes are running maxima over the programs folded so far, so one allocation can serve
    // each of them. The register word is not: it is replaced each time, and the last program
    // folded decides it.
    driverSpillBytes = std::max({driverSpillBytes, v.spillBytes, s ? s->spillBufferBytes : 0u});
    driverScratchBytes = std::max({driverScratchBytes, s ? s->stageMemoryBytes : 0u, s ? s->iprBufferBytes : 0u});
    driverProgramRegisterWord = s ? s->temporaryRegisterCount : 0;
}

template <class E, class C>
std::optional<uint64_t> RenderUSCStateLoaderGen<E, C>::emitBackgroundObjectArguments(
    GantryResourceList* list, HAL300::DataBufferAllocator& allocator, const HAL300::BackgroundObjectProgramVariant* variant,
    BackgroundObjectArgumentTable& table, BackgroundObjectDriverArgumentTable& driverTable)
{
    if (!variant) return std::nullopt;
    return emitBackgroundObjectArguments(list, allocator, driverProgramView(*variant), table, driverTable);
}

template <class E, class C>
std::optional<uint64_t> RenderUSCStateLoaderGen<E, C>::emitBackgroundObjectArguments(
    GantryResourceList* list, HAL300::DataBufferAllocator& allocator, const DriverProgramView& view,
    BackgroundObjectArgumentTable& table, BackgroundObjectDriverArgumentTable& driverTable)
{
    if (!view.program) return std::nullopt;
    // Finds room for the program and its argument block. The block pointer may be null, in which
    // case the filling of arguments is skipped, yet the program itself is still copied.
    const std::optional<DriverProgramPlacement> placed = placeDriverProgram(list, allocator, view);
    if (!placed) return std::nullopt;
    const uint64_t bytes = view.programBytes();
    const LdShdrTransformFragment transform = fragmentTransform;
    uint8_t* const block = placed->block;
    const uint64_t blockGpu = placed->blockGpu;
    uint8_t* const program = placed->program;
    const uint64_t programGpu = placed->programGpu;
    if (block) {
        // Some programs read the address of their own argument block. It is known only after
        // placement, so it is patched into the table now, before the gather copies values out of
        // that table.
        if (view.selfAddress[0]) table.selfAddress[0] = blockGpu + view.selfOffset[0];
        if (view.selfAddress[1]) table.selfAddress[1] = blockGpu + view.selfOffset[1];
        const uint64_t n64 = view.count64(), n32 = view.count32();
        if (n32) driverTable.argument32Address = blockGpu + 8 * n64 + 8;
        // The 64-bit words come first and the 32-bit words follow directly. With 3 and 5 entries
        // that is 24 + 20 = 44 bytes, and nothing is gathered if the block is smaller than the
        // total.
        if (8 * n64 + 4 * n32 <= view.gatherSize) {
            const TwoTableSections sections{sectionOf(driverTable), sectionOf(table)};
            if (n64 && view.entries64) gatherWithSections<uint64_t>(*view.entries64, block, sections);
            if (n32 && view.entries32) gatherWithSections<uint32_t>(*view.entries32, block + 8 * n64, sections);
        }
    }
    // These spans view the same tables that were just patched, so the program copy sees the new
    // addresses as well. That is why it comes after the patching.
    const std::span<const uint64_t> user(reinterpret_cast<const uint64_t*>(&table), BackgroundObjectArgumentTable::kWords);
    const std::span<const uint64_t> driver(reinterpret_cast<const uint64_t*>(&driverTable),
                                           BackgroundObjectDriverArgumentTable::kWords);
    // A program the copy refuses (unfinished, an index outside the tables, a transform the header cannot
    // take) is not started.
    unsigned char* end = nullptr;
    if (!view.program->emitUscStateLoad(program, bytes, &end, blockGpu, user, driver, transform)) return std::nullopt;
    track(kKindBackgroundObjectSL, programGpu, program, end, view.debugIdentifier);
    return programGpu;
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::setupRenderCommand(TarnRenderCommandRec* record, GantryResourceList* list,
                                                       HAL300::DataBufferAllocator& allocator,
                                                       const HAL300::Framebuffer& fb, bool passBeginsHere)
{
    // Assumed failed until the last step, so that each early return leaves the flag set and
    // emitDriverProgramArguments does nothing for this record.
    passBeginFailed = true;
    // Places of an earlier pass must not survive: the later argument step writes through them and
    // takes a null `programCpu` to mean that nothing was placed.
    for (DriverProgramPlaces& p : endOfTile) p = {};
    if (!record) return false;
    // Emission writes addresses into the tables, so it works on copies and the framebuffer stays
    // unchanged. Both background programs use the same copies, one after the other.
    BackgroundObjectArgumentTable table = fb.bgoTable;
    BackgroundObjectDriverArgumentTable driverTable = fb.bgoDriverTable;

    // The resume program reloads tiles after a partial render; without one, the load-action program.
    const HAL300::BackgroundObjectProgramVariant* resume = fb.getBGOProgramVariant(Framebuffer::kBGOReload);
    // Project choice: the resume key is the reload key when the framebuffer has a reload program.
    const BackgroundObjectProgramKey& resumeKey = fb.bgoReloadVariant ? fb.bgoReloadKey : fb.bgoKey;
    if (resume) {
        const std::optional<uint64_t> a = emitBackgroundObjectArguments(list, allocator, resume, table, driverTable);
        if (!a) return false;
        resumeBackgroundProgram = *a;
    }
    // When the pass is only continued here, start and resume are the same program with the same
    // key, so the next test fails and nothing is emitted twice.
    const HAL300::BackgroundObjectProgramVariant* start = passBeginsHere ? fb.bgoVariant : resume;
    const BackgroundObjectProgramKey& startKey = passBeginsHere ? fb.bgoKey : resumeKey;
    // Equal keys mean that the resume program also serves the start. `passStartBackgroundProgram`
    // is then left alone, and the later step must use the resume words instead.
    if (start && !(startKey == resumeKey)) {
        if (start->isUberVariant) {
            // The program reads the pass's load actions from its arguments.
            static_assert(sizeof(startKey.ds) >= sizeof driverTable.dynamicKeyState + sizeof driverTable.dynamicKeyExtra);
            const auto* keyBytes = reinterpret_cast<const uint8_t*>(&startKey.ds);
            // The key bytes have to be in the driver table before the emission below, which
            // gathers its arguments from there.
            std::memcpy(driverTable.dynamicKeyState, keyBytes, sizeof driverTable.dynamicKeyState);
            std::memcpy(&driverTable.dynamicKeyExtra, keyBytes + sizeof driverTable.dynamicKeyState,
                        sizeof driverTable.dynamicKeyExtra);
            driverTable.dynamicKeyAddress = reinterpret_cast<uint64_t>(&startKey);
        }
        const std::optional<uint64_t> a = emitBackgroundObjectArguments(list, allocator, start, table, driverTable);
        if (!a) return false;
        passStartBackgroundProgram = *a;
    }

    // End of tile: slot 0 the partial-render store program, slot 1 the pass-end one when it differs.
    CommandWordPair kept{};
    if (const HAL300::EndOfTileProgramVariant* partial = fb.eotStoreAllVariant) {
        // This step places the program and returns its command words. The arguments follow in
        // emitDriverProgramArguments, which needs the places kept in slot 0.
        const std::optional<CommandWordPair> pair =
            EndOfTileEmitter::early(list, allocator, driverProgramView(*partial), fragmentTransform, endOfTile[0]);
        if (!pair) return false;
        putPair(record, R::partialEndOfTileWord0, R::partialEndOfTileWord1, *pair);
        // The second partial pair gets the same program for now. The workaround further down may
        // replace it, so this write has to come first.
        putPair(record, R::partialEndOfTile2Word0, R::partialEndOfTile2Word1, *pair);
        kept = *pair;
    }
    if (!(fb.eotStoreAllKey == fb.eotKey) && fb.eotVariant) {
        const std::optional<CommandWordPair> pair =
            EndOfTileEmitter::early(list, allocator, driverProgramView(*fb.eotVariant), fragmentTransform, endOfTile[1]);
        if (!pair) return false;
        kept = *pair;
    }
    // `kept` is the pass-end program if it differs from the partial one, else the partial one.
    // With neither program present the words are written as zeros.
    putPair(record, R::endOfTileWord0, R::endOfTileWord1, kept);

    // The end-of-tile read workaround's second program.
    if (endOfTileReadWorkaround() && fb.eotPopulatedVariant) {
        const std::optional<CommandWordPair> pair = EndOfTileEmitter::early(
            list, allocator, driverProgramView(*fb.eotPopulatedVariant), fragmentTransform, endOfTile[2]);
        if (!pair) return false;
        putPair(record, R::partialEndOfTile2Word0, R::partialEndOfTile2Word1, *pair);
        putPair(record, R::endOfTile2Word0, R::endOfTile2Word1, *pair);
    } else {
        putPair(record, R::endOfTile2Word0, R::endOfTile2Word1, kept);
    }
    // Only now are the remembered addresses and places complete enough for the argument step.
    passBeginFailed = false;
    return true;
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::emitDriverProgramArguments(TarnRenderCommandRec* record, GantryResourceList*,
                                                               HAL300::DataBufferAllocator&, const HAL300::Framebuffer& fb,
                                                               bool passBeginsHere, bool noPassControl, bool)
{
    // Relies on the addresses and places left by a successful setupRenderCommand for the same
    // pass.
    if (!record || passBeginFailed) return false;
    const PassControlMaskType type = noPassControl ? PassControlMaskType::None : passControlMaskType;

    const HAL300::BackgroundObjectProgramVariant* resume = fb.getBGOProgramVariant(Framebuffer::kBGOReload);
    const BackgroundObjectProgramKey& resumeKey = fb.bgoReloadVariant ? fb.bgoReloadKey : fb.bgoKey;
    CommandWordPair resumePair{};
    if (resume) {
        resumePair = backgroundObjectWords(*resume, resumeBackgroundProgram, type, resumeKey);
        putPair(record, R::partialBackgroundObjectWord0, R::partialBackgroundObjectWord1, resumePair);
    }
    const HAL300::BackgroundObjectProgramVariant* start = passBeginsHere ? fb.bgoVariant : resume;
    const BackgroundObjectProgramKey& startKey = passBeginsHere ? fb.bgoKey : resumeKey;
    CommandWordPair startPair = resumePair;
    // This condition has to match the one in setupRenderCommand, since the start address is
    // written only when that one holds. In the other case the resume pair is reused.
    if (start && !(startKey == resumeKey)) startPair = backgroundObjectWords(*start, passStartBackgroundProgram, type, startKey);
    // With no background program at all the record's words are left as they are, not cleared.
    if (start || resume) putPair(record, R::backgroundObjectWord0, R::backgroundObjectWord1, startPair);

    // One table copy serves the three calls below, so their order matters. The partial-render
    // program goes first, while the table still holds the framebuffer's own configuration; after
    // that an uber program may overwrite it for the pass end.
    EndOfTileDriverArgumentTable table = fb.eotDriverTable;
    StateLoaderProgramsTracker* tracker = programsTracker.get();
    if (fb.eotStoreAllVariant && endOfTile[0].programCpu)
        EndOfTileEmitter::late(driverProgramView(*fb.eotStoreAllVariant), table, endOfTile[0], tracker);
    // An uber program reads the pass-end configuration from its arguments.
    auto takeConfiguration = [&](const HAL300::EndOfTileProgramVariant& v) {
        if (v.isUberVariant) table.partialRenderConfig = fb.eotKey.state;
    };
    if (!(fb.eotStoreAllKey == fb.eotKey) && fb.eotVariant && endOfTile[1].programCpu) {
        takeConfiguration(*fb.eotVariant);
        EndOfTileEmitter::late(driverProgramView(*fb.eotVariant), table, endOfTile[1], tracker);
    }
    if (passBeginsHere && fb.isFastClearToBlackEOT2Allowed() && fb.eotPopulatedVariant && endOfTile[2].programCpu) {
        takeConfiguration(*fb.eotPopulatedVariant);
        EndOfTileEmitter::late(driverProgramView(*fb.eotPopulatedVariant), table, endOfTile[2], tracker);
    } else {
        // Without the populated variant in use, the second end-of-tile pair repeats the first,
        // replacing whatever setupRenderCommand stored there.
        record->set(R::endOfTile2Word0, record->get(R::endOfTileWord0));
        record->set(R::endOfTile2Word1, record->get(R::endOfTileWord1));
    }

    // With one sample no value comes back and the field keeps its earlier content. The word is
    // stored in the record in either case.
    if (const std::optional<uint32_t> bits = tileStorageBits(fb.sampleCount, fb.tileWidth, fb.tileHeight, fb.imageblockSampleLength))
        sysWordSet(tileStorageWord, TarnTileStorageWordLayout::samplesStorage, *bits);
    record->set(R::tileStorageWord, tileStorageWord);
    return true;
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::setupResolveCommand(Tarn3DCommandCommonRec* record, GantryResourceList* list,
                                                        HAL300::DataBufferAllocator& allocator,
                                                        const HAL300::Framebuffer& fb)
{
    // A missing resolve or store program is not a failure: its words are left untouched and the
    // other part still runs.
    if (!record) return false;
    if (const HAL300::BackgroundObjectProgramVariant* resolve = fb.getBGOProgramVariant(Framebuffer::kBGODeviceDefault)) {
        BackgroundObjectArgumentTable table = fb.bgoTable;
        BackgroundObjectDriverArgumentTable driverTable = fb.bgoDriverTable;
        const std::optional<uint64_t> a = emitBackgroundObjectArguments(list, allocator, resolve, table, driverTable);
        // The state is needed for the command words, so a program without one fails here, even
        // though its code has already been placed.
        if (!a || !resolve->esl) return false;
        putPair(record, R::backgroundObjectWord0, R::backgroundObjectWord1,
                backgroundObjectPair(*a, precomputedMask(*resolve, PassControlMaskType::Type0), resolve->esl->programWords));
        foldDriverProgram(*resolve);
    }
    if (const HAL300::EndOfTileProgramVariant* store = fb.getEOTProgramVariant(Framebuffer::kEOTDeviceDefault)) {
        // A fresh table: the layout's fixed words (all ones, zero, the fill pattern), everything else 0.
        EndOfTileDriverArgumentTable table{};
        // The places can be local because both steps of the end-of-tile emission happen right
        // here, unlike in a render command, where they must last until the argument step.
        DriverProgramPlaces places;
        const DriverProgramView view = driverProgramView(*store);
        const std::optional<CommandWordPair> pair = EndOfTileEmitter::early(list, allocator, view, fragmentTransform, places);
        if (!pair) return false;
        EndOfTileEmitter::late(view, table, places, programsTracker.get());
        putPair(record, R::endOfTileWord0, R::endOfTileWord1, *pair);
        putPair(record, R::endOfTile2Word0, R::endOfTile2Word1, *pair);
        // Folded after the background program, so the register word ends up being that of the
        // store program when both exist.
        foldDriverProgram(*store);
    }
    return true;
}

// ---- dirty bits ------------------------------------------------------------------------------------

template <class E, class C>
uint64_t RenderUSCStateLoaderGen<E, C>::extractProgramVariantArgumentDirtyBits(const ProgramVariantESLState* object,
                                                                               const ProgramVariantESLState* mesh,
                                                                               const ProgramVariantESLState* fragment,
                                                                               PassControlMaskType fragmentMaskType,
                                                                               const RenderDirtyBits& dirty)
{
    // The bits of the stages are joined, so one result tells which arguments must be emitted again
    // for any of them.
    uint64_t result = argumentDirtyBits::stageBits(object, dirty, RenderDirtyBits::kObject) |
                      argumentDirtyBits::stageBits(mesh, dirty, RenderDirtyBits::kMesh);
    if (fragment) {
        result |= argumentDirtyBits::stageBits(fragment, dirty, RenderDirtyBits::kFragment);
        // The mask type is remembered for emitDriverProgramArguments, so this call has to come
        // before it to take effect. Without a fragment program the previous type stays.
        passControlMaskType = fragmentMaskType;
    }
    return result;
}

// ---- the driver's vertex programs -----------------------------------------------------------------

namespace {

template <class Variant>
StageProgramEmission driverVertexEmission(const Variant& v, const uint32_t (&words)[7], uint32_t kind)
{
    StageProgramEmission em;
    // The emission holds pointers into the variant, not copies, so the variant must outlive it.
    // Only the seven template words are copied. A variant without a state gives a null program.
    em.program.program = v.esl ? &v.esl->encoder : nullptr;
    em.program.state = v.esl.get();
    em.program.gatherSize = v.gather.gather_size_0;
    em.program.entries64 = &v.driverTable.argumentGatherer;
    em.program.entries32 = &v.gatherer;
    em.program.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    std::copy(std::begin(words), std::end(words), em.templateWords);
    em.trackerKind = kind;
    return em;
}

template <size_t N>
void copyWords(const std::array<uint32_t, N>& from, uint32_t (&to)[7])
{
    // The template size is fixed at seven words, so an array of another length is stopped at
    // compile time instead of overrunning the target.
    static_assert(N == 7);
    std::copy(from.begin(), from.end(), to);
}

}  // namespace

template <class E, class C>
StageEmissionResult RenderUSCStateLoaderGen<E, C>::emitVertexProgramVariantAndArguments(
    HAL300::DataBufferAllocator& allocator, const HAL300::BlitVertexFastClearProgramVariant* v, std::span<uint64_t> table)
{
    if (!v) return {};
    uint32_t words[7];
    copyWords(v->vertexShaderWords, words);
    // This program has a single table, so it stands in for both sections, for the 64-bit and the
    // 32-bit words alike.
    const TwoTableSections sections{tableSection(table), tableSection(table)};
    return emitVertexProgramVariantAndArguments(allocator, driverVertexEmission(*v, words, kKindBlitVertexFastClearSL),
                                                LdShdrTransformBase{}, sections, sections, table, false, 0, 0);
}

template <class E, class C>
StageEmissionResult RenderUSCStateLoaderGen<E, C>::emitVertexProgramVariantAndArguments(
    HAL300::DataBufferAllocator& allocator, const HAL300::ClearVisibilityVertexProgramVariant* v, std::span<uint64_t> table)
{
    if (!v) return {};
    const DriverOnlySections words64{tableSection(table)};
    // With a null user table only kind 0 finds data here; the other kinds come back empty.
    const FixedLayoutSections words32{tableSection(table), nullptr};
    return emitVertexProgramVariantAndArguments(allocator, driverVertexEmission(*v, v->vertexStateWords, kKindClearVisibilitySL),
                                                LdShdrTransformBase{}, words64, words32, table, false, 0, 0);
}

template <class E, class C>
StageEmissionResult RenderUSCStateLoaderGen<E, C>::emitVertexProgramVariantAndArguments(
    HAL300::DataBufferAllocator& allocator, const HAL300::TileDispatchVertexProgramVariant* v, std::span<uint64_t> arguments,
    std::span<uint64_t> driver)
{
    if (!v) return {};
    // Unlike the two programs above, this one has separate argument and driver tables, so both are
    // handed on.
    return emitTileDispatchVertexProgram(allocator, tileDispatchVertexEmission(*v), arguments, driver);
}

template <class E, class C>
StageProgramEmission RenderUSCStateLoaderGen<E, C>::tileDispatchVertexEmission(const HAL300::TileDispatchVertexProgramVariant& v)
{
    uint32_t words[7];
    copyWords(v.vertexShaderWords, words);
    return driverVertexEmission(v, words, kKindTileVertexSL);
}

// ---- reservations and the Z-store stall workaround -------------------------------------------------

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::reserveVertexBarrier(HAL300::DataBufferAllocator& allocator,
                                                         FlagsConfiguration<eTarnDataBufferReserveFlags> flags)
{
    // Bit 2 selects pool 1 and bit 4 selects pool 2. If both are set, bit 2 wins; with neither,
    // the barrier goes to the vertex stream.
    const uint32_t pool = (flags.bits & 2) ? 1 : (flags.bits & 4) ? 2 : kPoolVertexStream;
    return reserveDataBufferSpace(allocator, pool, 4, flags.has(kTarnDataBufferReserveExtend), true);
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator& allocator,
                                                                       const VertexProgramVariant* program)
{
    // Without a program both sizes are 0, but the fixed amounts and the alignment slack are
    // reserved all the same.
    const uint32_t arguments = program ? program->gather.gather_size_0 : 0;
    const uint64_t bytes = program && program->esl ? program->esl->encoder.program().size() : 0;
    return reserveBatchingDrawDataBufferSpace(allocator, arguments, bytes);
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator& allocator,
                                                                       uint32_t argumentBytes, uint64_t programBytes)
{
    // A pool that cannot grow leaves its reservation out; the others are still made.
    bool ok = reserveDataBufferSpace(allocator, kPoolVertexStream, 212, true, true);
    // The extra 31 bytes let the start move up to a multiple of 32, wherever the pool stands now:
    // 100 bytes of arguments reserve 131. The 63 for programs do the same for 64-byte boundaries.
    // Joining with `&=` keeps a failure from skipping the later calls.
    ok &= reserveDataBufferSpace(allocator, kPoolVertexArguments, uint64_t{argumentBytes} + 31, true, false);
    ok &= reserveDataBufferSpace(allocator, kPoolStateRecords, 636, true, false);
    ok &= reserveDataBufferSpace(allocator, kPoolVertexPrograms, programBytes + 63, true, false);
    return ok;
}

template <class E, class C>
auto RenderUSCStateLoaderGen<E, C>::stallProgramViews(const Device* device) -> std::optional<StallPrograms>
{
    if (!device) return std::nullopt;
    const DeviceUSCStateLoader& shared = const_cast<Device*>(device)->driverPrograms().uscStateLoader;
    const HAL300::PassthroughVertexProgramVariant* v = shared.passthroughVertexVariant.get();
    const HAL300::DummyFeedbackFragmentProgramVariant* f = shared.dummyFeedbackFragmentVariant.get();
    // Both programs and both states are required, since half of the workaround cannot draw. The
    // callers treat an empty result as nothing to do and return true.
    if (!v || !f || !v->esl || !f->esl) return std::nullopt;
    StallPrograms p;
    DriverProgramView& vv = p.vertex.program;
    // The views point into the variants held by the device's shared loader, so they are valid only
    // as long as those variants live.
    vv.program = &v->esl->encoder;
    vv.state = v->esl.get();
    vv.gatherSize = v->gather.gather_size_0;
    vv.entries64 = &v->driverTable.argumentGatherer;
    vv.entries32 = &v->gatherer;
    vv.debugIdentifier = static_cast<uint32_t>(v->uniqueId);
    std::copy(std::begin(v->vertexShaderWords), std::end(v->vertexShaderWords), p.vertex.templateWords);
    // Project choice: the extra word is the varying-words block's address word, the primitive-state word
    // the output-select word.
    p.vertex.extraWord = v->varyingWordsAddress;
    p.vertex.trackerKind = kKindPassthroughVertexSL;
    p.primitiveStateWord = v->outputSelectWord;
    DriverProgramView& fv = p.fragment.program;
    fv.program = &f->esl->encoder;
    fv.state = f->esl.get();
    fv.gatherSize = f->gather.gather_size_0;
    fv.entries64 = &f->driverTable.argumentGatherer;
    fv.entries32 = &f->gatherer;
    fv.debugIdentifier = static_cast<uint32_t>(f->uniqueId);
    std::copy(std::begin(f->fragmentShaderWords), std::end(f->fragmentShaderWords), p.fragment.templateWords);
    p.fragment.trackerKind = kKindDummyFeedbackFragmentSL;
    return p;
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::reserveStallZStoreWA(HAL300::DataBufferAllocator& allocator, const Device* device)
{
    // Project choice: a device whose workaround programs are not set up (no compiler reached) draws the
    // triangle without them: nothing to reserve or emit here.
    const std::optional<StallPrograms> programs = stallProgramViews(device ? device : this->device);
    return !programs || reserveStallZStoreWA(allocator, *programs);
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator& allocator,
                                                                   const Device* device)
{
    const std::optional<StallPrograms> programs = stallProgramViews(device ? device : this->device);
    return !programs || setupForceStallZStoreWAShaders(allocator, *programs);
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::reserveStallZStoreWA(HAL300::DataBufferAllocator& allocator, const StallPrograms& p)
{
    // Every step runs; a pool that cannot grow fails the whole workaround (nothing is emitted then).
    bool ok = reserveDataBufferSpace(allocator, kPoolVertexArguments, kStallTriangleBytes, false, false);
    ok &= reserveDataBufferSpace(allocator, kPoolVertexArguments, uint64_t{p.vertex.program.gatherSize} + 31, true, false);
    ok &= reserveDataBufferSpace(allocator, kPoolVertexPrograms, p.vertex.program.programBytes() + 63, true, false);
    ok &= reserveDataBufferSpace(allocator, kPoolFragmentPrograms, p.fragment.program.programBytes() + 63, true, false);
    ok &= reserveDataBufferSpace(allocator, kPoolStateRecords, 635, true, false);
    // Project choice (as the pass begins, before the command's stream words): no link word on growth.
    ok &= reserveDataBufferSpace(allocator, kPoolVertexStream, 116, true, false);
    return ok;
}

template <class E, class C>
bool RenderUSCStateLoaderGen<E, C>::setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator& allocator,
                                                                   const StallPrograms& p)
{
    // The dummy-feedback fragment program with empty tables and the loader's transform as it is.
    const DriverOnlySections none{};
    // The pool for the fragment arguments depends on the allocator's protection options: only the
    // value 0 uses the class 0 user pool.
    const uint32_t fragmentArguments =
        allocator.protectionOptions() == 0 ? kPoolUserFragmentArgumentsClass0 : kPoolDriverArguments;
    const StageEmissionResult fragment = emitStageProgram(allocator, p.fragment, fragmentArguments, kPoolFragmentPrograms,
                                                          fragmentTransform, none, none, std::span<uint64_t>(), false);
    if (!fragment.emitted) return false;
    uint64_t fragmentRecordGpu = 0;
    uint8_t* fragmentRecord =
        takeReserved(allocator, kPoolStateRecords, TarnFragmentStateRecordLayout::kSize, 4, &fragmentRecordGpu, false);
    // The reference is taken only once the record exists, so a null here covers a failure of
    // either and one check is enough.
    uint8_t* fragmentReference = fragmentRecord ? takeReserved(allocator, kPoolVertexStream, 8, 4, nullptr, false) : nullptr;
    if (!fragmentReference) return false;
    {
        // The stored words as they are, the program's address merged in.
        using L = TarnFragmentStateRecordLayout;
        // Differs from writeFragmentStateRecord in that the varying address of the template stays,
        // because this program has no varying address to merge.
        std::memcpy(fragmentRecord, p.fragment.templateWords, L::kSize);
        std::span<uint8_t> bytes(fragmentRecord, L::kSize);
        sysRecordSet(bytes, L::programAddressHigh, addressBits38To47(fragment.programGpu));
        sysRecordSet(bytes, L::programAddressLow, addressBits6To37(fragment.programGpu));
    }
    writeStateRecordReference(fragmentReference, fragmentRecordGpu, TarnFragmentStateRecordLayout::kSize);

    // The triangle at pool 3's write position, unaligned.
    uint64_t triangleGpu = 0;
    // Taken before the vertex program is emitted, because the triangle's GPU address goes into
    // that program's driver table.
    uint8_t* triangle = takeReserved(allocator, kPoolVertexArguments, kStallTriangleBytes, 1, &triangleGpu, false);
    if (!triangle) return false;
    std::memcpy(triangle, kStallTriangle, kStallTriangleBytes);

    // The passthrough vertex program; its driver table holds the triangle's address.
    uint64_t driver[1] = {triangleGpu};
    const DriverOnlySections driverOnly{sectionOf(driver)};
    // The table with the triangle's address serves the 64-bit and the 32-bit words, through two
    // kinds of callback. The user table is null, so just the driver section has content.
    const FixedLayoutSections fixed{sectionOf(driver), nullptr};
    const StageEmissionResult vertex =
        emitVertexProgramVariantAndArguments(allocator, p.vertex, LdShdrTransformBase{}, driverOnly, fixed,
                                             std::span<uint64_t>(driver), false, 0, 1);
    if (!vertex.emitted) return false;

    uint64_t primitiveGpu = 0;
    uint8_t* primitive = takeReserved(allocator, kPoolStateRecords, TarnPrimitiveStateRecordLayout::kSize, 4, &primitiveGpu, false);
    uint8_t* primitiveReference = primitive ? takeReserved(allocator, kPoolVertexStream, 8, 4, nullptr, false) : nullptr;
    if (!primitiveReference) return false;
    // Both blocks are secured before either is written, so the stream never receives a reference
    // to a primitive-state record that could not be placed.
    writePrimitiveStateRecord(primitive, p.primitiveStateWord);
    writeStateRecordReference(primitiveReference, primitiveGpu, TarnPrimitiveStateRecordLayout::kSize);
    return true;
}

// The member bodies live in this source file, so the other sources can link only against the
// instantiation made here. A further pair of type arguments would need its own line.
template class RenderUSCStateLoaderGen<HAL300::Encoders, HAL300::Classes>;

}  // namespace Tarn
