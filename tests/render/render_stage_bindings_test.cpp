// The vertex and fragment binding blocks: what each setter writes into the stage's user and driver
// tables (read back as raw bytes at the table's fixed offsets), which dirty bits it sets, what inline
// bytes take from their pool, what the residency step enters into the kick's allocation list, and the
// refusal of slots outside the tables and of inline data no data buffer can hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "memory/tarna_resource_group_template.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"
#include "render/render_stage_bindings.h"
#include "tests/submission/submission_fixture.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_device_binding.h"

namespace TarnTest {
namespace {

using Tarn::RenderDirtyBits;
using Allocator = Tarn::HAL300::DataBufferAllocator;
using VertexBlock = Tarn::StageBindInfo<true>;
using FragmentBlock = Tarn::StageBindInfo<false>;

// Byte offsets of the user table, computed by hand from its layout.
constexpr size_t kGPUAddress = 0, kCPUAddress = 248, kTextures = 496, kSamplers = 16880, kStride = 17392,
                 kLength = 17516, kBounds = 17640, kBoundMask = 17888, kCompressedMask = 17904;
// Driver tables: vertex GPU array at 40, CPU array at 352; fragment at 48 and 360; the user table
// follows the vertex table after 752 bytes and the fragment table after 1944.
constexpr size_t kVertexDriverGPU = 40, kVertexDriverCPU = 352, kFragmentDriverGPU = 48, kFragmentDriverCPU = 360;

uint64_t u64(const void* base, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 8);
    return v;
}
uint32_t u32(const void* base, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
    return v;
}

// A kick list entry as a test expects it: its record and its usage flags.
struct ListedEntry {
    const GantryAllocationRecord* record;
    uint32_t flags;
};
// The list holds exactly `expected`, in that order.
void expectListHolds(const GantryResourceList& list, const std::vector<ListedEntry>& expected)
{
    ASSERT_EQ(list.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list.entries[i].record, expected[i].record) << i;
        EXPECT_EQ(list.entries[i].flags, expected[i].flags) << i;
    }
}

class StageBindingsTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        for (auto& c : table) c = {1024, 0, 0, 1};
        allocator = std::make_unique<Allocator>(table, storage, storage->resourceList, 0);
        allocator->initializeDataBuffer(3);
        allocator->initializeDataBuffer(4);
        services.device = core;
        services.apiDevice = device.get();
        services.dirtyBits = &dirty;
        services.dataBuffers = allocator.get();
        services.apiResourceList = &apiList;
        services.resourceList = &kickList;
        vertex = std::make_unique<VertexBlock>(services);
        fragment = std::make_unique<FragmentBlock>(services);
    }
    void TearDown() override
    {
        vertex.reset();
        fragment.reset();
        allocator.reset();
        if (cb) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }

    Ref<TarnSorrelFamilyTexture> newTexture(uint64_t compressionMode = 0)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = 70;
        d.width = d.height = 256;
        d.usage = KLNTextureUsageShaderRead;
        d.compressionMode = compressionMode;
        return device->newTextureWithDescriptor(d);
    }
    Ref<TarnSorrelFamilySampler> newSampler(bool customBorder, float lodMax = 1000.0f)
    {
        KLNSamplerDescriptor d;
        d.lodMaxClamp = lodMax;
        if (customBorder) {
            d.borderColor = KLNSamplerBorderColorCustom;
            d.pixelFormat = 80;
            d.customBorderColorValue[0] = 0x3f800000;  // 1.0
            d.customBorderColorValue[3] = 0x3f800000;
        }
        return device->newSamplerStateWithDescriptor(d);
    }
    // The allocation-list flags of a record in the kick's list, 0 when it is not there.
    uint32_t listed(const GantryAllocationRecord* r) const
    {
        auto it = kickList.byKernelId.find(r->kernelId);
        return it == kickList.byKernelId.end() ? 0 : kickList.entries[it->second].flags;
    }
    const uint8_t* vUser() const { return reinterpret_cast<const uint8_t*>(vertex->userArguments); }
    const uint8_t* fUser() const { return reinterpret_cast<const uint8_t*>(fragment->userArguments); }
    const uint8_t* vDriver() const { return reinterpret_cast<const uint8_t*>(vertex->driverArguments); }
    const uint8_t* fDriver() const { return reinterpret_cast<const uint8_t*>(fragment->driverArguments); }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
    std::unique_ptr<Allocator> allocator;
    RenderDirtyBits dirty;
    KLNResourceList apiList;
    GantryResourceList kickList;
    Tarn::StageBindingServices services;
    std::unique_ptr<VertexBlock> vertex;
    std::unique_ptr<FragmentBlock> fragment;
};

TEST_F(StageBindingsTest, UserTableFollowsTheDriverTableAndEmptyTexturesHoldTheNullDescriptors)
{
    EXPECT_EQ(vUser() - vDriver(), 752);
    EXPECT_EQ(fUser() - fDriver(), 1944);
    const Tarn::NullTextureDescriptors& null = core->textureBinding().nullTexture();
    for (uint32_t slot : {0u, 127u}) {
        SCOPED_TRACE(slot);
        const size_t e = kTextures + 128 * slot;
        for (size_t w = 0; w < 8; ++w) EXPECT_EQ(u64(fUser(), e + 8 * w), 0u) << w;
        for (size_t w = 0; w < 4; ++w) {
            EXPECT_EQ(u64(vUser(), e + 64 + 8 * w), null.first[w]);
            EXPECT_EQ(u64(vUser(), e + 96 + 8 * w), null.second[w]);
        }
    }
}

// One buffer bound at user and driver slots of both stages: the words at the hand-computed offsets,
// and the slot's dirty and residency bits.
TEST_F(StageBindingsTest, BufferSettersWriteTheSlotsFields)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(0x3000);
    const uint64_t x = b->_res.gpuAddress, y = reinterpret_cast<uint64_t>(b->_res.cpuAddress);
    struct Case {
        bool vertexStage;
        uint32_t slot;
        uint64_t offset, stride;
        uint64_t drawBits;
    };
    const Case cases[] = {
        {true, 0, 0x40, 12, 0xc0},
        {true, 30, 0x100, 0, 0xc0},
        {true, 31, 0x10, 0, 0xc0},
        {true, 69, 0x20, 0, 0xc0},
        {false, 2, 0x80, 0, 0x3000000000},
        {false, 45, 0x8, 0, 0x3000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.vertexStage ? "vertex " : "fragment ") << c.slot);
        dirty.clear();
        if (c.vertexStage) vertex->setVertexBuffer_offset_attributeStride_atIndex(b.get(), c.offset, c.stride, c.slot);
        else fragment->setFragmentBuffer_offset_atIndex(b.get(), c.offset, c.slot);
        const uint8_t* user = c.vertexStage ? vUser() : fUser();
        const uint8_t* driver = c.vertexStage ? vDriver() : fDriver();
        if (c.slot < 31) {
            EXPECT_EQ(u64(user, kGPUAddress + 8 * c.slot), x + c.offset);
            EXPECT_EQ(u64(user, kCPUAddress + 8 * c.slot), y + c.offset);
            EXPECT_EQ(u32(user, kLength + 4 * c.slot), 0x3000u);
            EXPECT_EQ(u32(user, kBounds + 8 * c.slot), 0x3000u);
            EXPECT_EQ(u32(user, kBounds + 8 * c.slot + 4), static_cast<uint32_t>(x >> 8));
            EXPECT_EQ(u32(user, kStride + 4 * c.slot), c.stride);
        } else {
            const size_t gpu = c.vertexStage ? kVertexDriverGPU : kFragmentDriverGPU;
            const size_t cpu = c.vertexStage ? kVertexDriverCPU : kFragmentDriverCPU;
            EXPECT_EQ(u64(driver, gpu + 8 * (c.slot - 31)), x + c.offset);
            EXPECT_EQ(u64(driver, cpu + 8 * (c.slot - 31)), y + c.offset);
        }
        const RenderDirtyBits::StageBits& s = dirty.stage(c.vertexStage ? 0 : 3);
        const uint64_t bit = uint64_t{1} << (c.slot & 63);
        EXPECT_EQ(s.bufferDirty.words[c.slot >> 6], bit);
        EXPECT_EQ(s.bufferBind.words[c.slot >> 6], bit);
        EXPECT_EQ(dirty.drawDirtyBits, c.drawBits);
        EXPECT_EQ(s.flags, 0u);
        const auto& records = c.vertexStage ? vertex->boundBufferResources : fragment->boundBufferResources;
        EXPECT_EQ(records[c.slot], &b->_res);
    }
    EXPECT_TRUE(apiList.contains(b.get()));

    // A null buffer empties the slot; the vertex stride is still stored.
    vertex->setVertexBuffer_offset_attributeStride_atIndex(nullptr, 0x40, 7, 0);
    for (size_t off : {kGPUAddress, kCPUAddress}) EXPECT_EQ(u64(vUser(), off), 0u);
    EXPECT_EQ(u32(vUser(), kLength), 0u);
    EXPECT_EQ(u64(vUser(), kBounds), 0u);
    EXPECT_EQ(u32(vUser(), kStride), 7u);
    EXPECT_EQ(vertex->boundBufferResources[0], nullptr);
    EXPECT_EQ(vertex->bufferGPUBases[0], 0u);
    vertex->setVertexBuffer_offset_atIndex(nullptr, 0, 69);
    EXPECT_EQ(u64(vDriver(), kVertexDriverGPU + 8 * 38), 0u);
    EXPECT_EQ(u64(vDriver(), kVertexDriverCPU + 8 * 38), 0u);
}

