// A stand-in intersection pipeline set for the function-table tests: fixed, hand-chosen program
// addresses and template words per pipeline, an element taken from the device's intersection program
// heap when asked for, and counters of what the tables asked of it.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "device/tarn_device.h"
#include "memory/tarna_buffer.h"
#include "raytracing/intersection_table_set.h"

namespace TarnTest {

// Answers the function tables from constants and a few settable fields, so that a test can work
// out a heap entry by hand. Program addresses and words derive from the pipeline's index and the
// copy number, while calls that build or set something leave counters and values for the test to
// read back. A copy shares the variants and the state-load block but takes a heap element of its
// own.
class FakeIntersectionSet final : public Tarn::IntersectionTableSet {
public:
    static constexpr uint64_t kProgramBase = 0x7000000040ull;
    static constexpr uint64_t kProgramStride = 0x100;
    // Eighteen bits, so both halves of its split across an entry show up: 0xABCD fills the top of
    // word 0 and the remaining 2 the lowest bits of word 1.
    static constexpr uint32_t kWordA = 0x2ABCD;
    static constexpr uint32_t kWordB = 0xA00;

    FakeIntersectionSet(const Tarn::IntersectionProgramVariantSet::Variants& v, Tarn::Device& device,
                        uint32_t resourceIndex, Ref<GantryKilnResource> esl)
        : variants(v), eslBlock(std::move(esl)), _device(&device)
    {
        // 0xffffffff leaves the allocation empty; copy() recognises that state by an element index
        // of 0.
        if (resourceIndex != 0xffffffffu)
            element = Tarn::MempoolCore::RangeAllocation(*device._intersectionTableEntryPool, 1, resourceIndex);
        for (const auto& variant : variants)
            if (variant->excludedFromTables) excluded = true;
    }

    size_t pipelineCount() const override { return pipelines ? pipelines : variants.size(); }
    const Tarn::HAL300::IntersectionProgramVariant& variant(size_t i) const override { return *variants[i]; }
    uint32_t elementIndex() const override { return element.index(); }
    bool excludedFromTables() const override { return excluded; }
    void buildEslDataIfNeeded() override { ++builds; }
    Program program(size_t i) override
    {
        // Shares its counter with buildEslDataIfNeeded(), so builds is the sum of both kinds of
        // call.
        ++builds;
        Program p;
        // Program 3 of a first copy is at 0x7000000040 + 0x300 + 0x100000 = 0x7000100340. Copies
        // stay apart for up to 4096 programs.
        p.gpuAddress = kProgramBase + kProgramStride * i + copyNumber * 0x100000;
        p.cpuAddress = 0x1000 + i;
        p.size = 64;
        p.entryWordA = kWordA;
        p.entryWordB = kWordB + static_cast<uint32_t>(i);
        p.debugIdentifier = 0x500 + static_cast<uint32_t>(i);
        return p;
    }
    const GantryKilnResource* eslResource() override { return eslBlock.get(); }
    void forEachVariantResource(size_t, const std::function<void(const GantryKilnResource*)>& visit) const override
    {
        for (const auto& r : variantResources) visit(r.get());
    }
    std::shared_ptr<Tarn::IntersectionTableSet> copy() const override
    {
        auto c = std::make_shared<FakeIntersectionSet>(variants, *_device, element.index() ? 0 : 0xffffffffu, eslBlock);
        c->copyNumber = copyNumber + 1;
        c->variantResources = variantResources;
        c->pipelines = pipelines;
        // Carried over explicitly, since a test may set the flag by hand on a set whose variants
        // would not raise it.
        c->excluded = excluded;
        return c;
    }
    void setTableBufferSlots(uint64_t gpu, uint64_t, uint64_t size) override
    {
        tableSlotsGPU = gpu;
        tableSlotsSize = size;
    }

    Tarn::IntersectionProgramVariantSet::Variants variants;
    Ref<GantryKilnResource> eslBlock;
    std::vector<Ref<GantryKilnResource>> variantResources;
    Tarn::MempoolCore::RangeAllocation element;
    bool excluded = false;
    size_t pipelines = 0;  // programs without variants (variant() is not asked for them)
    std::atomic<int> builds{0};
    uint32_t copyNumber = 0;
    uint64_t tableSlotsGPU = 0;
    uint64_t tableSlotsSize = 0;

private:
    // Not owned: the device must outlive the set, as copy() takes the new element from it.
    Tarn::Device* _device;
};

// A small internal buffer standing for a set's state-load block.
inline Ref<GantryKilnResource> makeBlock(TarnSorrelFamilyDevice* api, uint64_t length = 256)
{
    TarnBuffer* b = TarnBuffer::alloc()->initInternalBufferWithDevice_length_options(api, length, 0);
    return Ref<GantryKilnResource>::adopt(b);
}

}  // namespace TarnTest
