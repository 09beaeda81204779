// Driver shaders every device compiles at its deferred set-up (the clear-visibility vertex program, the
// threadgroup-size optimisation pipeline with its fast integer divide table, the variable-rasterization
// rate patch pipeline), the process's progress-marker kernel, and the stateless pipeline-state libraries.
#include <algorithm>
#include <cstring>

#include "device/support/tarns_process_state.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarna_buffer.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/driver_program_support.h"
#include "programs/variants/vs_state_words.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

// The table has one entry for each divisor from 1 to 1024, and each entry is two 4-byte words,
// multiplier then shift, which makes 8192 bytes. The entry count, the entry size and the writes in
// createFastIntegerDivideBufferIfNeeded have to change together.
constexpr uint64_t kFastIntegerDivideEntries = 1024;
constexpr uint64_t kFastIntegerDivideBufferBytes = kFastIntegerDivideEntries * 8;
constexpr uint32_t kFastIntegerDivideBufferType = 2;
constexpr uint64_t kClearVisibilityDescriptorBytes = 20;
constexpr uint32_t kClearVisibilityDescriptorHead = 0x10100000;

SysOnce& progressMarkerOnce()
{
    static auto* once = Tarn::keepForProcess(new SysOnce);  // lives for the process
    return *once;
}

// Takes masks of different lengths: the two-word masks of groups 0 to 2 and the eight-word mask of
// group 3.
template <class Words>
bool anySet(const Words& words)
{
    for (uint64_t w : words)
        if (w) return true;
    return false;
}

}  // namespace

// Returns false, with `out` left as it was, when the reply names a gather position outside its
// tables. `out` is assigned only at the very end, so a half-built variant never reaches the
// device's state.
bool buildClearVisibilityVariant(Device& device, const TKCDeserializedReply& reply,
                                 std::unique_ptr<HAL300::ClearVisibilityVertexProgramVariant>& out)
{
    const ProgramBindingRemap remap(reply, 0, true);
    const VsStateConfigGen3 config(reply);
    auto variant = std::make_unique<HAL300::ClearVisibilityVertexProgramVariant>(device, reply, remap);
    if (!variant->driverTable.insideTables) return false;
    ProgramVariantESLState& esl = *variant->esl;
    const auto words = vertexShaderStateRecord(esl.encoder.registerCounts[0], esl.encoder.registerCounts[1], config, 0x20);
    std::copy(words.begin(), words.end(), variant->vertexStateWords);

    // Driver-resource masks: what the remap reserved of a group it uses becomes the driver's.
    for (unsigned g = 0; g < 3; ++g) {
        if (!remap.usesDriverResourceGroup[g]) continue;
        // The reserved bits are added to the driver's before they are cleared, so none is lost and
        // none stays in both sets. Reserved {0x5, 0} with driver {0x2, 0} becomes driver {0x7, 0}
        // and reserved {0, 0}. A group the remap does not use keeps its reserved bits.
        for (size_t i = 0; i < 2; ++i) variant->driverMasks[g][i] |= variant->reservedMasks[g][i];
        variant->reservedMasks[g] = {};
    }
    if (remap.usesDriverResourceGroup[3]) {
        for (size_t i = 0; i < 8; ++i) variant->driverMask3[i] |= variant->reservedMask3[i];
        variant->reservedMask3 = {};
    }
    // Has to follow both moves above, which have just changed the masks it combines.
    variant->recomputeCombinedMasks();
    const TKCMetadataTable table = driverProgramTable(reply);
    const size_t arguments = table.vectorLength(P::kSpecialBindings, 4);
    bool reserved012 = false, driver012 = false;
    for (unsigned g = 0; g < 3; ++g) {
        reserved012 |= anySet(variant->reservedMasks[g]);
        driver012 |= anySet(variant->driverMasks[g]);
    }
    // Built from the masks as they stand after the moves, so a group handed to the driver counts
    // as driver use and no longer as reserved use. Each condition sets the shared 0x6000 bits, and
    // each mask condition adds one bit of its own. Driver masks in groups 0 to 2 alone give 0x8000
    // | 0x6400 = 0xE400; all conditions together give 0xFE00.
    uint32_t usage = 0x8000;
    if (reserved012) usage |= 0x6200;
    if (anySet(variant->reservedMask3)) usage |= 0x6800;
    if (driver012) usage |= 0x6400;
    if (anySet(variant->driverMask3)) usage |= 0x7000;
    if (arguments != 0) usage |= 0x6000;
    variant->resourceUsage |= usage;
    esl.buildUniqueResourceMask();

    // Visibility counters: words 0 and 1 of the driver table at each one's gatherer position.
    writeDriverArgumentEntries<ClearVisibilityArgumentTable>(*variant, reply);
    // The flag is tested a second time because the argument entries have been written since the
    // first test, and their positions also come from the reply.
    if (!variant->driverTable.insideTables) return false;
    variant->gathererOptimized = true;
    variant->finalizeGatherSizes(remap);

    // The stage word.
    variant->stageWord = vsStateWord(config);

    // The descriptor block in the driver data heap.
    variant->descriptorBlock.allocate(device._heaps->generic(), kClearVisibilityDescriptorBytes);
    const Heap<true>::Allocation& block = variant->descriptorBlock.allocation;
    uint8_t* bytes = static_cast<uint8_t*>(block.cpuAddress);
    // Clears all 20 bytes first because only the first four are written afterwards; the other 16
    // must read as zero whatever the heap memory held before.
    std::memset(bytes, 0, kClearVisibilityDescriptorBytes);
    std::memcpy(bytes, &kClearVisibilityDescriptorHead, 4);
    // The descriptor word set next points into this chunk, so the chunk has to be among the
    // state's resources.
    esl.addResource(block.chunk);
    variant->descriptorWord = vsStatePointer(block.gpuAddress);
    // Built again because the descriptor's chunk was added after the first build.
    esl.buildUniqueResourceMask();
    out = std::move(variant);
    return true;
}

