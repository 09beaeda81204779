// Small and medium bottom-up builds: kernel sequences, bindings, dispatch shapes and virtual substreams.
#include "raytracing/bvh_small_medium_builds.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/bvh_geometry_records.h"

namespace Tarn {

namespace {

using Gen1 = RayTracingGPUBuilderGen1;
using Params = BVHSmallBuildParamsLayout;

// The slot every bottom-up kernel reads its parameter record (or a batch's list of them) at.
constexpr uint32_t kParamsSlot = 7;

// Reads one field from the CPU copy of a parameter record. An unmapped buffer, one shorter than
// the record, or a field that yields no value reads as 0, so a caller cannot tell these from a
// stored 0. An unreadable iterationLimit, for example, means no clustering iterations.
uint64_t param(const Gen1::BuilderBuffer& params, const SysRecordField& f)
{
    if (!params.cpuAddress || params.length < Params::kSize) return 0;
    return sysRecordGet(std::span<const uint8_t>(params.cpuAddress, Params::kSize), f).value_or(0);
}

// The 64-bit sum keeps a 32-bit count from wrapping before the division. With m = 256, 257 becomes
// 512, 256 stays 256 and 0 stays 0; m must not be 0.
uint32_t roundUp(uint64_t v, uint64_t m) { return static_cast<uint32_t>((v + m - 1) / m * m); }

// Encodes whole builds through a builder it only references. The constructor dereferences
// computeContext, so both entry points check that pointer before they create one.
template <class S>
class Encoder {
public:
    using Builder = RayTracingGPUBuilder<S>;
    explicit Encoder(Builder& b) : _b(b), _c(*b.computeContext) {}

    // A new virtual substream when one is open (a build encoded at once by the classic entry runs outside
    // them); its index.
    uint32_t nextSubstream() { return _c.inVirtualSubstream ? _c.nextVirtualSubstream() : 0; }
    void order() { _b.orderAfterDriverDispatch(); }

    bool threadgroups(uint32_t kernel, const Gen1::BuilderBuffer& params, uint32_t groups, uint32_t threads,
                      std::span<const BVHKernelBuffer> extra = {}, std::span<const BVHKernelConstants> constants = {})
    {
        return launch(kernel, params, BVHKernelShape::threadgroups({groups, 1, 1}, {threads, 1, 1}), extra, constants);
    }
    // The grid counts threads, not groups, so callers round it up to whole groups: 1000 primitives
    // at 256 per group become 1024 threads, or 4 groups.
    bool threads(uint32_t kernel, const Gen1::BuilderBuffer& params, uint32_t grid, uint32_t perGroup)
    {
        return launch(kernel, params, BVHKernelShape::threads({grid, 1, 1}, {perGroup, 1, 1}));
    }
    // An indirect dispatch over a record of the build's argument block, by address only.
    bool indirect(uint32_t kernel, const Gen1::BuilderBuffer& params, uint32_t record)
    {
        const uint64_t block = param(params, Params::indirectArguments);
        BVHKernelShape shape = BVHKernelShape::indirect(Gen1::BuilderBuffer{block, nullptr, 0, nullptr}, record);
        shape.indirectResource = nullptr;
        return launch(kernel, params, shape);
    }
    bool launch(uint32_t kernel, const Gen1::BuilderBuffer& params, const BVHKernelShape& shape,
                std::span<const BVHKernelBuffer> extra = {}, std::span<const BVHKernelConstants> constants = {})
    {
        // Copied because the parameter record has to join the caller's bindings in one list. It
        // takes slot 7 on every launch made here, so extra bindings and constants have to use
        // other slots.
        std::vector<BVHKernelBuffer> buffers(extra.begin(), extra.end());
        buffers.push_back(BVHKernelBuffer::of(kParamsSlot, params));
        BVHKernelDispatch d;
        d.kernelIndex = kernel;
        d.buffers = buffers;
        d.constants = constants;
        d.shape = shape;
        return _b.launchKernel(d);
    }

