// Usage telemetry of texture creation (usage words, per-format texture counts, compression, multisample and sparse
// counts), and the shared surface of a buffer that a texture is made on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "tests/texture/texture_object_fixture.h"
#include "texture/texture_format_flags.h"

using namespace TarnTest;
using Count = Tarn::TelemetryCount;

namespace {

// Fixture that turns recording on for the body of a test and starts it from zeroed counters. A
// test that needs telemetry off clears `recording` itself.
class TextureTelemetryTest : public TextureObjectTest {
protected:
    void SetUp() override
    {
        TextureObjectTest::SetUp();
        telemetry = core->_telemetry.get();
        ASSERT_NE(telemetry, nullptr);
        telemetry->recording = 1;
        // Comes last, so that whatever the base set-up may have counted is gone before the test
        // body starts.
        reset();
    }
    void TearDown() override
    {
        // Written before the base tear-down runs, while the core that owns `telemetry` is still
        // there.
        telemetry->recording = 0;
        TextureObjectTest::TearDown();
    }
    // Zeroes both usage words and both count arrays but leaves `recording` as it is, so a loop can
    // call it between cases with telemetry on or off.
    void reset()
    {
        telemetry->usage[0].store(0);
        telemetry->usage[1].store(0);
        for (auto& v : telemetry->genericCounts) v.store(0);
        for (auto& v : telemetry->textureCounts) v.store(0);
    }
    // The non-zero entries of a count array.
    template <size_t N>
    static std::map<unsigned, uint64_t> nonZero(const std::atomic<uint64_t> (&counts)[N])
    {
        // Keyed by array index. Comparing the whole map catches a counter that rose unexpectedly
        // as well as one that is missing or has the wrong value.
        std::map<unsigned, uint64_t> m;
        for (unsigned i = 0; i < N; ++i)
            if (uint64_t v = counts[i].load()) m[i] = v;
        return m;
    }
    // Makes a 4 MiB sparse heap, which is 256 pages of 16 KiB. The `dynamic_cast` gives null when
    // the device returns another heap class, so callers must check the result.
    Ref<TarnSorrelFamilySparseHeap> sparseHeap()
    {
        KLNHeapDescriptor hd;
        hd.type = KLNHeapTypeSparse;
        hd.size = 1 << 22;
        hd.sparsePageSize = KLNSparsePageSize16;
        Ref<KLNHeap> h = device->newHeapWithDescriptor(hd);
        return Ref<TarnSorrelFamilySparseHeap>(dynamic_cast<TarnSorrelFamilySparseHeap*>(h.get()));
    }

    // Borrowed from `core->_telemetry`, which keeps ownership; valid only while the core lives.
    Tarn::TarnATelemetry* telemetry = nullptr;
};

// The cast comes before the shift because the tests use bits up to 60, which a 32-bit shift could
// not reach.
constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }

