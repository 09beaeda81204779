// The tile stage's setters of the classic render encoder: table words read back at their raw offsets
// (user table as the other stages'; tile driver table: slot s (31-69) GPU address at 48 + 8 (s - 31),
// threadgroup memory from byte 672; fragment driver table: threadgroup memory from byte 736), the
// bound records, and no draw state marked by any of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

constexpr size_t kUserGPU = 0, kUserCPU = 248, kUserLength = 17516, kUserBounds = 17640;
constexpr size_t kTileDriverGPU = 48, kTileThreadgroup = 672, kFragmentThreadgroup = 736;
// User texture entries from byte 496, 128 bytes each; sampler entries from 16880, 32 bytes each.
constexpr size_t kTextures = 496, kSamplers = 16880;

class TileStageTest : public ClassicPassTest {
protected:
    const uint8_t* user() const { return reinterpret_cast<const uint8_t*>(rc->tileBindings.userArguments); }
    const uint8_t* driver() const { return reinterpret_cast<const uint8_t*>(rc->tileBindings.driverArguments); }
    const uint8_t* fragmentDriver() const { return reinterpret_cast<const uint8_t*>(rc->fragmentBindings.driverArguments); }
    // The draw's dirty record as bytes, to see that a setter left it alone.
    std::vector<uint8_t> dirty() const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&rc->dirtyBits);
        return {p, p + sizeof rc->dirtyBits};
    }
    Ref<TarnSorrelFamilySampler> newSampler(bool customBorder)
    {
        KLNSamplerDescriptor d;
        if (customBorder) {
            d.borderColor = KLNSamplerBorderColorCustom;
            d.pixelFormat = 80;
            d.customBorderColorValue[0] = 0x3f800000;
            d.customBorderColorValue[3] = 0x3f800000;
        }
        return device->newSamplerStateWithDescriptor(d);
    }
};

// Inline bytes: a user slot gets address, length and (length, address >> 8); slot 40 only the driver
// table's address and the bound record (the pool-4 buffer), the user table untouched. Buffers: address
// + offset, the buffer's length; an offset on an empty slot is the bare offset. No setter marks a draw.
TEST_F(TileStageTest, BuffersAndBytesFillTheTileTablesOnly)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(4096, 0);
    ASSERT_TRUE(buffer);
    const uint8_t bytes[20] = {1, 2, 3};
    const std::vector<uint8_t> userBefore(user(), user() + sizeof(*rc->tileBindings.userArguments));
    const std::vector<uint8_t> cleanDirty = dirty();
    const uint64_t bufferGPU = buffer->_res.gpuAddress;

    api->setTileBytes_length_atIndex(bytes, sizeof bytes, 40);
    const uint64_t slot40 = u64(driver(), kTileDriverGPU + 8 * (40 - 31));
    ASSERT_NE(slot40, 0u);
    const GantryAllocationRecord* pool = rc->tileBindings.boundBufferResources[40];
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(slot40, pool->gpuAddress);
    EXPECT_EQ(slot40 % 16, 0u);
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(pool->cpuAddress) + (slot40 - pool->gpuAddress), bytes, sizeof bytes), 0);
    EXPECT_EQ(std::vector<uint8_t>(user(), user() + userBefore.size()), userBefore) << "slot 40 is a driver slot";

    struct Case {
        const char* name;
        std::function<void()> set;
        uint32_t slot;
        uint64_t address;  // 0: inline bytes (an address in pool 4)
        uint32_t length;
    };
    const Case cases[] = {
        {"bytes at 3", [&] { api->setTileBytes_length_atIndex(bytes, sizeof bytes, 3); }, 3, 0, 20},
        {"buffer at 5 + 16", [&] { api->setTileBuffer_offset_atIndex(buffer.get(), 16, 5); }, 5, bufferGPU + 16, 4096},
        {"offset 0x40 at 5", [&] { api->setTileBufferOffset_atIndex(0x40, 5); }, 5, bufferGPU + 0x40, 4096},
        {"offset 0x40 on empty 7", [&] { api->setTileBufferOffset_atIndex(0x40, 7); }, 7, 0x40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        const uint64_t gpu = u64(user(), kUserGPU + 8 * c.slot);
        if (c.address) EXPECT_EQ(gpu, c.address);
        else EXPECT_EQ(gpu, u64(driver(), kTileDriverGPU + 8 * 9) + 32) << "the next 32 bytes of pool 4";
        EXPECT_EQ(u32(user(), kUserLength + 4 * c.slot), c.length);
        EXPECT_EQ(u32(user(), kUserBounds + 8 * c.slot), c.length);
        EXPECT_EQ(dirty(), cleanDirty);
    }
    EXPECT_EQ(u32(user(), kUserBounds + 8 * 5 + 4), static_cast<uint32_t>(bufferGPU >> 8));
    EXPECT_EQ(u64(user(), kUserCPU + 8 * 5), reinterpret_cast<uint64_t>(buffer->_res.cpuAddress) + 0x40);
    EXPECT_EQ(rc->tileBindings.boundBufferResources[5], &buffer->_res);

    // A range: each buffer at its slot, a null entry clears its slot's length and bound record.
    TarnSorrelFamilyBuffer* range[2] = {buffer.get(), nullptr};
    const uint64_t offsets[2] = {8, 0};
    api->setTileBuffers_offsets_withRange(range, offsets, KLNRange{4, 2});
    EXPECT_EQ(u64(user(), kUserGPU + 8 * 4), bufferGPU + 8);
    EXPECT_EQ(u32(user(), kUserLength + 4 * 5), 0u);
    EXPECT_EQ(rc->tileBindings.boundBufferResources[5], nullptr);
    EXPECT_EQ(dirty(), cleanDirty);
    EXPECT_TRUE(KLNReportedFailures().empty());

    // Slots past the table are reported and change nothing.
    api->setTileBytes_length_atIndex(bytes, sizeof bytes, 70);
    api->setTileBuffer_offset_atIndex(buffer.get(), 0, 70);
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_NE(KLNReportedFailures()[0].method.find("setTileBytes:length:atIndex:"), std::string::npos);
}