    // Looks the pipelines up before the first dispatch is encoded, and does nothing without a
    // device. The lists passed in are literals, separate from the kernel constants used at
    // dispatch, so a change to a kernel index has to be made in both places.
    void stagePipelines(std::initializer_list<uint32_t> kernels)
    {
        if (!_b.device || !_b.device->_impl) return;
        for (uint32_t k : kernels) Gen1::getOrCreatePipeline(*_b.device->_impl, k);
    }

    // Pairing of a record's triangles, then an ordering point.
    template <class Record>
    bool pairing(Record& r)
    {
        const BVHDescriptor& d = *r.descriptor;
        // A build without paired triangles gets no ordering point either, since nothing was
        // dispatched that a later kernel would have to wait for.
        if (!bvhBuildPairsTriangles(d)) return true;
        if (!encodeTrianglePairingForBvh(_b, d, r.geometryResources, d.isRefittable(), r.pairing)) return false;
        order();
        return true;
    }

    // Leaf encoding, compaction metadata and the per-primitive data copy of a record.
    template <class Record>
    bool finish(Record& r)
    {
        // The leaf-encoding kernel's threadgroup memory.
        _c.driverArgs->words[ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord] =
            static_cast<uint32_t>(param(r.params, Params::threadgroupMemory));
        // Callers dispatch their last build kernel and come straight here without ordering it, so
        // this point is what separates the tree build from leaf encoding.
        order();
        if (!indirect(kBVHKernelLeafEncode, r.params, kBVHBlockLeafEncode)) return false;
        if (param(r.params, Params::compactionMetadata) == 1) {
            order();
            if (!indirect(kBVHKernelCompactionMetadata, r.params, kBVHBlockCompaction)) return false;
        }
        const BVHDescriptor& d = *r.descriptor;
        // Instance builds end here; the primitive data copy is reached only for other descriptors.
        if (d.isInstance()) return true;
        if (d.primitiveDataSize != 0) order();
        return copyPrimitiveData(r);
    }

    template <class Record>
    bool copyPrimitiveData(Record& r)
    {
        const BVHDescriptor& d = *r.descriptor;
        GantryKilnBuffer* buffer = r.destination && r.destination->buffer() ? r.destination->buffer() : nullptr;
        // This is reached for every non-instance build, even when primitiveDataSize is 0, so a
        // record without a destination buffer makes the whole encoding return false.
        if (!buffer) return false;
        const Gen1::BuilderBuffer destination{buffer->gpuAddress() + r.destination->bufferOffset(), nullptr, buffer->length(), nullptr};
        // The per-geometry figures come from the geometry records the build wrote.
        const Gen1::BuilderBuffer& g = r.geometryResources;
        return bvhEncodeCopyPPD(_b, d, g, bvhGeometryPrimitiveData(d, g), destination);
    }

    // Encodes each build in full before the next: pairing, one small-build group, then the
    // finishing kernels. The first valid record uses the current substream and later ones open
    // their own; records without a descriptor are skipped and open none. A failure stops the loop
    // but leaves earlier dispatches encoded.
    bool smallAlone(std::span<BVHSmallBuild> records)
    {
        bool first = true;
        for (BVHSmallBuild& r : records) {
            if (!r.descriptor) continue;
            if (!first) nextSubstream();
            first = false;
            if (!pairing(r)) return false;
            // There are three kernel variants, so classes above 2 share the last. The clamp comes
            // before the narrowing; otherwise a 64-bit value such as 2^32 would be cut to 0 and
            // pick the first variant.
            const uint32_t keyClass = static_cast<uint32_t>(std::min<uint64_t>(param(r.params, Params::sortKeyClass), 2));
            if (!threadgroups(kBVHKernelSmallBuild + keyClass, r.params, 1, kBVHSmallBuildThreads)) return false;
            if (!finish(r)) return false;
        }
        return true;
    }