TEST_F(TextureTelemetryTest, CreationRecordsUsageCountsAndCompression)
{
    Ref<TarnSorrelFamilySparseHeap> heap = sparseHeap();  // made before the counts are read
    ASSERT_TRUE(heap);
    struct Case {
        const char* name;
        // A callable rather than a finished texture, so that creation happens after the loop's
        // `reset()` and is the only thing counted.
        std::function<Ref<TarnSorrelFamilyTexture>()> make;
        uint64_t word0, word1;
        // Index to expected count; an empty map means that no counter of that array may move.
        std::map<unsigned, uint64_t> textureCounts, genericCounts;
    };
    // Exactly one of generic counters 10, 11 and 12 rises per row: 10 for the lossy row, 12 for
    // the disabled one, 11 for the rest. Counters 14 (multisample) and 16 (sparse) come on top of
    // it. The texture count's index is the format's telemetry class, for example 53 for format
    // 252.
    const Case cases[] = {
        {"shared RGBA8 2D, shader read, compressed losslessly",
         [&] { return device->newTextureWithDescriptor(desc2D(70, 64, 64)); },
         bit(0) | bit(22) | bit(30) | bit(59), 0, {{3, 1}}, {{11, 1}}},
        {"private untracked D32 render target, no GPU-optimised contents",
         [&] {
             KLNTextureDescriptor d = desc2D(252, 64, 64);
             d.storageMode = KLNStorageModePrivate;
             d.usage = KLNTextureUsageRenderTarget;
             d.hazardTrackingMode = KLNHazardTrackingModeUntracked;
             d.allowGPUOptimizedContents = false;
             return device->newTextureWithDescriptor(d);
         },
         bit(28) | bit(22) | bit(32) | bit(36) | bit(60), bit(0), {{53, 1}}, {{11, 1}}},
        {"4-sample render target",
         [&] {
             KLNTextureDescriptor d = desc2D(80, 64, 64);
             d.textureType = KLNTextureType2DMultisample;
             // Turns the type bit from 22, as in the plain 2D rows, into 24, and adds generic
             // counter 14.
             d.sampleCount = 4;
             d.usage = KLNTextureUsageRenderTarget;
             return device->newTextureWithDescriptor(d);
         },
         bit(0) | bit(24) | bit(32) | bit(59), 0, {{3, 1}}, {{11, 1}, {14, 1}}},
        {"compression disabled, no usage",
         [&] {
             KLNTextureDescriptor d = desc2D(30, 64, 64);
             // Moves the texture from generic counter 11 to 12, and bit 30 of word 0 gives way to
             // bit 29.
             d.compressionMode = 2;
             d.usage = 0;
             return device->newTextureWithDescriptor(d);
         },
         bit(0) | bit(22) | bit(29) | bit(59), 0, {{1, 1}}, {{12, 1}}},
        {"lossy footprint 2 of an 8-bit cube",
         [&] {
             KLNTextureDescriptor d = desc2D(10, 64, 64);
             d.textureType = KLNTextureTypeCube;
             d.lossyFootprint = 2;
             return device->newTextureWithDescriptor(d);
         },
         bit(0) | bit(25) | bit(30) | bit(59), 0, {{0, 1}}, {{10, 1}}},
        {"HDR ASTC 4x2, a format the texture counts leave out",
         [&] { return device->newTextureWithDescriptor(desc2D(221, 64, 64)); },
         bit(0) | bit(22) | bit(30) | bit(59), bit(35), {}, {{11, 1}}},
        {"sparse texture of a sparse heap",
         [&] {
             KLNTextureDescriptor d = desc2D(70, 256, 256);
             // Same page size as the heap. 256 x 256 texels of 4 bytes are 262144 bytes, or 16 of
             // the heap's 256 pages.
             d.placementSparsePageSize = KLNSparsePageSize16;
             return heap->newTextureWithDescriptor(d);
         },
         bit(0) | bit(22) | bit(30) | bit(59), 0, {{3, 1}}, {{11, 1}, {16, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters accumulate, so without this a row would also see the bits and counts of the
        // rows before it.
        reset();
        Ref<TarnSorrelFamilyTexture> t = c.make();
        ASSERT_TRUE(t);
        // Whole words are compared, so a stray extra bit fails the row just as a missing one does.
        EXPECT_EQ(telemetry->usage[0].load(), c.word0);
        EXPECT_EQ(telemetry->usage[1].load(), c.word1);
        EXPECT_EQ(nonZero(telemetry->textureCounts), c.textureCounts);
        EXPECT_EQ(nonZero(telemetry->genericCounts), c.genericCounts);
    }
}

TEST_F(TextureTelemetryTest, NothingIsRecordedWhileTelemetryIsOffOrCreationFails)
{
    // Two phases share one set of counters with no reset between them: a creation that succeeds
    // with recording off, then one that fails with it on. The zero checks at the end therefore
    // cover both.
    telemetry->recording = 0;
    // Creation has to succeed here, or the zero counts would say nothing about the `recording`
    // switch.
    ASSERT_TRUE(device->newTextureWithDescriptor(desc2D(70, 64, 64)));
    telemetry->recording = 1;
    KLNTextureDescriptor refused = desc2D(70, 64, 64);
    refused.pixelFormat = 2;  // no entry in the format table
    EXPECT_FALSE(device->newTextureWithDescriptor(refused));
    EXPECT_EQ(telemetry->usage[0].load(), 0u);
    EXPECT_TRUE(nonZero(telemetry->textureCounts).empty());
    EXPECT_TRUE(nonZero(telemetry->genericCounts).empty());
}

// A view made by the levels-and-slices form records itself whether or not telemetry is on: word 1 bit 6,
// and word 0 bit 0 when its format has the parent's channel count, else word 1 bit 7. The swizzle and
// descriptor forms record nothing.
TEST_F(TextureTelemetryTest, ViewsRecordTheirChannelCountsWhetherOrNotTelemetryIsOn)
{
    // Stays off for the whole test, so the bits expected below cannot depend on the switch.
    telemetry->recording = 0;
    Ref<TarnSorrelFamilyTexture> parent = device->newTextureWithDescriptor(desc2D(70, 64, 64));  // RGBA8
    ASSERT_TRUE(parent);
    const KLNRange levels{0, 1}, slices{0, 1};
    struct Case {
        const char* name;
        std::function<Ref<TarnTexture>()> make;
        uint64_t word0, word1;
    };
    // The pixel-format-only form expects the same words as the levels-and-slices form with format
    // 55, bits 6 and 7 of word 1. The swizzle form uses that format too and still expects zero, so
    // the form decides and not the format.
    const Case cases[] = {
        {"levels and slices, same channel count (BGRA8)",
         [&] { return parent->newTextureViewWithPixelFormat_textureType_levels_slices(80, KLNTextureType2D, levels, slices); },
         bit(0), bit(6)},
        {"levels and slices, one channel (R32 float)",
         [&] { return parent->newTextureViewWithPixelFormat_textureType_levels_slices(55, KLNTextureType2D, levels, slices); },
         0, bit(6) | bit(7)},
        {"pixel format only", [&] { return parent->newTextureViewWithPixelFormat(55); }, 0, bit(6) | bit(7)},
        {"swizzle form",
         [&] {
             return parent->newTextureViewWithPixelFormat_textureType_levels_slices_swizzle(55, KLNTextureType2D, levels,
                                                                                            slices, KLNTextureSwizzleChannels{});
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_TRUE(c.make());
        EXPECT_EQ(telemetry->usage[0].load(), c.word0);
        EXPECT_EQ(telemetry->usage[1].load(), c.word1);
    }
}

TEST_F(TextureTelemetryTest, TelemetryClassesOfTheFormatTable)
{
    // Pairs of format code and class. Related codes may share a class, as 70, 71, 80 and 81 share
    // 3, and -1 marks a code without one, which is why the class is a signed int.
    const std::vector<std::pair<uint64_t, int>> rows = {
        {1, 0},   {10, 0},  {11, 0},   {70, 3},   {71, 3},   {80, 3},   {81, 3},   {250, 54}, {252, 53},
        {253, 56}, {261, 56}, {262, 56}, {255, 55}, {260, 55}, {552, 83}, {555, 83}, {631, 83}, {632, 83},
        {0, -1},  {2, -1},  {26, -1},  {651, -1},
    };
    for (const auto& [code, expected] : rows) EXPECT_EQ(Tarn::textureTelemetryClass(code), expected) << code;
}

TEST_F(TextureTelemetryTest, ATextureOnABufferOverASurfaceKeepsTheSurface)
{
    Ref<PlinthSurface> surface = makeRef<PlinthSurface>(1 << 20, 1);
    // 256 rows of 4096 bytes make 1 MiB, exactly the size given to the surface.
    PlinthPlane& plane = surface->planes[0];
    plane.width = 1024;
    plane.height = 256;
    plane.bytesPerRow = 4096;
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithPlinth(surface.get());
    ASSERT_TRUE(buffer);
    // The row stride of 256 bytes is 64 texels of 4 bytes, so the texture's rows are tightly
    // packed in the buffer, whatever the surface's own 4096-byte stride.
    Ref<TarnSorrelFamilyTexture> t = buffer->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 64, 64), 0, 256);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->bufferPlinth, surface.get());
    // The info words flag the buffer's surface (word 3, bit 2), and CPU copies lock it.
    GantrySetDeviceTracingForTesting(true);
    uint64_t w[4] = {};
    ASSERT_TRUE(Tarn::textureInfoWords(*t->impl(), t->_res, false, w));
    // The mask keeps bits 1 and 2; the result 0x4 means bit 2 is set and bit 1 is clear.
    EXPECT_EQ(w[3] & 0x6, 0x4u) << "a buffer's surface, no surface of its own";
    std::vector<uint8_t> texels(16 * 4, 0x11);
    const KLNRegion region{{0, 0, 0}, {4, 4, 1}};
    t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(texels.data(), 0, 0, region, 0, 0);
    // Reading texels takes a read-only lock, and a depth of zero afterwards shows that the copy
    // released it. The write below must lock with options 0 instead, since it changes the surface.
    EXPECT_EQ(surface->lastLockOptions(), kPlinthLockReadOnly);
    EXPECT_EQ(surface->surfaceLockDepth(), 0);
    t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, texels.data(), 0, 0);
    EXPECT_EQ(surface->lastLockOptions(), 0u);
    // A buffer of its own memory has no surface.
    Ref<TarnSorrelFamilyBuffer> plain = device->newBufferWithLength_options(1 << 20, 0);
    // Same descriptor, offset and stride as above, so the buffer's backing is the only difference
    // that can explain the null surface.
    Ref<TarnSorrelFamilyTexture> u = plain->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 64, 64), 0, 256);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->impl()->bufferPlinth, nullptr);
}

}  // namespace
