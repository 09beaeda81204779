// A device with a command queue for framebuffer tests that write kernel records, resource lists and data
// buffers: attachment textures, framebuffers built from a configuration, and a zeroed render kick record
// read back by raw record offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/gantry/trace.h"
#include "render/framebuffer.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace TarnTest {

// Gives framebuffer tests their inputs and a place to inspect what gets written. A test makes
// attachments with texture(), puts them in the configuration from config(), which starts from the
// shared pass descriptor, and hands that to build(). Bytes written through the record's typed
// views can then be checked with the raw offset readers.
inline constexpr uint64_t kPassRGBA8 = 70, kPassDepth16 = 250, kPassDepth32 = 252, kPassStencil8 = 253;

// A whole render kick record; the views sit at record offsets 200 (render, TA) and 920 (3D).
struct RenderKickRecord {
    // Parentheses pick the count-and-value constructor; a braced pair would mean a two-element
    // list.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(Tarn::TarnRenderCommandRec::kRecordSize, 0);

    // A non-zero fill lets a test tell a field written as zero from one left untouched.
    void fill(uint8_t v) { std::fill(bytes.begin(), bytes.end(), v); }
    uint64_t u64(size_t offset) const
    {
        uint64_t v;
        // Copying avoids an unaligned or mistyped read. There is no bounds check: u64(200) reads
        // bytes 200 to 207, which must lie inside the record.
        std::memcpy(&v, bytes.data() + offset, 8);
        return v;
    }
    uint32_t u32(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    uint8_t u8(size_t offset) const { return bytes[offset]; }
    Tarn::TarnRenderCommandRec* render() { return Tarn::TarnRenderCommandRec::fromRecord(bytes.data()); }
    Tarn::TarnTACommandRec* ta() { return Tarn::TarnTACommandRec::fromRecord(bytes.data()); }
    Tarn::Tarn3DCommandRec* threeD() { return Tarn::Tarn3DCommandRec::fromRecord(bytes.data()); }
    Tarn::Tarn3DCommandCommonRec* common() { return Tarn::Tarn3DCommandCommonRec::fromRecord(bytes.data()); }
};

class FramebufferPassTest : public SubmissionTest {
protected:
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        // Textures go before the base teardown, while the fixture's device is still in place.
        textures.clear();
        SubmissionTest::TearDown();
    }

    // The returned pointer is borrowed: the textures list keeps the object alive until TearDown.
    Tarn::HAL300::Texture* texture(uint64_t pixelFormat, uint32_t w = 32, uint32_t h = 32, uint32_t layers = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = w;
        d.height = h;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        if (layers > 1) {
            d.textureType = KLNTextureType2DArray;
            d.arrayLength = layers;
        }
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        // ASSERT_TRUE needs a void function, so a failed creation is recorded here and the caller
        // gets null.
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t ? t->impl() : nullptr;
    }
    Tarn::FramebufferDriverConfig config() const
    {
        Tarn::FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        c.sampleCount = c.colorSampleCount = 1;
        return c;
    }
    std::unique_ptr<Tarn::FramebufferGen3_3> build(const Tarn::FramebufferDriverConfig& c, unsigned w = 32,
                                                   unsigned h = 32)
    {
        // Null means no command buffer, so counted uber uses are given back when the framebuffer
        // is destroyed; false selects an ordinary render pass.
        return std::make_unique<Tarn::FramebufferGen3_3>(device.get(), nullptr, c, w, h, false);
    }

    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

}  // namespace TarnTest