namespace {

// The multiplier and shift of the fast integer divide table for divisor d (1 to 1024).
std::pair<uint32_t, uint32_t> fastDivideEntry(uint64_t d)
{
    // There is no log2 of d - 1 = 0, so this case stands apart. The code below would leave s at 0
    // and arrive at the same pair.
    if (d == 1) return {0xFFFFFFFFu, 0};
    uint32_t s = 0;
    while ((uint64_t{2} << s) <= d - 1) ++s;  // floor(log2(d - 1))
    // This is 2^(32 + s) / d rounded up, less one. For d = 7, s is 2 and 2^34 / 7 rounds up to
    // 2454267027, giving {0x92492492, 2}; for d = 1024, s is 9, giving {0x7FFFFFFF, 9}. As 2^s is
    // below d, the result fits 32 bits and the cast drops nothing, but the numerator reaches 2^41
    // and needs 64-bit arithmetic.
    const uint64_t m = ((uint64_t{1} << (32 + s)) + d - 1) / d - 1;
    return {static_cast<uint32_t>(m), s};
}

// The two values of a stateless library's reply: 15 and 15 without link metadata; else fields 0 and 1 of
// the first entry of the mask vector (0 for absent fields, or when the vector is empty).
std::pair<uint32_t, uint32_t> statelessMaskValues(const TKCDeserializedReply& reply)
{
    const auto arch = reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes();
    const auto link = reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes();
    // The arch section is only tested for presence; the values themselves come from the link
    // section. Either one being empty selects the defaults.
    if (arch.empty() || link.empty()) return {kStatelessPSODefaultMask, kStatelessPSODefaultMask};
    const TKCMetadataTable first = TKCMetadataTable::root(link)
                                       .table(TKCMetadata::LinkRoot::kListedFunctions)
                                       .tableAt(TKCMetadata::ListedFunctions::kStatelessMasks, 0);
    // The fields are signed bytes and are sign-extended before they become unsigned, so a stored
    // 0xFF comes back as 0xFFFFFFFF, not 255.
    return {static_cast<uint32_t>(static_cast<int32_t>(first.i8(0))),
            static_cast<uint32_t>(static_cast<int32_t>(first.i8(1)))};
}

}  // namespace

void resetProgressMarkerOnceForTesting()
{
    // After this the next createComputeProgressMarkerDriverShaderIfNeeded call compiles the kernel
    // again.
    progressMarkerOnce().reset();
}

// ---- Set-up shaders