TEST_F(StageBindingsTest, BufferRangesRecordEachBuffersLengthAndSetTheirBitsPerHalf)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(256), b = newBuffer(512), c = newBuffer(1024);
    GantryKilnResource* buffers[] = {a.get(), b.get(), c.get()};
    const uint64_t offsets[] = {0, 16, 32};
    fragment->setFragmentBuffers_offsets_withRange(buffers, offsets, KLNRange{0, 3});
    EXPECT_EQ(u32(fUser(), kLength + 0), 256u);
    EXPECT_EQ(u32(fUser(), kLength + 4), 512u);
    EXPECT_EQ(u32(fUser(), kLength + 8), 1024u);
    EXPECT_EQ(u64(fUser(), kGPUAddress + 16), c->_res.gpuAddress + 32);
    EXPECT_EQ(dirty.stage(3).bufferDirty.words[0], 0x7u);
    EXPECT_EQ(dirty.stage(3).bufferBind.words[0], 0x7u);
    EXPECT_EQ(dirty.drawDirtyBits, 0x3000000000u);

    // A range across the 64-bit boundary, with strides; slot 62 is a driver slot (no stride).
    std::vector<GantryKilnResource*> many(8, a.get());
    const uint64_t zeros[8] = {}, strides[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    vertex->setVertexBuffers_offsets_attributeStrides_withRange(many.data(), zeros, strides, KLNRange{28, 8});
    EXPECT_EQ(dirty.stage(0).bufferDirty.words[0], 0xff0000000ull);
    vertex->setVertexBuffers_offsets_withRange(many.data(), zeros, KLNRange{60, 8});
    EXPECT_EQ(dirty.stage(0).bufferDirty.words[0], 0xf000000ff0000000ull);
    EXPECT_EQ(dirty.stage(0).bufferDirty.words[1], 0xfu);
    EXPECT_EQ(dirty.stage(0).bufferBind.words[1], 0xfu);
    EXPECT_EQ(u32(vUser(), kStride + 4 * 28), 1u);
    EXPECT_EQ(u32(vUser(), kStride + 4 * 30), 3u);
}

// The residency steps walk a stage's slot masks: every set slot once, in increasing order, across both
// halves (words written by hand).
TEST(SlotMask128Test, EachSetSlotIsVisitedOnceInIncreasingOrder)
{
    struct Case {
        const char* name;
        uint64_t low, high;
        std::vector<uint32_t> slots;
    };
    const Case cases[] = {
        {"empty", 0, 0, {}},
        {"slot 0", 0x1, 0, {0}},
        {"low half only", 0x8000000000000005ull, 0, {0, 2, 63}},
        {"high half only", 0, 0x8000000000000001ull, {64, 127}},
        {"both halves", 0x8000000000000000ull, 0x3, {63, 64, 65}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tarn::SlotMask128 mask{{c.low, c.high}};
        std::vector<uint32_t> seen;
        mask.forEach([&](uint32_t slot) { seen.push_back(slot); });
        EXPECT_EQ(seen, c.slots);
    }
}

// Inline bytes: fresh 16-aligned space every call, the worst case committed, the fields they fill.
TEST_F(StageBindingsTest, InlineBytesTakeFreshAlignedSpace)
{
    struct Case {
        uint64_t length;
        uint64_t advance;    // cursor movement from the aligned start
        uint64_t committed;  // reservation mark minus the cursor before the call
    };
    const Case cases[] = {{1, 16, 31}, {16, 16, 31}, {17, 32, 47}, {40, 48, 63}};
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    Allocator::PoolState& pool = allocator->state(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_NE(allocator->allocate(3, 1, 1), nullptr);  // leaves the cursor unaligned
        uint8_t* const before = pool.position;
        uint8_t* const aligned = before + ((16 - (reinterpret_cast<uintptr_t>(before) & 15)) & 15);
        dirty.clear();
        vertex->setVertexBytes_length_attributeStride_atIndex(data.data(), c.length, 20, 4);
        EXPECT_EQ(pool.position, aligned + c.advance);
        EXPECT_EQ(pool.reservedEnd, before + c.committed);
        EXPECT_EQ(std::memcmp(aligned, data.data(), c.length), 0);
        const uint64_t gpu = reinterpret_cast<uint64_t>(aligned) + pool.gpuDelta;
        EXPECT_EQ(u64(vUser(), kGPUAddress + 32), gpu);
        EXPECT_EQ(u32(vUser(), kLength + 16), c.length);
        EXPECT_EQ(u32(vUser(), kBounds + 32), c.length);
        EXPECT_EQ(u32(vUser(), kBounds + 36), static_cast<uint32_t>(gpu >> 8));
        EXPECT_EQ(u32(vUser(), kStride + 16), 20u);
        EXPECT_EQ(vertex->boundBufferResources[4], &cb->commandBufferStorage()->poolBuffers[3].resource->_res);
        // Only the argument bit: the pool's buffer is resident already.
        EXPECT_EQ(dirty.drawDirtyBits, 0x40u);
        EXPECT_EQ(dirty.stage(0).bufferDirty.words[0], 0x10u);
        EXPECT_EQ(dirty.stage(0).bufferBind.words[0], 0u);
    }

    // Fragment bytes go to pool 4; at a driver slot only the driver GPU address and the record change.
    uint8_t* const before4 = allocator->state(4).position;
    fragment->setFragmentBytes_length_atIndex(data.data(), 8, 40);
    EXPECT_GT(allocator->state(4).position, before4);
    EXPECT_EQ(u64(fDriver(), kFragmentDriverGPU + 8 * 9) & 15, allocator->state(4).gpuDelta & 15);
    EXPECT_NE(u64(fDriver(), kFragmentDriverGPU + 8 * 9), 0u);
    EXPECT_EQ(u64(fDriver(), kFragmentDriverCPU + 8 * 9), 0u);
    EXPECT_EQ(dirty.drawDirtyBits & 0x7000000000ull, 0x1000000000ull);
}

TEST_F(StageBindingsTest, InlineBytesLeaveTheCPUAddressAndTheBasesOfTheLastBuffer)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(4096);
    const uint64_t x = b->_res.gpuAddress, y = reinterpret_cast<uint64_t>(b->_res.cpuAddress);
    const uint8_t bytes[24] = {1, 2, 3};
    vertex->setVertexBuffer_offset_atIndex(b.get(), 64, 3);
    vertex->setVertexBytes_length_atIndex(bytes, 24, 3);
    EXPECT_EQ(u64(vUser(), kCPUAddress + 24), y + 64) << "inline bytes do not write the CPU address";
    EXPECT_EQ(u32(vUser(), kStride + 12), 0u);
    dirty.clear();
    vertex->setVertexBufferOffset_attributeStride_atIndex(32, 9, 3);
    EXPECT_EQ(u64(vUser(), kGPUAddress + 24), x + 32);
    EXPECT_EQ(u64(vUser(), kCPUAddress + 24), y + 32);
    EXPECT_EQ(u32(vUser(), kBounds + 24), 24u) << "the bounds length comes from the slot's recorded length";
    EXPECT_EQ(u32(vUser(), kStride + 12), 9u);
    EXPECT_EQ(dirty.drawDirtyBits, 0x40u);
    EXPECT_EQ(dirty.stage(0).bufferDirty.words[0], 0x8u);
    EXPECT_EQ(dirty.stage(0).bufferBind.words[0], 0u);

    // A slot never bound with a buffer: the bare offset.
    fragment->setFragmentBufferOffset_atIndex(0x1230, 5);
    EXPECT_EQ(u64(fUser(), kGPUAddress + 40), 0x1230u);
    EXPECT_EQ(u64(fUser(), kCPUAddress + 40), 0x1230u);
    fragment->setFragmentBufferOffset_atIndex(0x40, 50);
    EXPECT_EQ(u64(fDriver(), kFragmentDriverGPU + 8 * 19), 0x40u);
}