// Threadgroup memory at offset 256 for index 2 writes 0x80000100 into tile word 2 and fragment word 2;
// index 35 is past both tables: reported, nothing written.
TEST_F(TileStageTest, ThreadgroupMemoryOffsetsGoToBothTables)
{
    api->setThreadgroupMemoryLength_offset_atIndex(64, 256, 2);
    EXPECT_EQ(u32(driver(), kTileThreadgroup + 4 * 2), 0x80000100u);
    EXPECT_EQ(u32(fragmentDriver(), kFragmentThreadgroup + 4 * 2), 0x80000100u);
    api->setThreadgroupMemoryLength_offset_atIndex(16, 0, 34);
    EXPECT_EQ(u32(driver(), kTileThreadgroup + 4 * 34), 0x80000000u);
    EXPECT_TRUE(KLNReportedFailures().empty());
    const std::vector<uint8_t> tileBefore(driver(), driver() + sizeof(*rc->tileBindings.driverArguments));
    api->setThreadgroupMemoryLength_offset_atIndex(16, 32, 35);
    EXPECT_EQ(KLNReportedFailures().size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(driver(), driver() + tileBefore.size()), tileBefore);
}

// Textures fill the entry and its mask bit, nil gives the empty entry back; samplers take their word but
// never a custom border colour (the fragment stage's table does).
TEST_F(TileStageTest, TexturesAndSamplers)
{
    KLNTextureDescriptor td;
    td.pixelFormat = 70;
    td.width = td.height = 64;
    td.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> texture = device->newTextureWithDescriptor(td);
    ASSERT_TRUE(texture);
    const std::vector<uint8_t> cleanDirty = dirty();
    const std::vector<uint8_t> empty(user() + kTextures + 128 * 3, user() + kTextures + 128 * 4);
    api->setTileTexture_atIndex(texture.get(), 3);
    EXPECT_TRUE(rc->tileBindings.userArguments->textureBoundMask.test(3));
    EXPECT_EQ(rc->tileBindings.boundTextureResources[3][0], &texture->_res);
    EXPECT_NE(std::vector<uint8_t>(user() + kTextures + 128 * 3, user() + kTextures + 128 * 4), empty);
    TarnSorrelFamilyTexture* none[1] = {nullptr};
    api->setTileTextures_withRange(none, KLNRange{3, 1});
    EXPECT_FALSE(rc->tileBindings.userArguments->textureBoundMask.test(3));
    EXPECT_EQ(rc->tileBindings.boundTextureResources[3][0], nullptr);
    EXPECT_EQ(std::vector<uint8_t>(user() + kTextures + 128 * 3, user() + kTextures + 128 * 4), empty);

    Ref<TarnSorrelFamilySampler> custom = newSampler(true);
    ASSERT_TRUE(custom);
    api->setTileSamplerState_atIndex(custom.get(), 2);
    api->setFragmentSamplerState_atIndex(custom.get(), 2);
    const uint8_t* fragmentUser = reinterpret_cast<const uint8_t*>(rc->fragmentBindings.userArguments);
    EXPECT_EQ(u64(user(), kSamplers + 32 * 2 + 8), u64(fragmentUser, kSamplers + 32 * 2 + 8)) << "the same word";
    const uint32_t* border = custom->impl().borderValue();
    ASSERT_NE(border[0] | border[3], 0u);
    EXPECT_EQ(u32(fragmentUser, kSamplers + 32 * 2 + 16), border[0]) << "the fragment stage takes the colour";
    EXPECT_EQ(u64(user(), kSamplers + 32 * 2 + 16), 0u);
    EXPECT_EQ(u64(user(), kSamplers + 32 * 2 + 24), 0u);
    rc->dirtyBits = {};
    api->setTileSamplerState_lodMinClamp_lodMaxClamp_atIndex(custom.get(), 1.0f, 4.0f, 5);
    EXPECT_NE(u64(user(), kSamplers + 32 * 5 + 8), 0u);
    EXPECT_EQ(dirty(), std::vector<uint8_t>(sizeof rc->dirtyBits, 0));
    EXPECT_TRUE(KLNReportedFailures().empty());
}

}  // namespace
}  // namespace TarnTest