    // Builds all records with one shared dispatch, one threadgroup per record. With three records
    // and a first substream of 4, pairing fills 4 to 6, the shared build runs in 7, and finishing
    // takes 8 to 10, each waiting only for 7.
    bool smallBatched(std::span<BVHSmallBuild> all, uint32_t keyClass)
    {
        std::vector<BVHSmallBuild*> records;
        for (BVHSmallBuild& r : all)
            if (r.descriptor) records.push_back(&r);
        const uint32_t n = static_cast<uint32_t>(records.size());
        // Returning before any substream is opened keeps a batch made only of records without
        // descriptors from encoding an empty dispatch.
        if (n == 0) return true;
        const uint32_t s0 = nextSubstream();
        Gen1::BuilderBuffer list = bvhBufferForPrivateAllocation(_c, uint64_t{8} * n, true);
        // The list holds the GPU addresses of the parameter records, 8 bytes each, in the order of
        // the filtered records. Three records take 24 bytes.
        for (uint32_t i = 0; i < n; ++i) std::memcpy(list.cpuAddress + 8 * i, &records[i]->params.gpuAddress, 8);
        for (uint32_t i = 0; i < n; ++i) {
            if (i > 0) nextSubstream();
            if (!pairing(*records[i])) return false;
        }
        const uint32_t s1 = nextSubstream();
        // The shared kernel takes in every record at once, so it must wait for all pairing
        // substreams, s0 up to but not including s1.
        for (uint32_t s = s0; s < s1; ++s) _c.waitForVirtualSubstream(s);
        // The batch's constant: the list's address and the build count.
        uint8_t constant[16] = {};
        const uint64_t address = list.gpuAddress;
        // Bytes 0 to 7 hold the list address, 8 to 11 the count, and 12 to 15 stay zero.
        std::memcpy(constant, &address, 8);
        std::memcpy(constant + 8, &n, 4);
        const BVHKernelConstants constants[] = {{kParamsSlot, std::span<const uint8_t>(constant, 16)}};
        // Built by hand rather than through launch(), which would bind a single parameter record
        // at slot 7, where this kernel takes the batch constant.
        BVHKernelDispatch d;
        d.kernelIndex = kBVHKernelSmallBuildBatched + keyClass;
        d.constants = constants;
        d.shape = BVHKernelShape::threadgroups({n, 1, 1}, {kBVHSmallBuildThreads, 1, 1});
        if (!_b.launchKernel(d)) return false;
        for (BVHSmallBuild* r : records) {
            nextSubstream();
            _c.waitForVirtualSubstream(s1);
            if (!finish(*r)) return false;
        }
        return true;
    }

