// A build command end to end: the descriptor's build plan, a destination structure at an offset in its
// buffer, a scratch buffer, and the build entry called on the fixture's builder. Records and launches
// are read back through the GPU memory the command buffer's pools and private buffers hold.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/gantry/gpu_memory.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_small_medium_builds.h"
#include "tests/raytracing/bvh_builder_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {

using Params = Tarn::BVHSmallBuildParamsLayout;
using Subtree = Tarn::BVHSubtreeBuildRecordLayout;

// A field of a record the CPU can read at a GPU address.
inline uint64_t fieldAt(uint64_t gpuAddress, size_t size, const SysRecordField& f)
{
    const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress));
    if (!p) return ~uint64_t{0};
    return sysRecordGet(std::span<const uint8_t>(p, size), f).value_or(~uint64_t{0});
}
inline uint64_t fieldOf(const Tarn::BVHBuilderBuffer& b, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(b.cpuAddress, b.length), f).value_or(~uint64_t{0});
}

class BVHBuildTest : public BVHBuilderTest {
protected:
    static constexpr uint64_t kStructureOffset = 256;
    static constexpr uint64_t kScratchOffset = 40;  // placed at 64

    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        savedBuild = Tarn::bvhBuildTunables();
        open();
        builder->setLauncher(&launcher);
    }
    void TearDown() override
    {
        Tarn::bvhBuildTunables() = savedBuild;
        BVHBuilderTest::TearDown();
    }
    // Plans and enters one build of `api` (its kind replaced by `kind` when given); false when the entry
    // refused it.
    bool build(const KLNAccelerationStructureDescriptor& api, std::optional<Tarn::BuildKind> kind = std::nullopt,
               const std::function<void(Tarn::BVHDescriptor&)>& change = {})
    {
        descriptor.emplace(3, api, false);
        if (kind) descriptor->buildKind = *kind;
        if (change) change(*descriptor);
        plan = std::make_unique<Tarn::RayTracingGPUBuilderGen1::BuildPlan>();
        Tarn::RayTracingGPUBuilderGen1::planBuild(device.get(), *descriptor, *plan);
        structureBuffer = gpuBuffer(plan->structureSize + kStructureOffset + 1024);
        scratchBuffer = gpuBuffer(plan->buildScratchSize() + 1024);
        destination = TestStructure::make(structureBuffer.get(), kStructureOffset, plan->structureSize);
        return Tarn::encodeBuildAndEncodeRiaBvh(*builder, *descriptor, *plan, destination.get(), api,
                                                {scratchBuffer->_res.gpuAddress, scratchBuffer->_res.length()}, kScratchOffset);
    }
    // Where the scratch's persistent arrays begin (no temporary spills to the scratch buffer).
    uint64_t persistentBase() const { return scratchBuffer->_res.gpuAddress + 64; }
    uint64_t destinationAddress() const { return structureBuffer->_res.gpuAddress + kStructureOffset; }
    uint64_t destinationCapacity() const { return structureBuffer->_res.length() - kStructureOffset; }
    Tarn::BVHSmallBuild& small(uint32_t keyClass, size_t i = 0) { return builder->batches.back().smallBuilds[keyClass].at(i); }
    Tarn::BVHMediumBuild& medium() { return builder->batches.back().mediumBuilds.at(0); }

    RecordingLauncher launcher;
    Tarn::BVHBuildTunables savedBuild;
    std::optional<Tarn::BVHDescriptor> descriptor;
    std::unique_ptr<Tarn::RayTracingGPUBuilderGen1::BuildPlan> plan;
    Ref<TarnSorrelFamilyBuffer> structureBuffer, scratchBuffer;
    Ref<TestStructure> destination;
};

}  // namespace TarnTest