TEST_F(StageBindingsTest, TextureEntriesMasksAndTheSingleSlotFlag)
{
    Ref<TarnSorrelFamilyTexture> compressed = newTexture(), plain = newTexture(2);
    ASSERT_TRUE(compressed && plain);
    ASSERT_NE(compressed->impl()->compressedLevelCount(), 0u);
    ASSERT_EQ(plain->impl()->compressedLevelCount(), 0u);
    const Tarn::HAL300::Texture& tc = *compressed->impl();

    fragment->setFragmentTexture_atIndex(compressed.get(), 5);
    const size_t e = kTextures + 5 * 128;
    for (size_t w = 0; w < 4; ++w) {
        EXPECT_EQ(u64(fUser(), e + 8 * w), tc.readState[w]) << w;
        EXPECT_EQ(u64(fUser(), e + 64 + 8 * w), tc.readState[w]) << w;
        EXPECT_EQ(u64(fUser(), e + 96 + 8 * w), tc.writeState[w]) << w;
    }
    EXPECT_EQ(u64(fUser(), e + 32), tc.writeState[0]);
    EXPECT_EQ(u64(fUser(), e + 40), tc.writeState[1]);
    EXPECT_EQ(u64(fUser(), e + 48), compressed->impl()->resourceIndex);
    EXPECT_EQ(u64(fUser(), e + 56), compressed->impl()->resourceIndex);
    EXPECT_NE(compressed->impl()->resourceIndex, 0u);
    EXPECT_EQ(u64(fUser(), kBoundMask), 0x20u);
    EXPECT_EQ(u64(fUser(), kCompressedMask), 0x20u);
    EXPECT_EQ(fragment->boundTextureResources[5][0], &compressed->_res);
    EXPECT_EQ(fragment->boundTextureResources[5][1], nullptr);
    EXPECT_TRUE(apiList.contains(compressed.get()));

    // An uncompressed texture in the same slot, at slot 100 (second mask word), then null.
    fragment->setFragmentTexture_atIndex(plain.get(), 5);
    fragment->setFragmentTexture_atIndex(plain.get(), 100);
    EXPECT_EQ(u64(fUser(), kBoundMask), 0x20u);
    EXPECT_EQ(u64(fUser(), kBoundMask + 8), uint64_t{1} << 36);
    EXPECT_EQ(u64(fUser(), kCompressedMask), 0u);
    dirty.clear();
    fragment->setFragmentTexture_atIndex(nullptr, 5);
    const Tarn::NullTextureDescriptors& null = core->textureBinding().nullTexture();
    for (size_t w = 0; w < 8; ++w) EXPECT_EQ(u64(fUser(), e + 8 * w), 0u) << w;
    for (size_t w = 0; w < 4; ++w) {
        EXPECT_EQ(u64(fUser(), e + 64 + 8 * w), null.first[w]);
        EXPECT_EQ(u64(fUser(), e + 96 + 8 * w), null.second[w]);
    }
    EXPECT_EQ(u64(fUser(), kBoundMask), 0u);
    EXPECT_EQ(fragment->boundTextureResources[5][0], nullptr);
    EXPECT_EQ(dirty.stage(3).textureBind.words[0], 0x20u) << "the residency bit is set for an emptied slot";
    EXPECT_EQ(dirty.drawDirtyBits, 0x5000000000u);
    EXPECT_EQ(services.fragmentTextureCounts[0] + services.fragmentTextureCounts[1], 3u);
}

