/*
 * Builds the variant a tile render pipeline runs, either from a compiler reply or as a copy of
 * another variant. Construction makes the state-load state over the code and data the base class
 * has placed, relocates that code and data, and settles the threadgroup limits. finalize then
 * gathers the driver arguments, with offsetForConstantType mapping each special binding to
 * argument-table words, and completes the state-load program. The finalized flag, tested and set
 * under runtimeMutex, keeps that second step from running twice.
 */
#include "programs/variants/tile_program_variant.h"

#include <algorithm>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

using DynamicLoader::SectionView;

namespace {

// Kinds with fixed runs of section-0 words in the tile driver table (466 words; 460 and 461 unused).
constexpr DriverWordRun kTileDriverWords[] = {
    {64, 4, 2},   {105, 6, 2},  {106, 8, 1},  {107, 9, 1},  {140, 10, 1}, {142, 203, 256},
    {111, 459, 1}, {56, 462, 1}, {57, 463, 1}, {54, 464, 1}, {55, 465, 1},
};
// Kind 43's threadgroup-memory words start here (the global-binding rule of the tile stage uses the same
// words for linked threadgroup buffers).
constexpr uint32_t kTileThreadgroupWords = 168;

}  // namespace

bool TileProgramVariant::replyFits(const TKCDeserializedReply& reply)
{
    // Only the presence of the table is tested, not its fields; the constructor later reads the
    // link name from it.
    return linkRootTable(reply, TKCMetadata::LinkRoot::kModuleLink).present();
}

// Words are collected first and copied to the output at the end of the branch. Kinds 43 and 131
// are decided before the shared writer is asked, and the fixed table is the last resort.
bool TileProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value)
{
    TableWords words;
    if (kind == 43) {
        // The low 20 bits of the value index the threadgroup words, so value 3 gives word 171.
        words.put(DriverArgumentOffset::make(0, (value & 0xFFFFF) + kTileThreadgroupWords).word);
        return words.copyTo(out);
    }
    if (kind == 131) {
        words.put(DriverArgumentOffset::make(4, value & 0x1FFFFFFF).word);
        return words.copyTo(out);
    }
    if (writeSharedArgumentWords(words, kind, value, false)) return words.copyTo(out);
    // An empty result means the kind has no run in the table; value_or turns that into success, so
    // an unlisted kind is not reported as a failure to fit.
    return writeDriverWordRun(kTileDriverWords, out, kind).value_or(true);  // other kinds write nothing
}

uint32_t TileProgramVariant::usableThreadsPerThreadgroup(uint32_t declared)
{
    const uint32_t limit = declared == 0 ? kMaxTileThreads : declared;
    uint32_t best = 0;
    // Tries each even width and rounds the matching height down to even. For a limit of 50, width
    // 2 gives height 24 and so 48 threads, and no other width gives more. For a limit of 3 the
    // height rounds to 0, so the result is 0.
    for (uint32_t w = 2; w <= 32; w += 2) {
        const uint32_t h = std::min<uint32_t>(32, limit / w) & ~1u;
        best = std::max(best, w * h);
    }
    return best;
}

// argumentLayouts and profileControl arrive untyped and are cast unchecked, so they must point at
// the Layouts vector type below and at a USCProfileControlGen1.
TileProgramVariant::TileProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                       const ProgramBindingRemap& remap, const void* argumentLayouts,
                                       const void* profileControl, uint32_t keyMaxThreads)
    : ProgramVariant(d, reply, name_, remap)
{
    // The fragment state over an all-zero draw-buffer state, without the indirect-command-buffer form.
    using Layouts = std::vector<std::unique_ptr<HAL300::IndirectArgumentLayout>>;
    esl = std::make_unique<FragmentProgramVariantESLState>(
        d, reply, name_, remap, _TKCDrawBufferState{},
        BufferView<unsigned char>{code_address, static_cast<unsigned char*>(code.allocation.cpuAddress), codeSize},
        IndirectArgumentLayouts(static_cast<const Layouts*>(argumentLayouts)), false,
        static_cast<const USCProfileControlGen1*>(profileControl));
    // Slots 2 to 5 of the state take the code resources in this order. The unique-resource mask is
    // built after these and the data chunk are in, so that it covers them.
    const GantryKilnResource* codeResources[] = {text_resource, const_resource, cstring_resource, common_resource};
    for (size_t i = 0; i < 4; ++i) esl->resources[2 + i] = codeResources[i];
    esl->addResource(data.allocation.chunk);
    esl->resourceInfo = eslResourceInfo;
    esl->totalBytes += eslSize;
    esl->heapBytes += total_bytes;
    esl->buildUniqueResourceMask();

    const TKCMetadataTable linkRoot = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    const std::string linkName(linkRoot.table(TKCMetadata::LinkRoot::kModuleLink).string(TKCMetadata::ModuleLink::kLinkName));
    // The link information has to be initialised from the reply before its relocations can be
    // applied to the placed sections.
    linkInfo.initialize(reply, &d, linkName, false);
    const SectionView text{code.allocation.gpuAddress, static_cast<uint8_t*>(code.allocation.cpuAddress), codeSize};
    const SectionView dataView{data.allocation.gpuAddress, static_cast<uint8_t*>(data.allocation.cpuAddress),
                               reply.section(TKCDeserializedReply::kSlotData).bytes().size()};
    internalRelocationsApplied = linkInfo.applyInternalRelocations(text, {}, {}, dataView, {});

    // The tile table of the architecture link metadata replaces the key's limit, even with no limit in it.
    const TKCMetadataTable tile = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes())
                                      .table(TKCMetadata::ArchRoot::kTile);
    // A limit of 0 is stored as found, while the usable limit computed from it becomes 1024.
    threadgroup_limit =
        tile.present() ? tile.u32(TKCMetadata::ArchTile::kMaxTotalThreadsPerThreadgroup) : keyMaxThreads;
    max_total_threads_per_threadgroup = usableThreadsPerThreadgroup(threadgroup_limit);
    tile_flag = tile.flag(TKCMetadata::ArchTile::kTelemetry);
}

TileProgramVariant::~TileProgramVariant()
{
    // The state-load state goes before the sections it points at.
    esl.reset();
}

void TileProgramVariant::finalize()
{
    // The flag is read under the lock, so of two threads finalizing at once the later one waits
    // and then returns. std::mutex is not recursive, so the callback below must not take it again.
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (finalized) return;
    finalizeStageGather<TileDriverArgumentTable>(*this, ThreadgroupBindingRule::Tile, offsetForConstantType, [this] {
        if (binding_remap) esl->finalize(*binding_remap);
        else esl->finish();
    });
    finalized = true;
}

// ---- Deep clones of pipelines
TileProgramVariant::TileProgramVariant(const TileProgramVariant& s, VariantCloneCopy tag) : ProgramVariant(s, tag)
{
    threadgroup_limit = s.threadgroup_limit;
    max_total_threads_per_threadgroup = s.max_total_threads_per_threadgroup;
    imageblock_sample_length = s.imageblock_sample_length;
    tile_flag = s.tile_flag;
    // Only an empty state is made here, yet finalized is copied below. The clone of a finalized
    // variant therefore returns early from finalize, and its state has to be filled in by the
    // cloning code.
    if (s.esl) esl = std::make_unique<FragmentProgramVariantESLState>();
    linkInfo = s.linkInfo;
    internalRelocationsApplied = s.internalRelocationsApplied;
    bindsBinaryFunctions[0] = s.bindsBinaryFunctions[0];
    bindsBinaryFunctions[1] = s.bindsBinaryFunctions[1];
    finalized = s.finalized;
}

}  // namespace Tarn