void Device::compileDriverShaders(TarnSorrelFamilyDevice* api)
{
    DriverProgramState& dp = driverPrograms();
    const ClearVisibilityVertexProgramKey clearVisibility;
    // The reply block captures the key and this function's locals by reference, so it has to run
    // before the function returns. The same holds for the patch request below.
    sendDriverRequest(
        *this, clearVisibility, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(clearVisibility, error, message);
            // Comes after the error test and before the reply is used to construct a
            // ProgramBindingRemap.
            requireRemappableDriverReply(clearVisibility, reply);
            // A reply naming gatherer entries outside its gatherer is malformed.
            if (!buildClearVisibilityVariant(*this, reply, dp.clearVisibilityVertexVariant))
                crashDriverProgramCompile(clearVisibility, KLNCompilerErrorCompilationError,
                                          std::string(kInternalCompileErrorMessage));
        },
        false);

    createTGOptimizationDriverShaderAndBufferIfNeeded(api);

    const VRRPatchVertexProgramKey patch;
    sendDriverRequest(
        *this, patch, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            // A failure here is reported with the message alone, without the key and error code
            // that the other set-up programs pass on.
            if (error != KLNCompilerErrorNoError) crashDriverProgramAssertion(message);
            requireRemappableDriverReply(patch, reply);
            std::unique_ptr<HAL300::VertexProgramVariant> variant;
            {
                const ProgramBindingRemap remap(reply, 0, true);
                const VsStateConfigGen3 config(reply);
                variant = std::make_unique<HAL300::VertexProgramVariant>(*this, reply, std::string(), remap, nullptr,
                                                                         config, false, nullptr, false);
            }
            variant->finalize();
            dp.vrrPatchPipeline = std::make_unique<RenderPipeline>();
            dp.vrrPatchPipeline->makeStandaloneDriverPipeline();
            // The pipeline takes over the variant here, so nothing else in the driver state holds
            // it. The compute pipelines below differ: they get a bare pointer and the state keeps
            // the variant.
            RenderPipeline::setVertexVariantDriverShader(dp.vrrPatchPipeline.get(), this, std::move(variant));
        },
        false);
}

void Device::createTGOptimizationDriverShaderAndBufferIfNeeded(TarnSorrelFamilyDevice* api)
{
    // Guarded per device, so that every device of the process has its own pipeline and table.
    DriverProgramState& dp = driverPrograms();
    // Threads that arrive during the first call wait here until the pipeline, and the divide table
    // if it is needed, are in place.
    std::call_once(dp.tgOptimizationOnce, [&] {
        dp.tgSizeOptPipeline = std::make_unique<ComputePipeline>();
        const TGOptimizationComputeProgramKey key;
        // The reply block holds its own copy of this reference, which keeps the API device alive
        // for as long as the block exists.
        const Ref<TarnSorrelFamilyDevice> held(api);
        sendDriverRequest(
            *this, key, {},
            [&, key, held](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
                if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(key, error, message);
                requireRemappableDriverReply(key, reply);
                std::unique_ptr<HAL300::ComputeProgramVariant> variant;
                {
                    const ProgramBindingRemap remap(reply, 0, true);
                    variant = std::make_unique<HAL300::ComputeProgramVariant>(*this, reply, std::string(), remap,
                                                                              nullptr, false, nullptr);
                }
                variant->finalize();
                // The pipeline is given a bare pointer while the driver state takes ownership on
                // the next line. Moving the unique_ptr does not move the variant, so the pointer
                // stays valid, but the variant must not be replaced while the pipeline still uses
                // it.
                dp.tgSizeOptPipeline->setComputeVariant(variant.get(), false);
                dp.tgSizeOptVariant = std::move(variant);
            },
            false);
        // Reads what the reply block installed, so this relies on the request having been answered
        // by the time sendDriverRequest returns.
        const ComputeProgramVariant* installed = dp.tgSizeOptPipeline->getComputeVariant();
        // The table is created only if the compiled program reports that it uses it. Otherwise the
        // failure flag is not touched here.
        if (installed && (installed->flags & ProgramVariant::kUsesFastIntegerDivide)) {
            createFastIntegerDivideBufferIfNeeded(api);
            dp.fastDivBufferCreateFailed = !dp.fastIntegerDivideBufferStatus;
        }
    });
    // Stands outside the once block, so every call checks the outcome, not just the one that did
    // the work.
    if (dp.fastDivBufferCreateFailed || !dp.tgSizeOptPipeline || !dp.tgSizeOptPipeline->getComputeVariant())
        failDriverProgramAssertion("createTGOptimizationDriverShaderAndBufferIfNeeded",
                                   "!fastDivBufferCreateFailed && tg_size_opt_pipeline && "
                                   "tg_size_opt_pipeline->getComputeVariant() != nullptr");
}