    // Encodes one build in up to eight stages. An early-out returns true without running finish(),
    // so true means that nothing failed to encode, not that the structure is complete.
    bool medium(BVHMediumBuild& r)
    {
        if (!r.descriptor) return true;
        const BVHDescriptor& d = *r.descriptor;
        const Gen1::BuilderBuffer& p = r.params;
        stagePipelines({77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 69, 70, 71, 76, 75});
        if (!pairing(r)) return false;
        const uint32_t n = d.primitiveCount;
        const bool binned = d.has(BVHDescriptor::useBinnedSah), sorted = d.has(BVHDescriptor::sortEnabled);
        // Sorting wins over binning here: a build with both flags takes the sorted path and
        // differs from a plain sorted one only in its later kernels, 93 and 94 in place of 84.
        const bool binnedPath = binned && !sorted;
        // Whether the build ends after the stage: a stage of the tunable's or later.
        const uint32_t stop = bvhBuildTunables().mediumEarlyOutStage;
        // A stop of 0 or above 8 disables the early-out. The test is "at or past" because some
        // paths lack a check for some stages: with stop = 4 on the binned path, the build ends at
        // the check for stage 6.
        const auto endsAfter = [&](uint32_t stage) { return stop >= 1 && stop <= 8 && stage >= stop; };

        // Stage 1 and 2.
        const uint32_t groups77 = binnedPath ? std::max<uint32_t>(n + 1023, 4096) / 1024 : 4;
        if (!threadgroups(77, p, groups77, 32)) return false;
        order();
        if (endsAfter(1)) return true;
        if (!threads(79, p, roundUp(n, 256), 256)) return false;
        order();
        if (endsAfter(2)) return true;

        if (!binnedPath) {
            if (sorted) {
                Gen1::BuilderBuffer counts = bvhAllocateInline(_c, 16, true);
                std::memset(counts.cpuAddress, 0, 16);
                // One group per 2048 primitives, rounded up: n = 5000 gives 3. The 16-byte record
                // holds n at offset 0 and this count at offset 8; the other words stay zero.
                const uint32_t b = (n + 2047) / 2048;
                std::memcpy(counts.cpuAddress, &n, 4);
                std::memcpy(counts.cpuAddress + 8, &b, 4);
                const BVHKernelBuffer slot8[] = {BVHKernelBuffer::of(8, counts)};
                // Each of the four passes runs 80, 81 and 82 in turn, with an ordering point after
                // each, so no kernel starts on unfinished results of the one before. Only the pass
                // number at slot 9 changes; the counts at slot 8 are shared.
                for (uint32_t pass = 0; pass < 4; ++pass) {
                    const BVHKernelConstants slot9[] = {{9, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&pass), 4)}};
                    if (!threadgroups(80, p, b, 1024, slot8, slot9)) return false;
                    order();
                    if (!threadgroups(81, p, 256, 1024, slot8, slot9)) return false;
                    order();
                    if (!threadgroups(82, p, b, 1024, slot8, slot9)) return false;
                    order();
                }
            }
            if (endsAfter(3)) return true;
            if (!threadgroups(83, p, 1, 1024)) return false;
            order();
            if (endsAfter(4)) return true;
            if (binned) {
                if (!indirect(93, p, kBVHBlockKernel86)) return false;
                order();
                if (endsAfter(5)) return true;
                if (!threadgroups(94, p, 1, 1024)) return false;
            } else {
                if (!indirect(84, p, kBVHBlockKernel84)) return false;
            }
        } else {
            if (!threads(91, p, roundUp(n, 1024), 1024)) return false;
            order();
            // Project choice: the binned path's stages 4 and 5 end with stage 6.
            if (endsAfter(3)) return true;
            if (!indirect(92, p, kBVHBlockKernel92)) return false;
            order();
            const uint32_t iterations = static_cast<uint32_t>(param(p, Params::iterationLimit));
            // The kernel after which the last iteration ends (0: none).
            static constexpr uint32_t kCuts[] = {87, 86, 88, 90};
            const int32_t cut = bvhBuildTunables().batchEarlyOut;
            // No step has kernel number 0, so 0 never matches and the last iteration runs to its
            // end. A cut of 2 selects kernel 88.
            const uint32_t cutAfter = cut >= 0 && cut <= 3 ? kCuts[cut] : 0;
            static constexpr std::pair<uint32_t, uint32_t> kSteps[] = {{87, kBVHBlockKernel87},
                                                                       {86, kBVHBlockKernel86},
                                                                       {88, kBVHBlockKernel88},
                                                                       {90, kBVHBlockKernel90},
                                                                       {89, kBVHBlockKernel89}};
            // With three iterations and a cut after 88, the sequence is 86 88 90 89, then 87 86 88
            // 90 89, then 87 86 88.
            for (uint32_t i = 0; i < iterations; ++i) {
                const bool last = i + 1 == iterations;
                // The first iteration has no kernel 87; cut after it, the iteration runs nothing.
                if (last && i == 0 && cutAfter == 87) break;
                for (const auto& [kernel, record] : std::span(kSteps).subspan(i == 0 ? 1 : 0)) {
                    order();
                    if (!indirect(kernel, p, record)) return false;
                    if (last && kernel == cutAfter) break;
                }
            }
            // Kernel 95 reads what the last clustering kernel wrote.
            if (iterations) order();
            if (!indirect(95, p, kBVHBlockKernel95)) return false;
            order();
            if (!indirect(94, p, kBVHBlockKernel84)) return false;
        }