// The compressed-texture mask follows the texture's compressed level count, not whether it has
// compression metadata: a texture's first binding in a slot (entered into the API list) and its binding
// again (found there), through the single-slot setter and the range setter.
TEST_F(StageBindingsTest, TheCompressedMaskFollowsTheCompressedLevelCount)
{
    Ref<TarnSorrelFamilyTexture> compressed = newTexture(), plain = newTexture(2), other = newTexture(2);
    ASSERT_TRUE(compressed && plain && other);
    Tarn::CompressionMetadataGen2* metadata = compressed->impl()->compressionMetadata.get();
    ASSERT_TRUE(metadata);
    ASSERT_EQ(plain->impl()->compressionMetadata.get(), nullptr);
    const uint32_t levels = metadata->compressedLevelCount;
    ASSERT_GT(levels, 0u);
    struct Case {
        const char* name;
        TarnSorrelFamilyTexture* texture;
        uint32_t levels;  // written into the metadata for the row (the compressed texture only)
        uint64_t bit;     // the slot's bit in the mask's second word (slot 70)
    };
    const Case cases[] = {
        {"compressed levels", compressed.get(), levels, uint64_t{1} << 6},
        {"metadata without a compressed level", compressed.get(), 0, 0},
        {"no metadata", plain.get(), levels, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metadata->compressedLevelCount = c.texture == compressed.get() ? c.levels : levels;
        apiList.clear();
        fragment->setFragmentTexture_atIndex(other.get(), 70);
        fragment->setFragmentTexture_atIndex(c.texture, 70);
        EXPECT_EQ(u64(fUser(), kCompressedMask + 8), c.bit) << "entered into the API list";
        fragment->setFragmentTexture_atIndex(other.get(), 70);
        EXPECT_EQ(u64(fUser(), kCompressedMask + 8), 0u);
        fragment->setFragmentTexture_atIndex(c.texture, 70);
        EXPECT_EQ(u64(fUser(), kCompressedMask + 8), c.bit) << "found in the API list";
        TarnSorrelFamilyTexture* range[] = {c.texture};
        fragment->setFragmentTexture_atIndex(other.get(), 70);
        fragment->setFragmentTextures_withRange(range, KLNRange{70, 1});
        EXPECT_EQ(u64(fUser(), kCompressedMask + 8), c.bit) << "the range setter";
        EXPECT_EQ(apiList.size(), 2u);
    }
    metadata->compressedLevelCount = levels;
}

// Which texture setters set bit 4 of the stage's flag word, and the bits each sets.
TEST_F(StageBindingsTest, OnlySingleSlotTextureSettersSetTheStageFlag)
{
    Ref<TarnSorrelFamilyTexture> t = newTexture();
    Ref<TarnSorrelFamilySampler> s = newSampler(false);
    TarnSorrelFamilyTexture* list[] = {t.get(), nullptr};
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t stage;
        uint64_t flags, textureWord, samplerWord, drawBits;
    };
    const Case cases[] = {
        {"setVertexTexture:atIndex:", [&] { vertex->setVertexTexture_atIndex(t.get(), 3); }, 0, 0x10, 0x8, 0, 0x140},
        {"setVertexTextures:withRange:", [&] { vertex->setVertexTextures_withRange(list, {3, 2}); }, 0, 0, 0x18, 0, 0x140},
        {"setFragmentTexture:atIndex:", [&] { fragment->setFragmentTexture_atIndex(t.get(), 1); }, 3, 0x10, 0x2, 0,
         0x5000000000},
        {"setFragmentTextures:withRange:", [&] { fragment->setFragmentTextures_withRange(list, {1, 2}); }, 3, 0, 0x6, 0,
         0x5000000000},
        {"setFragmentTexture:atTextureIndex:samplerState:atSamplerIndex:",
         [&] { fragment->setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(t.get(), 1, s.get(), 2); }, 3, 0,
         0x2, 0x4, 0x5000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dirty.clear();
        c.call();
        const RenderDirtyBits::StageBits& b = dirty.stage(c.stage);
        EXPECT_EQ(b.flags, c.flags);
        EXPECT_EQ(b.textureDirty.words[0], c.textureWord);
        EXPECT_EQ(b.textureBind.words[0], c.textureWord);
        EXPECT_EQ(b.samplerDirty.words[0], c.samplerWord);
        EXPECT_EQ(dirty.drawDirtyBits, c.drawBits);
    }
    EXPECT_EQ(u64(fUser(), kSamplers + 64), s->resourceIndex());
}

TEST_F(StageBindingsTest, SamplerEntriesCopyTheBorderColourOnlyWhenTheWordAsksForIt)
{
    Ref<TarnSorrelFamilySampler> custom = newSampler(true), plain = newSampler(false);
    ASSERT_TRUE(custom && plain);
    const uint32_t* border = custom->impl().borderValue();
    fragment->setFragmentSamplerState_atIndex(custom.get(), 3);
    const size_t e = kSamplers + 3 * 32;
    EXPECT_EQ(u64(fUser(), e), custom->resourceIndex());
    EXPECT_EQ(u64(fUser(), e + 8), custom->impl().word());
    EXPECT_EQ((u64(fUser(), e + 8) >> 61) & 3, 3u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(u32(fUser(), e + 16 + 4 * i), border[i]) << i;
    EXPECT_EQ(dirty.stage(3).samplerDirty.words[0], 0x8u);
    EXPECT_EQ(dirty.drawDirtyBits, 0x1000000000u);

    // Another border mode leaves bytes 16-31 as they were; null clears only bytes 0-15.
    TarnSorrelFamilySampler* range[] = {plain.get(), nullptr};
    fragment->setFragmentSamplerStates_withRange(range, {3, 2});
    EXPECT_EQ(u64(fUser(), e), plain->resourceIndex());
    EXPECT_EQ(u64(fUser(), e + 8), plain->impl().word());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(u32(fUser(), e + 16 + 4 * i), border[i]) << i;
    vertex->setVertexSamplerState_atIndex(custom.get(), 15);
    vertex->setVertexSamplerState_atIndex(nullptr, 15);
    EXPECT_EQ(u64(vUser(), kSamplers + 15 * 32), 0u);
    EXPECT_EQ(u64(vUser(), kSamplers + 15 * 32 + 8), 0u);
    EXPECT_EQ(u32(vUser(), kSamplers + 15 * 32 + 16), border[0]);
    EXPECT_EQ(dirty.stage(3).samplerDirty.words[0], 0x18u);
    EXPECT_EQ(dirty.stage(0).samplerDirty.words[0], 0x8000u);
}

TEST_F(StageBindingsTest, LODClampedSamplersAreTheDevicesDeduplicatedSamplers)
{
    Ref<TarnSorrelFamilySampler> s = newSampler(false);
    vertex->setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(s.get(), 1, 2, 0);
    const uint64_t first = u64(vUser(), kSamplers);
    EXPECT_NE(first, s->resourceIndex());
    // The derived sampler stays alive while bound: the same one comes back for the same clamps.
    vertex->setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(s.get(), 1, 2, 1);
    EXPECT_EQ(u64(vUser(), kSamplers + 32), first);
    Ref<TarnSorrelFamilySampler> derived = core->findOrCreateSamplerWithOverride(s.get(), device.get(), 1, 2, false);
    EXPECT_EQ(derived->resourceIndex(), first);
    EXPECT_EQ(u64(vUser(), kSamplers + 8), derived->impl().word());

    TarnSorrelFamilySampler* samplers[] = {s.get(), nullptr};
    const float mins[] = {3, 0}, maxs[] = {4, 0};
    fragment->setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, mins, maxs, {0, 2});
    Ref<TarnSorrelFamilySampler> other = core->findOrCreateSamplerWithOverride(s.get(), device.get(), 3, 4, false);
    EXPECT_EQ(u64(fUser(), kSamplers), other->resourceIndex());
    EXPECT_EQ(u64(fUser(), kSamplers + 32), 0u);
    fragment->setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(nullptr, 3, 4, 0);
    EXPECT_EQ(u64(fUser(), kSamplers), 0u);
    EXPECT_EQ(dirty.stage(3).samplerDirty.words[0], 0x3u);
}

// Slots outside the tables, null arrays and inline data no data buffer holds: reported, nothing
// written, no dirty bit.
TEST_F(StageBindingsTest, RefusedBindingsReportAndWriteNothing)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(256);
    Ref<TarnSorrelFamilyTexture> t = newTexture();
    Ref<TarnSorrelFamilySampler> s = newSampler(false);
    GantryKilnResource* buffers[3] = {b.get(), b.get(), b.get()};
    TarnSorrelFamilyTexture* textures[2] = {t.get(), t.get()};
    TarnSorrelFamilySampler* samplers[2] = {s.get(), s.get()};
    const uint64_t offsets[3] = {};
    std::vector<uint8_t> huge(8u << 20, 0x5a);
    const uint8_t small[4] = {};
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"buffer 70", [&] { vertex->setVertexBuffer_offset_atIndex(b.get(), 0, 70); },
         "buffer index 70 is outside the 70 buffer slots"},
        {"offset 70", [&] { fragment->setFragmentBufferOffset_atIndex(0, 70); },
         "buffer index 70 is outside the 70 buffer slots"},
        {"bytes 4294967295", [&] { fragment->setFragmentBytes_length_atIndex(small, 4, 0xffffffffu); },
         "buffer index 4294967295 is outside the 70 buffer slots"},
        {"buffers 68+3", [&] { fragment->setFragmentBuffers_offsets_withRange(buffers, offsets, {68, 3}); },
         "buffer range 68+3 is outside the 70 buffer slots"},
        {"buffers with a wrapping range",
         [&] { vertex->setVertexBuffers_offsets_withRange(buffers, offsets, {~uint64_t{0}, 2}); },
         "buffer range 18446744073709551615+2 is outside the 70 buffer slots"},
        {"texture 128", [&] { fragment->setFragmentTexture_atIndex(t.get(), 128); },
         "texture index 128 is outside the 128 texture slots"},
        {"textures 127+2", [&] { vertex->setVertexTextures_withRange(textures, {127, 2}); },
         "texture range 127+2 is outside the 128 texture slots"},
        {"sampler 16", [&] { fragment->setFragmentSamplerState_atIndex(s.get(), 16); },
         "sampler index 16 is outside the 16 sampler slots"},
        {"clamped sampler 16", [&] { vertex->setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(s.get(), 0, 1, 16); },
         "sampler index 16 is outside the 16 sampler slots"},
        {"samplers 15+2", [&] { fragment->setFragmentSamplerStates_withRange(samplers, {15, 2}); },
         "sampler range 15+2 is outside the 16 sampler slots"},
        {"texture with sampler 16",
         [&] { fragment->setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(t.get(), 0, s.get(), 16); },
         "sampler index 16 is outside the 16 sampler slots"},
        {"null buffer array", [&] { fragment->setFragmentBuffers_offsets_withRange(nullptr, offsets, {0, 2}); },
         "no buffer or offset array given for 2 slots"},
        {"null bytes", [&] { vertex->setVertexBytes_length_atIndex(nullptr, 8, 0); },
         "no bytes given for 8 bytes of inline data"},
        {"8 MiB of inline bytes", [&] { vertex->setVertexBytes_length_atIndex(huge.data(), huge.size(), 0); },
         "8388608 bytes of inline data do not fit into a data buffer"},
    };
    std::vector<uint8_t> vBefore(vUser(), vUser() + sizeof(Tarn::HAL300::FixedLayoutUserArgumentTable));
    std::vector<uint8_t> fBefore(fUser(), fUser() + sizeof(Tarn::HAL300::FixedLayoutUserArgumentTable));
    std::vector<uint8_t> vDriverBefore(vDriver(), vDriver() + 752), fDriverBefore(fDriver(), fDriver() + 1944);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        c.call();
        EXPECT_EQ(reportedMessages(), std::vector<std::string>{c.message});
        EXPECT_EQ(std::memcmp(vBefore.data(), vUser(), vBefore.size()), 0);
        EXPECT_EQ(std::memcmp(fBefore.data(), fUser(), fBefore.size()), 0);
        EXPECT_EQ(std::memcmp(vDriverBefore.data(), vDriver(), 752), 0);
        EXPECT_EQ(std::memcmp(fDriverBefore.data(), fDriver(), 1944), 0);
        EXPECT_EQ(dirty.drawDirtyBits, 0u);
        EXPECT_EQ(dirty.stage(0).flags | dirty.stage(3).flags, 0u);
        EXPECT_EQ(vertex->boundBufferResources[0], nullptr);
    }
    EXPECT_EQ(apiList.size(), 0u);
    KLNClearReportedFailures();
}