void Device::createFastIntegerDivideBufferIfNeeded(TarnSorrelFamilyDevice* api)
{
    DriverProgramState& dp = driverPrograms();
    // Has its own once flag, separate from tgOptimizationOnce, because it is called from inside
    // that block and re-entering the same flag would deadlock.
    std::call_once(dp.fastIntegerDivideBufferOnce, [&] {
        TarnBuffer* buffer = TarnBuffer::alloc()->initUntrackedInternalBufferWithDevice_length_options_type(
            api, kFastIntegerDivideBufferBytes, 0, kFastIntegerDivideBufferType);
        dp.fastIntegerDivideBuffer = Ref<TarnBuffer>::adopt(buffer);
        // Records the outcome for the caller, which turns a false status into
        // fastDivBufferCreateFailed. A null buffer leaves before contents() is called.
        dp.fastIntegerDivideBufferStatus = buffer != nullptr;
        if (!buffer) return;
        uint8_t* contents = static_cast<uint8_t*>(buffer->contents());
        for (uint64_t i = 0; i < kFastIntegerDivideEntries; ++i) {
            // Index i holds divisor i + 1, so divisor d lies at byte 8 x (d - 1): divisor 7 has
            // its multiplier at byte 48 and its shift at byte 52. Divisor 0 has no entry.
            const auto [multiplier, shift] = fastDivideEntry(i + 1);
            std::memcpy(contents + 8 * i, &multiplier, 4);
            std::memcpy(contents + 8 * i + 4, &shift, 4);
        }
    });
}

// ---- The progress-marker kernel

void Device::createComputeProgressMarkerDriverShaderIfNeeded(TarnSorrelFamilyDevice* api)
{
    // The guard belongs to the process, not the device: the first device to get here compiles the
    // kernel, and later calls from any device return without doing so.
    progressMarkerOnce().run([&] {
        DriverProgramState& dp = driverPrograms();
        auto* pipeline = new ComputePipeline();
        // Published before the kernel is compiled. The release store lets a reader that loads with
        // acquire see a constructed pipeline, but a non-null pointer does not yet mean that its
        // variant is installed.
        dp.progressMarkerPipeline.store(pipeline, std::memory_order_release);
        const ProgressMarkerComputeProgramKey key;
        const Ref<TarnSorrelFamilyDevice> held(api);
        sendDriverRequest(
            *this, key, {},
            [&, key, held](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
                if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(key, error, message);
                requireRemappableDriverReply(key, reply);
                std::unique_ptr<HAL300::ComputeProgramVariant> variant;
                {
                    const ProgramBindingRemap remap(reply, 0, true);
                    variant = std::make_unique<HAL300::ComputeProgramVariant>(*this, reply, std::string(),
                                                                              remap, nullptr, false, nullptr);
                }
                variant->finalize();
                pipeline->setComputeVariant(variant.get(), false);
                dp.progressMarkerVariant = std::move(variant);
            },
            false);
    });
}

// ---- Stateless pipeline-state libraries

StatelessPSOLibrary Device::getStatelessPSODynamicLibrary(const StatelessPSODynamicLibraryKey& key)
{
    DriverProgramState& dp = driverPrograms();
    {
        // Held for the lookup only. The entry is copied out under the lock, since another thread
        // may overwrite it in place once the lock is free.
        SysUnfairLockGuard g(dp.statelessLibraryLock);
        const auto found = dp.statelessLibraries.find(key);
        if (found != dp.statelessLibraries.end()) return found->second;
    }
    // Compiled without the lock: misses of different keys compile at the same time.
    StatelessPSOLibrary result;
    sendDriverRequest(
        *this, key, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>&) {
            // A library that failed to compile is neither cached nor returned: the caller's link fails and
            // a later request compiles it again.
            if (error != KLNCompilerErrorNoError) return;
            result.library = TarnSorrelFamilyDynamicLibrary::alloc()->initWithCompilerReply_name_device(
                reply, "driver-install-name", _apiDevice);
            const auto [first, second] = statelessMaskValues(reply);
            result.firstValue = first;
            result.secondValue = second;
            SysUnfairLockGuard g(dp.statelessLibraryLock);
            // Two threads that missed on the same key both compile it and both get here. The first
            // inserts its result; the second finds the entry present and overwrites it.
            auto [at, inserted] = dp.statelessLibraries.try_emplace(key, result);
            if (!inserted) {
                // The earlier library may already have been returned to a caller, so it is kept in
                // this list instead of being dropped by the overwrite.
                if (at->second.library) dp.replacedStatelessLibraries.push_back(at->second.library);
                at->second = result;
            }
        },
        false);
    // Each caller gets the result of its own compile, even if another thread has since replaced
    // the cached entry. After a failed compile this is the default-constructed value.
    return result;
}

}  // namespace Tarn