        if (endsAfter(6)) return true;
        // Stages 7 and 8, then the leaves.
        order();
        if (!indirect(78, p, kBVHBlockKernel78)) return false;
        order();
        if (endsAfter(7)) return true;
        const uint32_t keyClass = static_cast<uint32_t>(std::min<uint64_t>(param(p, Params::sortKeyClass), 2));
        // Reuses the small-build kernels, here with an indirect group count instead of the single
        // group of a small build.
        if (!indirect(kBVHKernelSmallBuild + keyClass, p, kBVHBlockClusterBuild)) return false;
        order();
        if (endsAfter(8)) return true;
        if (!indirect(85, p, kBVHBlockKernel85)) return false;
        return finish(r);
    }

private:
    Builder& _b;
    ComputeContext<S>& _c;
};

// Lets code that knows only the virtual interface reach the templated encoders. The overrides
// return void, so an encoding failure is not reported through it. The Tarn:: prefix is needed
// because the members hide the free functions of the same name.
template <class S>
class BuildEncodings final : public BVHBatchEncodings {
public:
    explicit BuildEncodings(RayTracingGPUBuilder<S>& b) : _b(b) {}
    void encodeBuildSmallBVHs(std::span<BVHSmallBuild> records, uint32_t keyClass, uint32_t config) override
    {
        Tarn::encodeBuildSmallBVHs(_b, records, keyClass, config);
    }
    void encodeBuildMediumBVHs(std::span<BVHMediumBuild> records) override { Tarn::encodeBuildMediumBVHs(_b, records); }

private:
    RayTracingGPUBuilder<S>& _b;
};

}  // namespace

// An empty span succeeds, while records without a compute context fail. keyClass matters only to
// the batched route; builds encoded alone read the class from their own record.
template <class S>
bool encodeBuildSmallBVHs(RayTracingGPUBuilder<S>& builder, std::span<BVHSmallBuild> records, uint32_t keyClass,
                          uint32_t pipelineConfig)
{
    if (records.empty() || !builder.computeContext) return records.empty();
    Encoder<S> e(builder);
    // Batching needs at least two records and a class from 0 to 2, as the class is added to the
    // first batched kernel's index. The size test counts records without a descriptor too, so a
    // batch may still shrink to one build.
    const bool alone = pipelineConfig == kBVHSmallBuildPipelineConfigAlone || records.size() < 2 || keyClass > 2;
    if (alone) {
        e.stagePipelines({69, 70, 71, 76, 75});
        return e.smallAlone(records);
    }
    e.stagePipelines({72, 73, 74, 76, 75});
    return e.smallBatched(records, keyClass);
}

template <class S>
bool encodeBuildMediumBVHs(RayTracingGPUBuilder<S>& builder, std::span<BVHMediumBuild> records)
{
    // This check also guarantees that front() below has an element; only that first record is
    // encoded.
    if (records.empty() || !builder.computeContext) return records.empty();
    Encoder<S> e(builder);
    return e.medium(records.front());
}

// The returned object keeps a reference to the builder, so the builder must outlive it.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHBuildEncodings(RayTracingGPUBuilder<S>& builder)
{
    return std::make_unique<BuildEncodings<S>>(builder);
}

// The template bodies are visible only in this source file, so each service class used elsewhere
// needs an instantiation here, or its callers fail to link.
#define TARN_BVH_SMALL_MEDIUM_INSTANCES(S)                                                                   \
    template bool encodeBuildSmallBVHs(RayTracingGPUBuilder<S>&, std::span<BVHSmallBuild>, uint32_t, uint32_t); \
    template bool encodeBuildMediumBVHs(RayTracingGPUBuilder<S>&, std::span<BVHMediumBuild>);                   \
    template std::unique_ptr<BVHBatchEncodings> makeBVHBuildEncodings(RayTracingGPUBuilder<S>&);
TARN_BVH_SMALL_MEDIUM_INSTANCES(HAL300::EncoderComputeServiceClasses)
TARN_BVH_SMALL_MEDIUM_INSTANCES(HAL300::EncoderComputeServiceClassesNext)

}  // namespace Tarn