// The residency step of one slot: what reaches the kick's allocation list, with which usage.
TEST_F(StageBindingsTest, BufferResidencyBySlotKind)
{
    // Small buffers may share one allocation; the placeholder must be an allocation of its own.
    Ref<TarnSorrelFamilyTexture> placeholder = newTexture();
    services.emptySlotRecord = &placeholder->_res;
    struct Case {
        const char* name;
        bool vertexStage;
        uint32_t slot;
        bool bound;
        uint32_t usage;  // vertex usage; fragment: 8 means written
        bool bindEmpty;
        uint32_t bufferFlags, placeholderFlags;
    };
    const Case cases[] = {
        {"vertex read", true, 3, true, 1, false, 1, 0},
        {"vertex written", true, 3, true, 3, false, 3, 0},
        {"sampler heap slot 52", true, 52, true, 3, false, 0x80, 0},
        {"reserved slot 47 empty", true, 47, false, 1, true, 0, 0},
        {"heap slot 54 empty", true, 54, false, 1, true, 0, 0},
        {"empty, bound empty", true, 3, false, 1, true, 0, 1},
        {"empty, not bound", true, 3, false, 1, false, 0, 0},
        {"fragment read", false, 40, true, 0, false, 4, 0},
        {"fragment written", false, 40, true, 8, false, 12, 0},
        {"fragment empty, bound empty", false, 2, false, 8, true, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kickList.clear();
        Ref<TarnSorrelFamilyBuffer> b = newBuffer(4096);
        if (c.vertexStage) {
            vertex->setVertexBuffer_offset_atIndex(c.bound ? b.get() : nullptr, 0, c.slot);
            vertex->bindVertexBufferResource(c.slot, c.usage, c.bindEmpty);
        } else {
            fragment->setFragmentBuffer_offset_atIndex(c.bound ? b.get() : nullptr, 0, c.slot);
            fragment->bindFragmentBufferResource(c.slot, c.usage == 8, c.bindEmpty);
        }
        EXPECT_EQ(listed(&b->_res), c.bufferFlags);
        EXPECT_EQ(listed(&placeholder->_res), c.placeholderFlags);
        EXPECT_EQ(kickList.entries.size(), (c.bufferFlags ? 1u : 0u) + (c.placeholderFlags ? 1u : 0u));
    }
    // A per-kick driver slot emptied at the start of a kick is skipped until bound again.
    Ref<TarnSorrelFamilyBuffer> heapChunk = newBuffer(4096);
    vertex->setVertexBuffer_offset_atIndex(heapChunk.get(), 0, 52);
    vertex->clearDriverSlot(52);
    EXPECT_EQ(u64(vDriver(), kVertexDriverGPU + 8 * 21), 0u);
    EXPECT_EQ(u64(vDriver(), kVertexDriverCPU + 8 * 21), 0u);
    kickList.clear();
    vertex->bindVertexBufferResource(52, 1, true);
    EXPECT_TRUE(kickList.entries.empty());
    // A device that skips empty fragment slots enters nothing for them.
    kickList.clear();
    services.skipEmptyFragmentBufferSlots = true;
    fragment->bindFragmentBufferResource(2, false, true);
    EXPECT_TRUE(kickList.entries.empty());
}

TEST_F(StageBindingsTest, FragmentTextureResidencyAndTheSampledDepthAttachment)
{
    Ref<TarnSorrelFamilyTexture> t = newTexture(), depth = newTexture();
    fragment->setFragmentTexture_atIndex(t.get(), 7);
    fragment->bindFragmentTextureResources(7, false);
    EXPECT_EQ(listed(&t->_res), 4u);
    fragment->bindFragmentTextureResources(7, true);
    EXPECT_EQ(listed(&t->_res), 12u);
    fragment->bindFragmentTextureResources(8, true);  // not bound: nothing
    EXPECT_EQ(kickList.entries.size(), 1u);

    services.depthAttachment = &depth->_res;
    fragment->bindFragmentTextureResources(7, false);
    EXPECT_FALSE(services.fragmentSamplesDepthAttachment);
    fragment->setFragmentTexture_atIndex(depth.get(), 9);
    fragment->bindFragmentTextureResources(9, false);
    EXPECT_TRUE(services.fragmentSamplesDepthAttachment);
}

// The draw's residency loops of a stage: each slot of the mask that holds a resource (a texture: that the
// table marks as bound) enters it once, in slot order, read or, where the written mask has the slot,
// written; an empty slot enters nothing (not even the empty-slot placeholder), nor a slot past the stage's.
TEST_F(StageBindingsTest, TheDrawsSlotLoopsEnterEachHeldSlotInSlotOrderWithItsUsage)
{
    Ref<TarnSorrelFamilyTexture> placeholder = newTexture();
    services.emptySlotRecord = &placeholder->_res;
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(0x10000), b = newBuffer(0x10000);
    Ref<TarnSorrelFamilyTexture> t = newTexture(), u = newTexture();
    ASSERT_NE(a->_res.kernelId, b->_res.kernelId);
    // b before a in slot order at both stages; textures at 3 and 100.
    vertex->setVertexBuffer_offset_atIndex(b.get(), 0, 2);
    vertex->setVertexBuffer_offset_atIndex(a.get(), 0, 5);
    fragment->setFragmentBuffer_offset_atIndex(b.get(), 0, 1);
    fragment->setFragmentBuffer_offset_atIndex(a.get(), 0, 7);
    fragment->setFragmentTexture_atIndex(t.get(), 3);
    fragment->setFragmentTexture_atIndex(u.get(), 100);
    using Mask = Tarn::SlotMask128;
    enum Loop { kVertexBuffers, kFragmentBuffers, kFragmentTextures };
    using Entry = ListedEntry;
    struct Case {
        const char* name;
        Loop loop;
        Mask slots, written, bound;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"vertex, both read", kVertexBuffers, Mask::of({5, 2}), {}, {}, {{&b->_res, 1}, {&a->_res, 1}}},
        {"vertex, slot 5 written, empty 6, past the slots 100", kVertexBuffers, Mask::of({2, 5, 6, 100}), Mask::of({5}), {},
         {{&b->_res, 1}, {&a->_res, 3}}},
        {"vertex, nothing", kVertexBuffers, {}, Mask::of({2}), {}, {}},
        {"fragment, slot 1 written, empty 3", kFragmentBuffers, Mask::of({1, 3, 7}), Mask::of({1}), {},
         {{&b->_res, 12}, {&a->_res, 4}}},
        {"fragment, only slot 7", kFragmentBuffers, Mask::of({7}), Mask::of({1}), {}, {{&a->_res, 4}}},
        {"textures, 100 written, 9 not bound", kFragmentTextures, Mask::of({3, 9, 100}), Mask::of({100}),
         Mask::of({3, 100}), {{&t->_res, 4}, {&u->_res, 12}}},
        {"textures, 3 held but not marked bound", kFragmentTextures, Mask::of({3, 100}), {}, Mask::of({100}),
         {{&u->_res, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kickList.clear();
        if (c.loop == kVertexBuffers) vertex->bindVertexBufferSlots(c.slots, c.written);
        if (c.loop == kFragmentBuffers) fragment->bindFragmentBufferSlots(c.slots, c.written);
        if (c.loop == kFragmentTextures) fragment->bindFragmentTextureSlots(c.slots, c.written, c.bound);
        expectListHolds(kickList, c.entries);
    }
    // Entered again into the same list with a wider usage: the entry widens where it is.
    kickList.clear();
    vertex->bindVertexBufferSlots(Mask::of({2}), {});
    vertex->bindVertexBufferSlots(Mask::of({2, 5}), Mask::of({2}));
    ASSERT_EQ(kickList.entries.size(), 2u);
    EXPECT_EQ(kickList.entries[0].record, &b->_res);
    EXPECT_EQ(kickList.entries[0].flags, 3u);
    EXPECT_EQ(kickList.entries[1].record, &a->_res);
    EXPECT_EQ(kickList.entries[1].flags, 1u);
}

// A slot's resource entered at the list's present stamp is not looked for again by the next draw, but
// every change between two draws that the list does not hold yet is entered: the list emptied, another
// list, a wider usage, another buffer at the slot, the buffer's allocation changed, a second resource.
// After each draw the whole list is checked, entry by entry.
TEST_F(StageBindingsTest, EachChangeBetweenTwoDrawsIsEnteredAgainAfterTheSlotWasListed)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(0x10000), b = newBuffer(0x10000), c = newBuffer(0x10000),
                                moved = newBuffer(0x10000);
    ASSERT_NE(a->_res.kernelId, b->_res.kernelId);
    const uint32_t allocationOfA = a->_res.kernelId;
    ASSERT_NE(allocationOfA, moved->_res.kernelId);
    GantryResourceList otherList;
    using Mask = Tarn::SlotMask128;
    Mask written;
    using Entry = ListedEntry;
    struct Step {
        const char* name;
        std::function<void()> before;
        const GantryResourceList* list;  // the kick's list after the step
        std::vector<Entry> entries;
    };
    const Step steps[] = {
        {"first draw", [&] { vertex->setVertexBuffer_offset_atIndex(a.get(), 0, 2); }, &kickList, {{&a->_res, 1}}},
        {"nothing changed", [] {}, &kickList, {{&a->_res, 1}}},
        {"the same buffer at another offset", [&] { vertex->setVertexBuffer_offset_atIndex(a.get(), 64, 2); }, &kickList,
         {{&a->_res, 1}}},
        {"the list cleared", [&] { kickList.clear(); }, &kickList, {{&a->_res, 1}}},
        {"another list", [&] { services.resourceList = &otherList; }, &otherList, {{&a->_res, 1}}},
        {"the first list again, which holds it", [&] { services.resourceList = &kickList; }, &kickList, {{&a->_res, 1}}},
        {"written by the program", [&] { written = Mask::of({2}); }, &kickList, {{&a->_res, 3}}},
        {"another buffer at the slot", [&] { vertex->setVertexBuffer_offset_atIndex(b.get(), 0, 2); }, &kickList,
         {{&a->_res, 3}, {&b->_res, 3}}},
        {"the first buffer again", [&] { vertex->setVertexBuffer_offset_atIndex(a.get(), 0, 2); }, &kickList,
         {{&a->_res, 3}, {&b->_res, 3}}},
        {"its allocation changed", [&] { a->_res.kernelId = moved->_res.kernelId; }, &kickList,
         {{&a->_res, 3}, {&b->_res, 3}, {&a->_res, 3}}},
        {"a second resource at the slot", [&] { vertex->secondBufferResources[2] = &c->_res; }, &kickList,
         {{&a->_res, 3}, {&b->_res, 3}, {&a->_res, 3}, {&c->_res, 3}}},
        {"the list moved away", [&] { otherList = std::move(kickList); }, &kickList, {{&a->_res, 3}, {&c->_res, 3}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        vertex->bindVertexBufferSlots(Mask::of({2}), written);
        expectListHolds(*step.list, step.entries);
    }
    a->_res.kernelId = allocationOfA;
    // The single-slot texture step, as a tile dispatch runs it: entered once per stamp of the list.
    Ref<TarnSorrelFamilyTexture> t = newTexture();
    fragment->setFragmentTexture_atIndex(t.get(), 3);
    kickList.clear();
    fragment->bindFragmentTextureResources(3, false);
    fragment->bindFragmentTextureResources(3, false);
    kickList.clear();
    fragment->bindFragmentTextureResources(3, false);
    ASSERT_EQ(kickList.entries.size(), 1u);
    EXPECT_EQ(kickList.entries[0].record, &t->_res);
    EXPECT_EQ(kickList.entries[0].flags, 4u);
    vertex->secondBufferResources[2] = nullptr;
    kickList.clear();
    otherList.clear();
}

// What a draw remembers of its slots' entries holds for one list at one stamp. A slot seen in one list
// is entered into another, and an entry that moves to the slot's second place keeps only what was seen
// of it in the present list: after the first list again, a buffer entered only into the other list is
// entered into this one when it comes back. Slots 5 and 6 are drawn together, slot 5 first, so that
// after a clear slot 5's entry has already been made at the list's new stamp when slot 6 is asked.
// The kick's list after each step, entry by entry.
TEST_F(StageBindingsTest, ASlotsEntriesSeenInOneListAreLookedForAgainInEveryOtherList)
{
    Ref<TarnSorrelFamilyBuffer> x = newBuffer(0x10000), y = newBuffer(0x10000), z = newBuffer(0x10000),
                                w = newBuffer(0x10000);
    GantryResourceList otherList;
    using Mask = Tarn::SlotMask128;
    const GantryAllocationRecord *rx = &x->_res, *ry = &y->_res, *rz = &z->_res, *rw = &w->_res;
    struct Step {
        const char* name;
        GantryResourceList* list;       // the binding block's list for the draw
        TarnSorrelFamilyBuffer* at5;    // bound at slot 5 before the draw (nullptr: left as it is)
        bool cleared;                   // the kick's list cleared before the draw
        std::vector<const GantryAllocationRecord*> kick;   // the kick's list after the draw, all read (flags 1)
        std::vector<const GantryAllocationRecord*> other;  // the other list after the draw
    };
    const Step steps[] = {
        {"x at 5, w at 6", &kickList, x.get(), false, {rx, rw}, {}},
        {"y at 5 in the other list", &otherList, y.get(), false, {rx, rw}, {ry, rw}},
        {"x again in the first list, which still holds it", &kickList, x.get(), false, {rx, rw}, {ry, rw}},
        {"z at 5", &kickList, z.get(), false, {rx, rw, rz}, {ry, rw}},
        {"y again, seen only in the other list", &kickList, y.get(), false, {rx, rw, rz, ry}, {ry, rw}},
        {"the list cleared", &kickList, nullptr, true, {ry, rw}, {ry, rw}},
    };
    vertex->setVertexBuffer_offset_atIndex(w.get(), 0, 6);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        services.resourceList = step.list;
        if (step.at5) vertex->setVertexBuffer_offset_atIndex(step.at5, 0, 5);
        if (step.cleared) kickList.clear();
        vertex->bindVertexBufferSlots(Mask::of({5, 6}), {});
        for (const auto& [list, expected] : {std::pair{&kickList, &step.kick}, std::pair{&otherList, &step.other}}) {
            ASSERT_EQ(list->entries.size(), expected->size());
            for (size_t i = 0; i < expected->size(); ++i) {
                EXPECT_EQ(list->entries[i].record, (*expected)[i]) << i;
                EXPECT_EQ(list->entries[i].flags, 1u) << i;
            }
        }
    }
    kickList.clear();
}

// A draw's slot loop over several slots, all listed at the list's present stamp but one that changed,
// still takes the one: a slot after a kept one, the usage of a written slot, a slot's second resource, a
// texture slot above 63, a written slot while a tracker keeps written resources, a depth attachment set
// afterwards. After each draw the kick's list is checked entry by entry, with what the tracker kept and
// whether the depth attachment was seen sampled.
TEST_F(StageBindingsTest, ALoopOfKeptSlotsStillTakesEachSlotThatChanged)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(0x10000), b = newBuffer(0x10000), c = newBuffer(0x10000),
                                d = newBuffer(0x10000);
    Ref<TarnSorrelFamilyTexture> t = newTexture(), u = newTexture(), v = newTexture();
    Tarn::ResourceGroupUsage tracker(*core);
    using Mask = Tarn::SlotMask128;
    const Mask buffers = Mask::of({2, 5}), textures = Mask::of({3, 100});
    Mask written;
    using Entry = ListedEntry;
    struct Step {
        const char* name;
        bool textureLoop;  // the fragment texture loop over 3 and 100, else the vertex buffer loop over 2 and 5
        std::function<void()> before;
        std::vector<Entry> entries;
        uint32_t trackerKept;  // resources the tracker keeps after the draw
        bool depthSampled;
    };
    const Step steps[] = {
        {"a at 2, b at 5", false,
         [&] {
             vertex->setVertexBuffer_offset_atIndex(a.get(), 0, 2);
             vertex->setVertexBuffer_offset_atIndex(b.get(), 0, 5);
         },
         {{&a->_res, 1}, {&b->_res, 1}}, 0, false},
        {"nothing changed", false, [] {}, {{&a->_res, 1}, {&b->_res, 1}}, 0, false},
        {"slot 5 written", false, [&] { written = Mask::of({5}); }, {{&a->_res, 1}, {&b->_res, 3}}, 0, false},
        {"c at 5, after the kept slot 2", false, [&] { vertex->setVertexBuffer_offset_atIndex(c.get(), 0, 5); },
         {{&a->_res, 1}, {&b->_res, 3}, {&c->_res, 3}}, 0, false},
        {"a second resource at slot 2", false, [&] { vertex->secondBufferResources[2] = &d->_res; },
         {{&a->_res, 1}, {&b->_res, 3}, {&c->_res, 3}, {&d->_res, 1}}, 0, false},
        {"a tracker that keeps written resources", false,
         [&] {
             vertex->secondBufferResources[2] = nullptr;
             services.resourceGroupUsage = &tracker;
         },
         {{&a->_res, 1}, {&b->_res, 3}, {&c->_res, 3}, {&d->_res, 1}}, 1, false},
        {"t at 3, u at 100", true,
         [&] {
             services.resourceGroupUsage = nullptr;
             written = {};
             kickList.clear();
             fragment->setFragmentTexture_atIndex(t.get(), 3);
             fragment->setFragmentTexture_atIndex(u.get(), 100);
         },
         {{&t->_res, 4}, {&u->_res, 4}}, 1, false},
        {"nothing changed", true, [] {}, {{&t->_res, 4}, {&u->_res, 4}}, 1, false},
        {"v at 100", true, [&] { fragment->setFragmentTexture_atIndex(v.get(), 100); },
         {{&t->_res, 4}, {&u->_res, 4}, {&v->_res, 4}}, 1, false},
        {"texture 100 written", true, [&] { written = Mask::of({100}); },
         {{&t->_res, 4}, {&u->_res, 4}, {&v->_res, 12}}, 1, false},
        {"v the depth attachment", true, [&] { services.depthAttachment = &v->_res; },
         {{&t->_res, 4}, {&u->_res, 4}, {&v->_res, 12}}, 1, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        if (step.textureLoop) fragment->bindFragmentTextureSlots(textures, written, fragment->userArguments->textureBoundMask);
        else vertex->bindVertexBufferSlots(buffers, written);
        expectListHolds(kickList, step.entries);
        EXPECT_EQ(tracker.passive().heapCount(), step.trackerKept);
        EXPECT_EQ(services.fragmentSamplesDepthAttachment, step.depthSampled);
    }
    services.depthAttachment = nullptr;
    services.fragmentSamplesDepthAttachment = false;
    kickList.clear();
}

// A slot the draw's loop found kept twice is not walked by the next draw, yet every change that the
// block does not see being made is still taken by that draw: the buffer's or texture's allocation
// changed, a second resource, another record or a texture's companion written into the slot directly,
// the list emptied or another list (also after a draw of another slot made the new stamp the block's),
// a wider usage, a tracker that keeps written resources, the slot's record entered read by another draw
// and then drawn written, a record kept at one entry and the other entry's drawn written, the depth
// attachment set, and a texture found at the slot's second entry.
// After the last draw the list is checked entry by entry, with the tracker and the depth flag.
TEST_F(StageBindingsTest, ADrawAfterASlotWasKeptStillTakesEachChangeMadeOutsideTheBlock)
{
    using Mask = Tarn::SlotMask128;
    struct Objects {
        Ref<TarnSorrelFamilyBuffer> a, b, c, x;
        Ref<TarnSorrelFamilyTexture> t, u;
        Ref<TarnSorrelFamilyBuffer> small, sameAllocation;  // two records of one allocation
    };
    // The objects of a row, made fresh for it; `moved` stands for another allocation of a or t.
    Objects o;
    Ref<TarnSorrelFamilyBuffer> moved;
    GantryResourceList otherList;
    Tarn::ResourceGroupUsage tracker(*core);
    Mask written;  // the program's written slots for the last draw
    struct Row {
        const char* name;
        bool textureLoop;  // the fragment texture loop over slot 3 (t), else the vertex buffer loop over slot 2 (a)
        Mask writtenWhileKept;
        std::function<void()> change;
        const GantryResourceList* list;  // the list the last draw enters into
        std::function<std::vector<ListedEntry>()> entries;
        uint32_t trackerKept;
        bool depthSampled;
        bool sameAllocationHeld;  // the list keeps the second record's resource alive
    };
    const auto r = [&](const auto& object) -> const GantryAllocationRecord* { return &object->_res; };
    const Mask slot2 = Mask::of({2});
    const Mask slot3 = Mask::of({3});
    const Row rows[] = {
        {"nothing changed", false, {}, [] {}, &kickList, [&] { return std::vector<ListedEntry>{{r(o.a), 1}}; }, 0, false, false},
        {"a's allocation changed", false, {}, [&] { o.a->_res.kernelId = moved->_res.kernelId; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 1}, {r(o.a), 1}}; }, 0, false, false},
        {"a second resource at the slot", false, {}, [&] { vertex->secondBufferResources[2] = &o.c->_res; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 1}, {r(o.c), 1}}; }, 0, false, false},
        {"b written into the slot directly", false, {}, [&] { vertex->boundBufferResources[2] = &o.b->_res; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 1}, {r(o.b), 1}}; }, 0, false, false},
        {"a record of the same allocation written into the slot directly", false, {},
         [&] {
             vertex->setVertexBuffer_offset_atIndex(o.small.get(), 0, 2);
             vertex->bindVertexBufferSlots(slot2, {});
             vertex->bindVertexBufferSlots(slot2, {});
             vertex->boundBufferResources[2] = &o.sameAllocation->_res;
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.a), 1}, {r(o.small), 1}}; }, 0, false, true},
        {"the list emptied", false, {}, [&] { kickList.clear(); }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 1}}; }, 0, false, false},
        {"another list", false, {}, [&] { services.resourceList = &otherList; }, &otherList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 1}}; }, 0, false, false},
        {"the list emptied and x at slot 5 drawn first", false, {},
         [&] {
             kickList.clear();
             vertex->setVertexBuffer_offset_atIndex(o.x.get(), 0, 5);
             vertex->bindVertexBufferSlots(Mask::of({5}), {});
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.x), 1}, {r(o.a), 1}}; }, 0, false, false},
        {"written by the program", false, {}, [&] { written = slot2; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.a), 3}}; }, 0, false, false},
        {"a tracker that keeps written resources", false, slot2,
         [&] {
             services.resourceGroupUsage = &tracker;
             written = slot2;
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.a), 3}}; }, 1, false, false},
        {"b entered read by another draw, then drawn written", false, slot2,
         [&] {
             vertex->setVertexBuffer_offset_atIndex(o.b.get(), 0, 2);
             vertex->bindVertexBufferSlots(slot2, {});
             written = slot2;
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.a), 3}, {r(o.b), 3}}; }, 0, false, false},
        {"b kept written at the first entry, then a at the second drawn written", false, {},
         [&] {
             vertex->setVertexBuffer_offset_atIndex(o.b.get(), 0, 2);
             vertex->bindVertexBufferSlots(slot2, {});
             written = slot2;
             vertex->bindVertexBufferSlots(slot2, written);
             vertex->bindVertexBufferSlots(slot2, written);
             vertex->setVertexBuffer_offset_atIndex(o.a.get(), 0, 2);
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.a), 3}, {r(o.b), 3}}; }, 0, false, false},
        {"texture: nothing changed", true, {}, [] {}, &kickList, [&] { return std::vector<ListedEntry>{{r(o.t), 4}}; }, 0,
         false, false},
        {"texture: t's allocation changed", true, {}, [&] { o.t->_res.kernelId = moved->_res.kernelId; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.t), 4}, {r(o.t), 4}}; }, 0, false, false},
        {"texture: a companion written into the slot", true, {}, [&] { fragment->boundTextureResources[3][1] = &o.u->_res; },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.t), 4}, {r(o.u), 4}}; }, 0, false, false},
        {"texture: u written into the slot directly", true, {}, [&] { fragment->boundTextureResources[3][0] = &o.u->_res; },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.t), 4}, {r(o.u), 4}}; }, 0, false, false},
        {"texture: written by the program", true, {}, [&] { written = slot3; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.t), 12}}; }, 0, false, false},
        {"texture: t the depth attachment", true, {}, [&] { services.depthAttachment = &o.t->_res; }, &kickList,
         [&] { return std::vector<ListedEntry>{{r(o.t), 4}}; }, 0, true, false},
        {"texture: t kept at the second entry, then its allocation changed", true, {},
         [&] {
             // u entered and kept at the first entry, then t kept at the second.
             const auto drawTwice = [&] {
                 for (int i = 0; i < 2; ++i) fragment->bindFragmentTextureSlots(slot3, {}, fragment->userArguments->textureBoundMask);
             };
             fragment->setFragmentTexture_atIndex(o.u.get(), 3);
             drawTwice();
             fragment->setFragmentTexture_atIndex(o.t.get(), 3);
             drawTwice();
             o.t->_res.kernelId = moved->_res.kernelId;
         },
         &kickList, [&] { return std::vector<ListedEntry>{{r(o.t), 4}, {r(o.u), 4}, {r(o.t), 4}}; }, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        o = {newBuffer(0x10000), newBuffer(0x10000), newBuffer(0x10000), newBuffer(0x10000), newTexture(), newTexture(),
             newBuffer(256),     newBuffer(256)};
        ASSERT_EQ(o.small->_res.kernelId, o.sameAllocation->_res.kernelId);
        moved = newBuffer(0x10000);
        const uint32_t allocationOfA = o.a->_res.kernelId, allocationOfT = o.t->_res.kernelId;
        kickList.clear();
        otherList.clear();
        services.resourceList = &kickList;
        const auto draw = [&] {
            if (row.textureLoop) fragment->bindFragmentTextureSlots(slot3, written, fragment->userArguments->textureBoundMask);
            else vertex->bindVertexBufferSlots(slot2, written);
        };
        if (row.textureLoop) fragment->setFragmentTexture_atIndex(o.t.get(), 3);
        else vertex->setVertexBuffer_offset_atIndex(o.a.get(), 0, 2);
        // Entered, then found kept.
        written = row.writtenWhileKept;
        draw();
        draw();
        row.change();
        draw();
        expectListHolds(*row.list, row.entries());
        EXPECT_EQ(tracker.passive().heapCount(), row.trackerKept);
        EXPECT_EQ(services.fragmentSamplesDepthAttachment, row.depthSampled);
        EXPECT_EQ(kickList.held.count(o.sameAllocation.get()), row.sameAllocationHeld ? 1u : 0u);
        // Back to a plain block for the next row.
        o.a->_res.kernelId = allocationOfA;
        o.t->_res.kernelId = allocationOfT;
        vertex->secondBufferResources[2] = nullptr;
        services.resourceGroupUsage = nullptr;
        services.depthAttachment = nullptr;
        services.fragmentSamplesDepthAttachment = false;
        tracker.reset();
        vertex->setVertexBuffer_offset_atIndex(nullptr, 0, 2);
        vertex->setVertexBuffer_offset_atIndex(nullptr, 0, 5);
        fragment->setFragmentTexture_atIndex(nullptr, 3);
        written = {};
    }
    kickList.clear();
    otherList.clear();
}

// What a draw's loop enters is found kept by the next draw only as the loop's own check finds it right
// after its step: a slot whose entry is from an emptied list and which a full list then refuses (after
// another slot's draw made the new list's stamp the block's) keeps nothing, and the slot's record entered
// again (its allocation changed) keeps nothing of what the earlier entry was found kept for (written).
TEST_F(StageBindingsTest, WhatTheLoopEntersIsKeptOnlyAsItsCheckFindsIt)
{
    using Mask = Tarn::SlotMask128;
    struct Row {
        const char* name;
        bool textureLoop;  // the fragment texture loop over slot 3 (and 4), else the vertex buffer loop over slot 2 (and 5)
        bool refused;      // else the allocation changes after two written draws
        uint32_t read, write;
    };
    const Row rows[] = {
        {"buffer: refused by a full list, then room", false, true, 1, 3},
        {"buffer: entered again read after its allocation changed, then drawn written", false, false, 1, 3},
        {"texture: refused by a full list, then room", true, true, 4, 12},
        {"texture: entered again read after its allocation changed, then drawn written", true, false, 4, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ref<TarnSorrelFamilyBuffer> a = newBuffer(0x10000), b = newBuffer(0x10000), moved = newBuffer(0x10000);
        Ref<TarnSorrelFamilyTexture> t = newTexture(), u = newTexture();
        GantryAllocationRecord& record = row.textureLoop ? t->_res : a->_res;
        const GantryAllocationRecord& other = row.textureLoop ? u->_res : b->_res;
        const uint32_t allocation = record.kernelId;
        kickList.clear();
        const auto draw = [&](bool otherSlot, bool written) {
            const uint32_t slot = row.textureLoop ? (otherSlot ? 4 : 3) : (otherSlot ? 5 : 2);
            const Mask w = written ? Mask::of({slot}) : Mask{};
            if (row.textureLoop) fragment->bindFragmentTextureSlots(Mask::of({slot}), w, fragment->userArguments->textureBoundMask);
            else vertex->bindVertexBufferSlots(Mask::of({slot}), w);
        };
        if (row.textureLoop) {
            fragment->setFragmentTexture_atIndex(t.get(), 3);
            fragment->setFragmentTexture_atIndex(u.get(), 4);
        } else {
            vertex->setVertexBuffer_offset_atIndex(a.get(), 0, 2);
            vertex->setVertexBuffer_offset_atIndex(b.get(), 0, 5);
        }
        if (row.refused) {
            draw(false, false);
            kickList.clear();
            draw(true, false);
            kickList.capacity = kickList.entries.size();
            draw(false, false);
            expectListHolds(kickList, {{&other, row.read}});
            kickList.capacity = GantryResourceList::kDefaultCapacity;
            draw(false, false);
            expectListHolds(kickList, {{&other, row.read}, {&record, row.read}});
        } else {
            draw(false, true);
            draw(false, true);
            record.kernelId = moved->_res.kernelId;
            draw(false, false);
            draw(false, true);
            expectListHolds(kickList, {{&record, row.write}, {&record, row.write}});
            // The second entry is the new allocation's.
            EXPECT_EQ(listed(&record), row.write);
        }
        record.kernelId = allocation;
        for (uint32_t slot : {2u, 5u}) vertex->setVertexBuffer_offset_atIndex(nullptr, 0, slot);
        for (uint32_t slot : {3u, 4u}) fragment->setFragmentTexture_atIndex(nullptr, slot);
    }
    kickList.clear();
}

// A slot listed at the list's present stamp still reaches the resource-group tracker wherever the
// tracker keeps something of the draw's usage: a written buffer while no group is in use (again after
// the tracker's reset at a kick's end), any usage once a group is in use and the slot was bound again.
// A read while inactive keeps nothing. A texture listed so is still checked against a depth attachment
// that the pass sets afterwards.
TEST_F(StageBindingsTest, AListedSlotStillReachesTheTrackerAndTheDepthCheck)
{
    Ref<TarnSorrelFamilyBuffer> member = newBuffer(0x10000);
    Ref<TarnSorrelFamilyResourceGroup> group = device->newResourceGroupFromResources_count(
        std::vector<GantryKilnResource*>{member.get()}.data(), 1);
    ASSERT_TRUE(group);
    struct Case {
        const char* name;
        bool madeActive;
        bool written;
        uint32_t passiveKept;
        uint32_t activeUsage;  // 0: no active entry
    };
    const Case cases[] = {
        {"inactive, read", false, false, 0, 0},
        {"inactive, written", false, true, 1, 0},
        {"made active, read", true, false, 0, 1},
        {"made active, written", true, true, 0, 3},
    };
    using Mask = Tarn::SlotMask128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::ResourceGroupUsage tracker(*core);
        services.resourceGroupUsage = &tracker;
        kickList.clear();
        vertex->setVertexBuffer_offset_atIndex(member.get(), 0, 4);
        const Mask written = c.written ? Mask::of({4}) : Mask{};
        vertex->bindVertexBufferSlots(Mask::of({4}), written);
        // A kick's end forgets what the tracker kept; the list here stays as it was.
        tracker.reset();
        if (c.madeActive) {
            tracker.setResourceGroup(group->resourceGroup(), true);
            vertex->setVertexBuffer_offset_atIndex(member.get(), 0, 4);
        }
        ASSERT_EQ(tracker.isActive(), c.madeActive);
        vertex->bindVertexBufferSlots(Mask::of({4}), written);
        EXPECT_EQ(tracker.passive().heapCount(), c.passiveKept);
        if (c.activeUsage) {
            ASSERT_EQ(tracker.activeEntries().size(), 1u);
            EXPECT_EQ(tracker.activeEntries().at(member->_res.kernelId).usage, c.activeUsage);
        } else {
            EXPECT_TRUE(tracker.activeEntries().empty());
        }
        ASSERT_EQ(kickList.entries.size(), 1u);
        EXPECT_EQ(kickList.entries[0].flags, c.written ? 3u : 1u);
        services.resourceGroupUsage = nullptr;
    }

    Ref<TarnSorrelFamilyTexture> depth = newTexture();
    fragment->setFragmentTexture_atIndex(depth.get(), 6);
    Tarn::SlotMask128 bound = Mask::of({6});
    fragment->bindFragmentTextureSlots(Mask::of({6}), {}, bound);
    services.depthAttachment = &depth->_res;
    services.fragmentSamplesDepthAttachment = false;
    fragment->bindFragmentTextureSlots(Mask::of({6}), {}, bound);
    EXPECT_TRUE(services.fragmentSamplesDepthAttachment);
    services.fragmentSamplesDepthAttachment = false;
    fragment->bindFragmentTextureResources(6, false);
    EXPECT_TRUE(services.fragmentSamplesDepthAttachment);
    services.depthAttachment = nullptr;
    services.fragmentSamplesDepthAttachment = false;
}

// A texture bound again where the API list already holds it still gives the tracker the slot's group
// bits: once a group is in use, the draw's residency step keeps a texture of the group as an active
// entry of the read usage (4), and a texture outside every group bound after it clears the slot's bits.
TEST_F(StageBindingsTest, ATextureBoundAgainStillGivesTheTrackerItsSlotsGroupBits)
{
    Ref<TarnSorrelFamilyTexture> member = newTexture();
    Ref<TarnSorrelFamilyTexture> outsider = newTexture();
    Ref<TarnSorrelFamilyResourceGroup> group = device->newResourceGroupFromResources_count(
        std::vector<GantryKilnResource*>{member.get()}.data(), 1);
    ASSERT_TRUE(group);
    struct Case {
        const char* name;
        std::vector<TarnSorrelFamilyTexture*> before, after;  // bound at slot 6 before and after the group's use
        bool memberKept;
    };
    const Case cases[] = {
        {"the member bound again", {member.get()}, {member.get()}, true},
        {"the member bound again after the outsider", {member.get(), outsider.get()}, {member.get()}, true},
        {"the outsider bound after the member", {member.get(), outsider.get()}, {member.get(), outsider.get()}, false},
    };
    using Mask = Tarn::SlotMask128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::ResourceGroupUsage tracker(*core);
        services.resourceGroupUsage = &tracker;
        apiList.clear();
        for (TarnSorrelFamilyTexture* t : c.before) fragment->setFragmentTexture_atIndex(t, 6);
        tracker.setResourceGroup(group->resourceGroup(), true);
        ASSERT_TRUE(tracker.isActive());
        for (TarnSorrelFamilyTexture* t : c.after) fragment->setFragmentTexture_atIndex(t, 6);
        // Every texture went to the API list once.
        EXPECT_EQ(apiList.size(), c.before.size());
        fragment->bindFragmentTextureSlots(Mask::of({6}), {}, Mask::of({6}));
        if (c.memberKept) {
            ASSERT_EQ(tracker.activeEntries().size(), 1u);
            const Tarn::ResourceGroupUsage::ActiveEntry& e = tracker.activeEntries().at(member->_res.kernelId);
            EXPECT_EQ(e.usage, 4u);
            EXPECT_TRUE(e.setGroup);
        } else {
            EXPECT_TRUE(tracker.activeEntries().empty());
        }
        services.resourceGroupUsage = nullptr;
    }
}

}  // namespace
}  // namespace TarnTest
