/*
 * Runs texture creation through the device, heaps, buffers and shared surfaces and compares the
 * results with values worked out independently or read back from the layout. A typical test fills
 * a descriptor with desc2D, adjusts a few fields, creates the texture, and then reads its layout
 * through impl(), its allocation record through _res, its published descriptor slot or the system
 * log. Refusals show up as a null reference, and where a message matters the log is cleared just
 * before the call under test so that old entries are not counted. CPU region copies serve as the
 * check that a layout can really be addressed, either by a round trip or by proving that nothing
 * was touched. Switches set on the shared core, such as the internal-build flag, are put back by
 * the test that set them, because later steps depend on their normal value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/kiln/failure.h"
#include "texture/texture_layout.h"
#include "isa/pbe_state_encoder.h"
#include "tests/texture/texture_object_fixture.h"

using namespace TarnTest;
using Tarn::tpuStateGet;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Creation on the device: memory order, dimension and compression; the slot and the argument record.

TEST_F(TextureObjectTest, DeviceTexturesOfEachOrderAndDimensionPublishTheirDescriptors)
{
    // The fields from type to compressionMode are requests that go into the descriptor, while
    // order, dimension, compressed and kind are the results expected back. Keeping them apart
    // matters when adding a row: the 1D row asks for the default compression mode and still
    // expects an uncompressed texture.
    struct Case {
        const char* name;
        uint64_t type, pixelFormat;
        uint32_t w, h, depth, arrayLength, mips, footprint;
        uint64_t compressionMode;
        uint8_t order, dimension;
        bool compressed;
        uint32_t kind;
    };
    const Case cases[] = {
        {"tiled 2D compressed", KLNTextureType2D, 70, 256, 256, 1, 1, 1, 0, 0, kTarnMemoryOrderTiled, kTarnDim2D, true, Tarn::kTarnKind2D},
        {"tiled 2D, compression off", KLNTextureType2D, 70, 256, 256, 1, 1, 1, 0, 2, kTarnMemoryOrderTiled, kTarnDim2D, false, Tarn::kTarnKind2D},
        {"lossy interchange 2D", KLNTextureType2D, 70, 128, 128, 1, 1, 1, 2, 0, kTarnMemoryOrderInterchange, kTarnDim2D, true, Tarn::kTarnKind2D},
        {"1D", KLNTextureType1D, 70, 512, 1, 1, 1, 1, 0, 0, kTarnMemoryOrderTiled, kTarnDim1D, false, Tarn::kTarnKind1D},
        {"2D array with mipmaps", KLNTextureType2DArray, 70, 64, 64, 1, 3, 4, 0, 0, kTarnMemoryOrderTiled, kTarnDim2D, true, Tarn::kTarnKind2DArray},
        {"cube", KLNTextureTypeCube, 70, 64, 64, 1, 1, 1, 0, 0, kTarnMemoryOrderTiled, kTarnDimCube, true, Tarn::kTarnKindCube},
        {"3D", KLNTextureType3D, 30, 32, 32, 8, 1, 1, 0, 0, kTarnMemoryOrderTiled, kTarnDim3D, true, Tarn::kTarnKind3D},
        {"linear two-plane", KLNTextureType2D, 550, 100, 10, 1, 1, 1, 0, 0, kTarnMemoryOrderLinear, kTarnDim2D, false, Tarn::kTarnKind2D},
    };
    for (const Case& c : cases) {
        // desc2D gives a plain 2D descriptor, and the assignments below override the shape and
        // compression for the row. The mip count has to be passed here because it is not among the
        // fields set afterwards.
        KLNTextureDescriptor d = desc2D(c.pixelFormat, c.w, c.h, c.mips);
        d.textureType = c.type;
        d.depth = c.depth;
        d.arrayLength = c.arrayLength;
        d.lossyFootprint = c.footprint;
        d.compressionMode = c.compressionMode;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        // This must be an ASSERT, since everything below dereferences the texture. A null result
        // therefore ends the whole loop, whereas the EXPECT checks let the remaining rows run and
        // report under their own names.
        ASSERT_TRUE(t) << c.name;
        const Tarn::HAL300::Texture& L = layout(t);
        EXPECT_EQ(L.memoryOrder(), c.order) << c.name;
        EXPECT_EQ(L.dimension(), c.dimension) << c.name;
        EXPECT_EQ(L.compressedLevelCount() != 0, c.compressed) << c.name;
        EXPECT_EQ(t->isCompressed(), c.compressed) << c.name;
        // The plane offsets are running totals, so their later entries double as sizes: entry 2 is
        // the part the CPU size covers, and entry 3 the end of the full GPU range.
        EXPECT_EQ(t->getCPUSizeBytes(), L.planeOffsets[2]) << c.name;
        EXPECT_EQ(t->getGPUSizeBytes(), L.planeOffsets[3]) << c.name;

        // The slot holds the read state of the texture at its own address.
        ASSERT_NE(t->resourceIndex(), 0u) << c.name;
        const SlotContents s = slot(t->resourceIndex());
        ASSERT_TRUE(s.present) << c.name;
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUKind), c.kind) << c.name;
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUMemoryOrder), c.order) << c.name;
        // Extents are stored minus one, so a width of 256 is read back as 255 and the height of 1
        // in the 1D row as 0. The unsigned literal keeps the comparison in unsigned arithmetic.
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUWidthMinus1), c.w - 1u) << c.name;
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUHeightMinus1), c.h - 1u) << c.name;
        // The slot keeps the address in units of 16 bytes, so an address of 0x10000 would be
        // stored as 0x1000. The lowest four bits cannot be recovered from the slot, which is why
        // the full address is compared separately with the allocation record.
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUAddress), L.gpuAddress >> 4) << c.name;
        EXPECT_EQ(tpuStateGet(s.read, Tarn::kTPUMetadata), c.compressed ? 1u : 0u) << c.name;
        EXPECT_EQ(L.gpuAddress, t->_res.gpuAddress) << c.name;
        EXPECT_EQ(L.cpuAddress, t->_res.cpuVirtualAddress) << c.name;

        // The argument record the Gantry initialiser received.
        const GantryResourceArgs& args = t->creationArgs();
        GantryTextureInfo info;
        const uint64_t word = args.get(GantryTextureArgsFields::textureInfo);
        // The word travels as one 64-bit argument, and copying its bytes into the info structure
        // lets the fields be checked by name without aliasing a different type.
        std::memcpy(info.bytes, &word, 8);
        // mismatches is expected to return an empty string when the named fields agree, so a
        // failure prints what differs. The byte count of plane 0 is stored minus one in two bits:
        // 4 bytes per texel give 3, and 8 bytes give 7 & 3, which is 3 again, so the field alone
        // does not tell those sizes apart.
        EXPECT_EQ(info.mismatches({{"constantOne", 1},
                                   {"hasMetadata", L.hasCompressionMetadata()},
                                   {"isCube", c.dimension == kTarnDimCube},
                                   {"is3D", c.dimension == kTarnDim3D},
                                   {"plane0BytesMinus1", (L.format->planeBytes[0] - 1u) & 3},
                                   {"addressingLevelCount", L.addressingLevelCount}}),
                  "")
            << c.name;
        // Both sides are reduced to a yes or no: a non-zero metadata size in the arguments must go
        // together with metadata in the layout. The exact size is checked in the next test.
        EXPECT_EQ(args.get(GantryTextureArgsFields::metadataPlaneSize) != 0, L.hasCompressionMetadata()) << c.name;
    }
}

TEST_F(TextureObjectTest, TextureInformationWordOfACompressedRGBA8Texture)
{
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 256, 256));
    ASSERT_TRUE(t);
    // Bits 8-11 (plane bytes 4 and 0, both minus 1 mod 4), 15 and 19 (1 x 1 blocks), 23 (one addressing
    // level), 33 (constant) and 34 (metadata).
    EXPECT_EQ(t->creationArgs().get(GantryTextureArgsFields::textureInfo), 0x600888F00ull);
    // Entry 3 of the metadata plane's own offsets is its total size, and the argument carries it
    // rounded up to a multiple of 16384. A size anywhere from 1 to 16384 bytes is thus passed as
    // 16384.
    const uint64_t metadata = t->impl()->compressionMetadata->metadataPlanes[0]->planeOffsets[3];
    EXPECT_EQ(t->creationArgs().get(GantryTextureArgsFields::metadataPlaneSize), Tarn::alignUp(metadata, 16384));
}

TEST_F(TextureObjectTest, AllocationRecordAfterFinalisation)
{
    // Tracing has to be on before the texture is made, and the recorded events have to be cleared
    // before that too, or the count of exactly one event below would include what earlier work
    // left behind.
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 256, 256));
    ASSERT_TRUE(t);
    const GantryAllocationRecord& r = t->_res;
    // A texture with memory of its own has no parent record. Compare the buffer texture further
    // down, whose record points at the record of its buffer.
    EXPECT_EQ(r.parent, nullptr);
    EXPECT_EQ(r.gpuAddress, t->impl()->gpuAddress);
    EXPECT_EQ(r.length(), t->impl()->planeOffsets[2]);
    EXPECT_EQ(r.resourceKind(), 2u);
    EXPECT_EQ(t->impl()->kernelResourceId, r.kernelId);
    EXPECT_NE(r.kernelId, 0u);
    // One trace event, kind 0, class 128, code 96, the record's global identifier first.
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 0u);
    EXPECT_EQ(events[0].eventClass, 128u);
    EXPECT_EQ(events[0].code, 96u);
    EXPECT_EQ(events[0].words[0], r.globalId);
    // Width - 1 and height - 1 in the dimension word.
    EXPECT_EQ(events[0].words[1] & 0xFFFFFFFF, 255u | 255u << 16);
}

TEST_F(TextureObjectTest, SignpostsOfCreationAndDestruction)
{
    // The recorder must exist before the texture does, otherwise the creation post is missed and
    // the count of two below fails.
    SignpostRecorder rec;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 64, 64));
    ASSERT_TRUE(t);
    // The label is set between creation and destruction, so the destruction post shows that the
    // label is read when the object goes away and not remembered from its creation.
    t->setLabel("albedo");
    // The identifier has to be saved now, because dropping the reference on the next line destroys
    // the texture and the record inside it.
    const uint64_t id = t->_res.globalId;
    t = nullptr;
    std::vector<RecordedSignpost> posts;
    // Other events may be posted while a texture is made and destroyed, so the posts are filtered
    // by event name before they are counted. Their order is kept: index 0 is the creation and
    // index 1 the destruction.
    for (const RecordedSignpost& p : rec.posts())
        if (p.event == "Kiln Texture Resource") posts.push_back(p);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(SignpostRecorder::field(posts[0].message, "Action"), "Create");
    EXPECT_EQ(SignpostRecorder::field(posts[1].message, "Action"), "Destroy");
    EXPECT_EQ(SignpostRecorder::field(posts[1].message, "Label"), "albedo");
    EXPECT_EQ(SignpostRecorder::field(posts[0].message, "GlobalID"), std::to_string(id));
    EXPECT_NE(posts[0].message.find(" \t\t\t\t\t\t\t  Label="), std::string::npos) << "space, seven tabs, two spaces";
}

TEST_F(TextureObjectTest, SmallTexturesShareADeviceBufferUnlessSubAllocationIsDisabled)
{
    // 4 x 4 RGBA8 without compression: 64 bytes in a twiddled level.
    KLNTextureDescriptor d = desc2D(70, 4, 4);
    Ref<TarnSorrelFamilyTexture> shared = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(shared);
    // Being smaller than a page is what makes the texture a candidate for sharing. The assertion
    // pins that precondition, so that a change in layout sizes shows up here and not as a puzzling
    // failure of the next line.
    EXPECT_LT(shared->getCPUSizeBytes(), kGantryVMPageSize);
    EXPECT_TRUE(shared->isSubAllocated());
    EXPECT_EQ(shared->_res.resourceKind(), 2u);
    // The initialiser is called directly because its last argument, which turns sub-allocation
    // off, is the one thing that should differ from the first texture; the descriptor is the same.
    // Adopting takes over the reference that allocation produced instead of adding another.
    auto own = Ref<TarnSorrelFamilyTexture>::adopt(static_cast<TarnSorrelFamilyTexture*>(
        TarnSorrelFamilyTexture::alloc()->initWithDevice_desc_isSuballocDisabled(device.get(), d, true)));
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->isSubAllocated());
    // Two different kernel identifiers confirm that the second texture sits in an allocation of
    // its own, independently of what isSubAllocated reports.
    EXPECT_NE(own->_res.kernelId, shared->_res.kernelId);
}

TEST_F(TextureObjectTest, MemorylessTextureIsBoundToThePlaceholder)
{
    KLNTextureDescriptor d = desc2D(70, 64, 64);
    d.storageMode = KLNStorageModeMemoryless;
    d.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isMemoryless());
    // The GPU address is a fixed placeholder and there is no CPU address, so code that touches
    // texels must test for memory first. The record below has to carry the same placeholder as the
    // layout.
    EXPECT_EQ(t->impl()->gpuAddress, 0xEEEE0000u);
    EXPECT_EQ(t->impl()->cpuAddress, nullptr);
    EXPECT_EQ(t->_res.gpuAddress, 0xEEEE0000u);
    EXPECT_TRUE(t->compressionFeedback() & 0x02);
}

TEST_F(TextureObjectTest, CompressionFeedback)
{
    struct Case {
        const char* name;
        KLNTextureDescriptor d;
        // The two masks work differently. The bits of all must be set, and others may be set
        // besides them. A non-zero any, despite its name, is the exact value expected. For the
        // linear row 0x102 is the minimum and further reasons may be reported, while the
        // compressed row must read exactly 1.
        uint64_t all, any;
    };
    KLNTextureDescriptor tiny = desc2D(70, 1, 1);
    KLNTextureDescriptor linear = desc2D(550, 64, 64);
    KLNTextureDescriptor noUsage = desc2D(70, 64, 64);
    noUsage.usage = 0;
    KLNTextureDescriptor compressed = desc2D(70, 64, 64);
    for (const Case& c : {Case{"smaller than a macroblock", tiny, 0x402, 0x402}, Case{"linear", linear, 0x102, 0},
                          Case{"usage 0", noUsage, 0x32, 0}, Case{"compressed", compressed, 1, 1}}) {
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(c.d);
        ASSERT_TRUE(t) << c.name;
        const uint64_t f = t->compressionFeedback();
        EXPECT_EQ(f & c.all, c.all) << c.name << " " << std::hex << f;
        if (c.any) {
            EXPECT_EQ(f, c.any) << c.name;
        }
    }
}

TEST_F(TextureObjectTest, WriteAccessPatternHintOnlyForLosslessTextures)
{
    KLNTextureDescriptor d = desc2D(70, 128, 128);
    d.writeAccessPattern = 2;
    Ref<TarnSorrelFamilyTexture> lossless = device->newTextureWithDescriptor(d);
    // The descriptor is reused with one field changed, so the footprint is the only difference
    // between the two requests and must be what removes the hint from the second texture.
    d.lossyFootprint = 1;
    Ref<TarnSorrelFamilyTexture> lossy = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(lossless && lossy);
    EXPECT_TRUE(lossless->impl()->compressionSettings & TarnTextureCompressionSettings::kWriteAccessHint);
    EXPECT_FALSE(lossy->impl()->compressionSettings & TarnTextureCompressionSettings::kWriteAccessHint);
    EXPECT_EQ(lossless->writeAccessPattern(), 2u);
    EXPECT_EQ(lossy->compressionFootprint(), 1u);
}

TEST_F(TextureObjectTest, CPUAccessRoundTripsThroughTheTextureMemory)
{
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 128, 128, 2));
    KLNTextureDescriptor plain = desc2D(70, 128, 128, 2);
    plain.compressionMode = 2;
    Ref<TarnSorrelFamilyTexture> u = device->newTextureWithDescriptor(plain);
    ASSERT_TRUE(t && u);
    // The region is 20 x 12 texels of 4 bytes, 960 bytes in rows of 80. The counting pattern wraps
    // at 256, which unsigned bytes permit, and it starts at 7 so that the data does not begin with
    // zeros like untouched memory.
    std::vector<uint8_t> in(20 * 12 * 4), out(in.size());
    std::iota(in.begin(), in.end(), uint8_t(7));
    // The origin 9, 5 and the size 20 x 12 are not multiples of a power-of-two tile, so the copy
    // has to handle partly covered tiles on its sides. The region ends at 29, 17, well inside
    // level 1, which measures 64 x 64.
    const KLNRegion region{{9, 5, 0}, {20, 12, 1}};
    u->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 1, 0, in.data(), 80, 0);
    u->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(out.data(), 80, 0, region, 1, 0);
    EXPECT_EQ(out, in);
    // Something of level 1 landed in the texture's memory, nothing of level 0 changed.
    const uint8_t* level0 = u->impl()->getCPUPtr(0, 0, 0);
    const uint8_t* level1 = u->impl()->getCPUPtr(0, 1, 0);
    // The bytes between the two level pointers belong to level 0, which relies on level 1 being
    // stored after it. They must still be zero, while at least one byte among the 64 x 64 x 4 =
    // 16384 of level 1 must not be.
    EXPECT_TRUE(std::all_of(level0, level1, [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::all_of(level1, level1 + 64 * 64 * 4, [](uint8_t b) { return b == 0; }));
}

TEST_F(TextureObjectTest, RegionsBeyond32BitsAreRefusedNotWrapped)
{
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 64, 64));
    ASSERT_TRUE(t);
    SysLogClear();
    // The source is sized for the wrapped width: 16 x 16 texels of 4 bytes in rows of 64. If the
    // width were cut to 32 bits the copy would run without leaving this vector and write 0xAB into
    // the texture, where the scan at the end would find it.
    std::vector<uint8_t> bytes(16 * 16 * 4, 0xAB);
    // A width of 2^32 + 16 must not become 16.
    t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion{{0, 0, 0}, {(1ull << 32) + 16, 16, 1}},
                                                                           0, 0, bytes.data(), 64, 0);
    EXPECT_GT(logged("Region width OOB"), 0u);
    const uint8_t* p = t->impl()->getCPUPtr(0, 0, 0);
    EXPECT_TRUE(std::all_of(p, p + t->getCPUSizeBytes(), [](uint8_t b) { return b == 0 || b == 127; }))
        << "only the metadata's initial value";
}

TEST_F(TextureObjectTest, CopiesTheCPUCannotServeAreRefusedAndReported)
{
    std::vector<uint8_t> bytes(16 * 16 * 4, 0x77);
    const KLNRegion region{{0, 0, 0}, {16, 16, 1}};
    // A tier-2 sparse texture's CPU memory holds its page tables: texels written there would land past them.
    KLNTextureDescriptor d = desc2D(70, 512, 512);
    d.placementSparsePageSize = KLNSparsePageSize16;
    Ref<TarnSorrelFamilyTexture> sparse = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(sparse);
    ASSERT_EQ(sparse->sparseTextureTier(), 2u);
    // The CPU bytes are copied before the refused write and compared afterwards, because page
    // tables have no single fill value to test against. The pointer stays usable since the texture
    // is alive throughout.
    const uint8_t* tables = sparse->impl()->cpuAddress;
    const std::vector<uint8_t> before(tables, tables + sparse->getCPUSizeBytes());
    SysLogClear();
    sparse->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, bytes.data(), 0, 0);
    EXPECT_GT(logged("Sparse texture contents are not CPU accessible"), 0u);
    EXPECT_EQ(std::vector<uint8_t>(tables, tables + sparse->getCPUSizeBytes()), before);
    // A memoryless texture has no memory at all.
    KLNTextureDescriptor m = desc2D(70, 64, 64);
    m.storageMode = KLNStorageModeMemoryless;
    m.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> memoryless = device->newTextureWithDescriptor(m);
    // The log already holds the message of the sparse texture and possibly entries from creating
    // this one, so it is cleared again before the read whose message is counted.
    SysLogClear();
    memoryless->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(bytes.data(), 0, 0, region, 0, 0);
    EXPECT_GT(logged("Texture memory has no CPU mapping"), 0u);
}

TEST_F(TextureObjectTest, DisallowedCompressionKeepsTexelsWhole)
{
    // A lossy footprint without compression: the texels are not stored in lossy interchange tiles.
    KLNTextureDescriptor d = desc2D(13, 259, 259);
    d.compressionAllowed = false;
    d.lossyFootprint = 2;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    EXPECT_NE(t->impl()->memoryOrder(), kTarnMemoryOrderInterchange);
    EXPECT_FALSE(t->isCompressed());
    EXPECT_GE(t->getCPUSizeBytes(), 259u * 259u);
    // The region is 7 x 257 texels of one byte, 1799 bytes without padding, and the copies pass a
    // row pitch of 0 to go with that packed buffer. Starting at column 252 it ends at 259, the
    // right edge of the texture, so it runs through the partly filled tiles there.
    std::vector<uint8_t> in(7 * 257), out(in.size());
    std::iota(in.begin(), in.end(), uint8_t(3));
    const KLNRegion region{{252, 0, 0}, {7, 257, 1}};
    t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, in.data(), 0, 0);
    t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(out.data(), 0, 0, region, 0, 0);
    EXPECT_EQ(out, in);
}

TEST_F(TextureObjectTest, TheDevicesContextCarriesItsPartialMacroblockQueue)
{
    const Tarn::TextureDeviceContext* context = core->textureBinding().context();
    EXPECT_EQ(context->partialMacroblockAccessQueue(), core->_compressedTexturePartialMacroblockAccessQueue.get());
    // A context without a device makes a serial queue of its own, once.
    Tarn::TextureDeviceContext bare;
    SysDispatchQueue* own = bare.partialMacroblockAccessQueue();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->kind(), SysDispatchQueue::Kind::Serial);
    EXPECT_EQ(own->label(), std::string(Tarn::kQueueLabelPrefix) + "CompressedTexturePartialMacroblockAccess");
    // The second call must return the same pointer. Users rely on one serial queue for their
    // ordering, and a new queue per call would let their work overlap.
    EXPECT_EQ(bare.partialMacroblockAccessQueue(), own);
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals

TEST_F(TextureObjectTest, DescriptorsTheFrameworkRefuses)
{
    struct Case {
        const char* name;
        KLNTextureDescriptor d;
    };
    // The descriptor is taken by value, so the change applies to a copy and base stays valid for
    // the next row.
    auto with = [](KLNTextureDescriptor d, auto change) {
        change(d);
        return d;
    };
    // The base uses the longest chain that is accepted, 64, 32, 16, 8, 4, 2, 1, and its creation
    // is asserted first. Without that, the refusals below could come from a bad base and would
    // prove nothing about the changed fields.
    const KLNTextureDescriptor base = desc2D(70, 64, 64, 7);
    ASSERT_TRUE(device->newTextureWithDescriptor(base)) << "the full chain of 64 x 64 is 7 levels";
    // Where a row changes the shape, it may also lower the level count to 1 so that the chain
    // length is not what gets it refused. The 3D row goes by its largest extent: depth 8 gives 8,
    // 4, 2, 1, which is 4 levels, so 5 is one too many.
    const Case cases[] = {
        {"more levels than the full chain", with(base, [](auto& d) { d.mipmapLevelCount = 8; })},
        {"no pixel format", with(base, [](auto& d) { d.pixelFormat = 0; })},
        {"zero width", with(base, [](auto& d) { d.width = 0; })},
        {"two samples of a 2D texture", with(base, [](auto& d) { d.sampleCount = 2, d.mipmapLevelCount = 1; })},
        {"multisample with mipmaps", with(base, [](auto& d) { d.textureType = KLNTextureType2DMultisample, d.sampleCount = 4; })},
        {"non-square cube", with(base, [](auto& d) { d.textureType = KLNTextureTypeCube, d.height = 32, d.mipmapLevelCount = 1; })},
        {"slices of a 2D texture", with(base, [](auto& d) { d.arrayLength = 2; })},
        {"3D with levels beyond its chain", with(base, [](auto& d) { d.textureType = KLNTextureType3D, d.width = d.height = 4, d.depth = 8, d.mipmapLevelCount = 5; })},
        {"compression mode 3", with(base, [](auto& d) { d.compressionMode = 3; })},
    };
    for (const Case& c : cases) EXPECT_FALSE(device->newTextureWithDescriptor(c.d)) << c.name;
}

// A texture only the GPU addresses is made; its CPU copies are refused and reported, touching neither side.
void expectCPUCopiesRefused(TarnSorrelFamilyTexture* t, const char* name)
{
    // An ASSERT in a helper returns from the helper alone. The calling test goes on, so it must
    // not assume that the texture exists just because this function was called.
    ASSERT_TRUE(t) << name;
    const KLNRegion region{{0, 0, 0}, {4, 4, 1}};
    // 16 bytes are reserved per texel, so the buffer is large enough for wide formats as well. It
    // is the source of the write and then the target of the read, and must still hold 0xA5
    // throughout at the end.
    std::vector<uint8_t> bytes(4 * 4 * 16, 0xA5);
    const uint8_t* memory = t->impl()->cpuAddress;
    std::vector<uint8_t> before;
    // A layout without CPU memory has nothing to compare, so the snapshot stays empty and the
    // check at the end is skipped. The comparison is also what catches a write that went through:
    // the read could then bring back 0xA5 and look like a refusal.
    if (memory) before.assign(memory, memory + t->getCPUSizeBytes());
    // Counts the matching entries and clears the log in one go, so that the count after the read
    // cannot include the message of the write. Adding the comparison result adds 1 for a match and
    // 0 otherwise.
    auto reported = [] {
        size_t n = 0;
        for (const SysLogEntry& e : SysLogEntries())
            n += e.message.find("Texture layout is not addressable by CPU region copies") != std::string::npos;
        SysLogClear();
        return n;
    };
    // Entries left by earlier steps, including the creation of the texture, are dropped before the
    // first call is judged.
    SysLogClear();
    t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, bytes.data(), 0, 0);
    EXPECT_GT(reported(), 0u) << name << ": the write is reported";
    t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(bytes.data(), 0, 0, region, 0, 0);
    EXPECT_GT(reported(), 0u) << name << ": the read is reported";
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xA5; })) << name << ": nothing read";
    if (memory) {
        EXPECT_EQ(std::vector<uint8_t>(memory, memory + t->getCPUSizeBytes()), before) << name << ": nothing written";
    }
}

TEST_F(TextureObjectTest, LinearLayoutsTheRegionCopiesCannotAddressAreMadeForTheGPU)
{
    // Pixel format 550 is stored in linear rows, which hold one level: a linear layout of more levels has no
    // storage for them and is refused. The CPU copies address one level of a 1D or 2D image or array only:
    // other linear layouts of one level are made, and their CPU copies refused.
    Ref<TarnSorrelFamilyTexture> plain = device->newTextureWithDescriptor(desc2D(550, 64, 64));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->impl()->regionCopiesCoverLayout());
    EXPECT_FALSE(device->newTextureWithDescriptor(desc2D(550, 64, 64, 2))) << "mipmapped";
    KLNTextureDescriptor array = desc2D(550, 64, 64, 3);
    array.textureType = KLNTextureType2DArray;
    array.arrayLength = 2;
    EXPECT_FALSE(device->newTextureWithDescriptor(array)) << "array with levels";
    KLNTextureDescriptor volume = desc2D(550, 64, 64);
    volume.textureType = KLNTextureType3D;
    volume.depth = 4;
    Ref<TarnSorrelFamilyTexture> v = device->newTextureWithDescriptor(volume);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->impl()->memoryOrder(), kTarnMemoryOrderLinear);
    expectCPUCopiesRefused(v.get(), "volume");
    // Rows of a buffer are linear too.
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 20, 0);
    // Rows of 256 bytes are exactly 64 texels of 4 bytes, so 64 rows need 16384 bytes and the 1
    // MiB buffer is far larger. The refusal on the next line therefore comes from the level count
    // and not from a lack of room.
    EXPECT_TRUE(b->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 64, 64), 0, 256));
    EXPECT_FALSE(b->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 64, 64, 3), 0, 256)) << "buffer rows with levels";
    // Views of such a texture are made as well, and refused alike.
    Ref<TarnTexture> view = v->newTextureViewWithPixelFormat(550);
    ASSERT_TRUE(view);
    expectCPUCopiesRefused(family(view), "view");
}

TEST_F(TextureObjectTest, MipmapsOfALayoutTheCopiesCannotAddressAreRefused)
{
    // Levels of buffer rows would lie past the rows (their offsets follow the twiddled rule): the texture is
    // refused, and nothing of the buffer is touched.
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 20, 0);
    auto* memory = static_cast<uint8_t*>(b->contents());
    // A non-zero fill is used so that clearing the memory would show up as well as writing texels
    // into it.
    std::memset(memory, 0x3C, 1 << 20);
    EXPECT_FALSE(b->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 64, 64, 3), 0, 256));
    EXPECT_TRUE(std::all_of(memory, memory + (1 << 20), [](uint8_t x) { return x == 0x3C; }));
}

TEST_F(TextureObjectTest, LossyInterchangeTilesNeedCompressedData)
{
    // Lossy interchange tiles are sized for compressed data: without compression the tile walk would move whole
    // texels past them.
    KLNTextureDescriptor d = desc2D(10, 100, 70);
    // The request is kept the same for both textures apart from the usage cleared later. The first
    // one proves that this footprint really selects interchange tiles and compression, which gives
    // the refusal of the second its meaning.
    d.lossyFootprint = 1;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderInterchange);
    EXPECT_TRUE(t->isCompressed());
    d.usage = 0;  // no usage: no compression; the texture is made, but the CPU cannot copy its tiles
    Ref<TarnSorrelFamilyTexture> raw = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->isCompressed());
    expectCPUCopiesRefused(raw.get(), "uncompressed lossy tiles");
    // Views keep the compression, and with it the tiles.
    Ref<TarnTexture> v = t->newTextureViewWithPixelFormat(13);
    ASSERT_TRUE(v);
    EXPECT_TRUE(family(v)->impl()->compressedLevelCount() != 0);
}

TEST_F(TextureObjectTest, CallerMemoryMustHoldTheLayout)
{
    // The no-copy selector is accepted only while this flag is set. It is cleared again further
    // down, both to test the other branch and to leave the core as it was.
    core->_internalBuild = true;
    const KLNTextureDescriptor d = desc2D(70, 64, 64);
    const uint64_t needed = device->heapTextureSizeAndAlignWithDescriptor(d).size;
    ASSERT_GT(needed, 0u);
    // The vector is 64 bytes larger than needed, so refusing needed - 1 has to be decided from the
    // length argument. The vector must outlive the texture, which uses its bytes in place.
    std::vector<uint8_t> memory(needed + 64);
    int freed = 0;
    auto deallocator = [&](void*, uint64_t) { ++freed; };
    EXPECT_FALSE(device->newTextureWithBytesNoCopy_length_descriptor_deallocator(memory.data(), needed - 1, d, deallocator));
    EXPECT_EQ(freed, 0) << "a refused texture leaves the memory to the caller";
    Ref<TarnSorrelFamilyTexture> t =
        device->newTextureWithBytesNoCopy_length_descriptor_deallocator(memory.data(), needed, d, deallocator);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->cpuAddress, memory.data());
    t = nullptr;
    // Exactly one call is expected: it comes with the last reference to the accepted texture, and
    // the refused attempt above must not have added one of its own.
    EXPECT_EQ(freed, 1);
    core->_internalBuild = false;
    // Failures reported earlier are cleared so that the count of one below belongs to this call.
    // The memory and length are the ones accepted a moment ago, which leaves the build flag as the
    // only reason to refuse.
    KLNClearReportedFailures();
    EXPECT_FALSE(device->newTextureWithBytesNoCopy_length_descriptor_deallocator(memory.data(), needed, d, deallocator));
    EXPECT_EQ(KLNReportedFailures().size(), 1u) << "outside internal builds the selector is unrecognised";
}

TEST_F(TextureObjectTest, BufferTexturesMustFitTheirBuffer)
{
    // The buffer holds 64 rows of 256 bytes, 16384 in all, which is exactly one texture at offset
    // 0. Starting one row later, the last row would end at 16640.
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(64 * 256, 0);
    ASSERT_TRUE(b);
    const KLNTextureDescriptor d = desc2D(70, 64, 64);
    EXPECT_TRUE(b->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 256));
    EXPECT_FALSE(b->newTextureWithDescriptor_offset_bytesPerRow(d, 256, 256)) << "one row short";
    // This offset is 2^64 - 9, and adding the 16384 bytes of the texture wraps around to 16375,
    // which is below the buffer length. A bounds check that simply added the two would accept it,
    // so the offset has to be tested without overflow.
    EXPECT_FALSE(b->newTextureWithDescriptor_offset_bytesPerRow(d, ~0ull - 8, 256)) << "offset past the buffer";
}

TEST_F(TextureObjectTest, TwiddledOnlyBufferTexturesNeedTheFinalisationMarker)
{
    // BC1 is stored twiddled only: its buffer memory must come from a texture layout object.
    KLNTextureDescriptor d = desc2D(130, 64, 64);
    // The layout object is held by a plain pointer and not by a Ref, so it needs the explicit
    // release at the end of the test. Its size covers the texture and the marker after it, which
    // is why the buffer is made with exactly that size.
    Tarn::TarnTextureLayout* layoutObject = (new Tarn::TarnTextureLayout)->initWithDevice_descriptor_isHeapOrBufferBacked(
        core->textureBinding().context(), Tarn::tarnTextureDescriptorRecord(d.descriptorPrivate()), true);
    ASSERT_TRUE(layoutObject);
    const uint64_t size = layoutObject->size();
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(size, 0);
    EXPECT_FALSE(b->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 0)) << "no marker";
    // The same buffer, descriptor and offset were refused just before, so writing the marker is
    // what turns the refusal into success. The order of the two attempts matters, because the
    // marker stays in the buffer once it is written.
    layoutObject->finalizeTextureMemory(b->contents());
    EXPECT_TRUE(b->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 0));
    Ref<TarnSorrelFamilyBuffer> shortBuffer = device->newBufferWithLength_options(size - 8, 0);
    EXPECT_FALSE(shortBuffer->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 0)) << "shorter than texture and marker";
    layoutObject->release();
}

// ---------------------------------------------------------------------------------------------------------------
// Heaps and buffers

TEST_F(TextureObjectTest, HeapTexturesLiveInTheHeapsMemory)
{
    KLNHeapDescriptor hd;
    hd.size = 1 << 21;
    hd.storageMode = KLNStorageModeShared;
    // The reference returned by the device is a temporary that ends with this statement, so the
    // typed Ref has to hold one of its own. A heap of another class makes the cast yield null,
    // which the assertion below catches.
    auto heap = Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(device->newHeapWithDescriptor(hd).get()));
    ASSERT_TRUE(heap);
    const KLNTextureDescriptor d = desc2D(70, 128, 128);
    Ref<TarnSorrelFamilyTexture> a = heap->newTextureWithDescriptor(d);
    Ref<TarnSorrelFamilyTexture> b = heap->newTextureWithDescriptor(d);
    ASSERT_TRUE(a && b);
    const uint64_t base = heap->_resource->_res.gpuVirtualAddress;
    for (const auto& t : {a, b}) {
        EXPECT_GE(t->impl()->gpuAddress, base);
        // The start is checked against the heap's base and the end against base plus size, so a
        // texture that begins inside the heap but runs past it fails here.
        EXPECT_LE(t->impl()->gpuAddress + t->getCPUSizeBytes(), base + hd.size);
        EXPECT_EQ(t->impl()->gpuAddress % t->getAlignment(), 0u);
        EXPECT_EQ(t->_res.heapRecord, &heap->_resource->_res);
        EXPECT_EQ(t->_res.kernelId, heap->_resource->_res.kernelId);
        EXPECT_EQ(t->_res.resourceKind(), 2u);
        EXPECT_EQ(t->_res.membershipRecord(), &heap->_resource->_res) << "resource groups reach the heap";
    }
    // The second texture must start at or after the end of the first, so the two do not overlap.
    // It also fixes the order in which this heap hands out memory: upwards from its start.
    EXPECT_GE(b->impl()->gpuAddress, a->impl()->gpuAddress + a->getCPUSizeBytes());
    // Callers size heaps with this query before anything is created, so it has to agree with the
    // size of a texture actually made from the same descriptor.
    EXPECT_EQ(device->heapTextureSizeAndAlignWithDescriptor(d).size, a->getCPUSizeBytes());
    EXPECT_FALSE(heap->newTextureWithDescriptor_offset(d, 0)) << "an automatic heap takes no offsets";

    hd.type = KLNHeapTypePlacement;
    auto placement = Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(device->newHeapWithDescriptor(hd).get()));
    // The heap descriptor is reused with only its type changed, and a placement heap puts the
    // texture exactly where it is told. Offset 65536 must appear unchanged in the GPU address.
    Ref<TarnSorrelFamilyTexture> placed = placement->newTextureWithDescriptor_offset(d, 65536);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->impl()->gpuAddress, placement->_resource->_res.gpuVirtualAddress + 65536);
    EXPECT_FALSE(placement->newTextureWithDescriptor(d)) << "a placement heap needs an offset";
    // The offset leaves 4096 bytes of the heap, whereas 128 x 128 texels of 4 bytes need at least
    // 65536.
    EXPECT_FALSE(placement->newTextureWithDescriptor_offset(d, hd.size - 4096)) << "past the heap's end";

    KLNTextureDescriptor memoryless = d;
    memoryless.storageMode = KLNStorageModeMemoryless;
    Ref<TarnSorrelFamilyTexture> m = heap->newTextureWithDescriptor(memoryless);
    ASSERT_TRUE(m);
    // A memoryless texture made from the heap takes none of its memory and gets the same
    // placeholder address as one made by the device, yet it still names the heap as its owner.
    EXPECT_EQ(m->impl()->gpuAddress, 0xEEEE0000u);
    EXPECT_EQ(m->heap(), heap.get());
}

TEST_F(TextureObjectTest, BufferTextureRowsAreTheBuffersBytes)
{
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 16, 0);
    // The row pitch of 128 bytes is twice the 64 that 16 texels need. A copy that used the packed
    // width instead would put the texel in the wrong place.
    Ref<TarnSorrelFamilyTexture> t = b->newTextureWithDescriptor_offset_bytesPerRow(desc2D(70, 16, 8), 512, 128);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderLinear);
    EXPECT_EQ(t->impl()->gpuAddress, b->gpuAddress() + 512);
    EXPECT_EQ(t->backingResource(), b.get());
    EXPECT_EQ(t->_res.parent, &b->_res);
    EXPECT_TRUE(t->_res.lengthWord & kGantryLengthSubAllocatedBit);
    const uint32_t texel = 0x11223344;
    t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion{{3, 2, 0}, {1, 1, 1}}, 0, 0, &texel, 0, 0);
    uint32_t stored;
    // The texel at column 3 of row 2 is looked up through the buffer: 512 + 2 x 128 + 3 x 4 = 780.
    // Reading it with a byte copy avoids relying on the alignment or type of the buffer's memory.
    std::memcpy(&stored, static_cast<uint8_t*>(b->contents()) + 512 + 2 * 128 + 3 * 4, 4);
    EXPECT_EQ(stored, texel);
}

// ---------------------------------------------------------------------------------------------------------------
// Sparse textures

TEST_F(TextureObjectTest, SparseTexturesOfBothTiers)
{
    KLNTextureDescriptor d = desc2D(70, 512, 512);
    d.placementSparsePageSize = KLNSparsePageSize16;
    Ref<TarnSorrelFamilyTexture> tier2 = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(tier2);
    EXPECT_EQ(tier2->sparseTextureTier(), 2u);
    EXPECT_TRUE(tier2->isSparse());
    EXPECT_EQ(tier2->impl()->memoryOrder(), kTarnMemoryOrderTwiddled);

    // The same descriptor now asks for the other tier: it adds the permission and shader writes
    // but keeps the page size. The changes pile up on this one descriptor, so the order of the
    // steps in this test matters.
    d.tier1Permission = 1;
    d.usage |= KLNTextureUsageShaderWrite;
    d.sparseSurfaceDefaultValue = 5;
    Ref<TarnSorrelFamilyTexture> tier1 = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(tier1);
    EXPECT_EQ(tier1->sparseTextureTier(), 1u);
    EXPECT_EQ(tier1->sparseSurfaceDefaultValue(), 5u);
    ASSERT_TRUE(tier1->impl()->residencyMap);
    // The residency map follows the texture from the next page on, in its own slot next to the texture's.
    EXPECT_EQ(tier1->impl()->residencyMap->gpuAddress,
              Tarn::alignUp(tier1->impl()->gpuAddress + tier1->impl()->planeOffsets[3], 16384));
    const SlotContents s = slot(tier1->resourceIndex());
    // The upper 32 bits of the slot word link to the residency map's slot, which must directly
    // follow the texture's own. The pair is expected to be adjacent, so the two indices cannot be
    // assigned independently.
    EXPECT_EQ(s.word >> 32, tier1->resourceIndex() + 1u);
    GantryTextureInfo info;
    const uint64_t word = tier1->creationArgs().get(GantryTextureArgsFields::textureInfo);
    std::memcpy(info.bytes, &word, 8);
    EXPECT_EQ(info.mismatches({{"sparseTileWidthLog2", Tarn::ceilLog2(tier1->impl()->sparseTileWidth)},
                               {"sparseTileHeightLog2", Tarn::ceilLog2(tier1->impl()->sparseTileHeight)}}),
              "");

    // The page size is cleared in the descriptor but still passed as an argument of the
    // initialiser. The refusal shows that the argument does not stand in for the missing
    // descriptor field.
    d.placementSparsePageSize = 0;
    auto noPage = Ref<TarnSorrelFamilyTexture>::adopt(static_cast<TarnSorrelFamilyTexture*>(
        TarnSorrelFamilyTexture::alloc()->initWithDevice_desc_sparsePageSize(device.get(), d, 16384)));
    EXPECT_FALSE(noPage) << "tier 1 needs the descriptor's placement-sparse page size";
}

TEST_F(TextureObjectTest, SparseHeapTexturesCarryTheHeapsPagesAndQueue)
{
    KLNHeapDescriptor hd;
    hd.type = KLNHeapTypeSparse;
    hd.size = 1 << 22;
    hd.sparsePageSize = KLNSparsePageSize16;
    auto heap = Ref<TarnSorrelFamilySparseHeap>(dynamic_cast<TarnSorrelFamilySparseHeap*>(device->newHeapWithDescriptor(hd).get()));
    ASSERT_TRUE(heap);
    KLNTextureDescriptor d = desc2D(70, 256, 256);
    d.placementSparsePageSize = KLNSparsePageSize16;
    Ref<TarnSorrelFamilyTexture> t = heap->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->heap(), heap.get());
    EXPECT_EQ(t->impl()->sparsePageQueueAddress, heap->sparsePageQueueAddress());
    EXPECT_EQ(t->impl()->sparsePagesResource, reinterpret_cast<uintptr_t>(heap->sparsePagesResource()));
    const std::vector<Ref<KLNResource>> members = heap->resources();
    EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const Ref<KLNResource>& r) { return r.get() == t.get(); }));
    // A view of the levels and slices attaches to the same heap.
    Ref<TarnTexture> v = t->newTextureViewWithPixelFormat(71);
    ASSERT_TRUE(v);
    EXPECT_EQ(family(v)->sparseHeap(), heap.get());
    v = nullptr;
    // The heap going first clears the links of the texture it holds.
    TarnSorrelFamilyTexture* raw = t.get();
    // The extra reference keeps the texture readable through the raw pointer after both t and heap
    // are let go, so its link can be inspected once the heap is gone. It is balanced by the
    // release at the end.
    raw->retain();
    t = nullptr;
    heap = nullptr;
    EXPECT_EQ(raw->sparseHeap(), nullptr);
    raw->release();
}

// ---------------------------------------------------------------------------------------------------------------
// Shared surfaces

class PlinthTextureTest : public TextureObjectTest {
protected:
    // A 64 x 64 RGBA8 surface of one plane in the compressed interchange tiling.
    Ref<PlinthSurface> compressedSurface(uint32_t footprint, uint32_t compressionType = 2)
    {
        // The storage is 131072 bytes. Tile data starts at byte 0 and takes 4 x 4 tiles of 1024
        // bytes, 16384 in all, and the slice headers start at 65536, so data and headers do not
        // overlap. A tile of 16 x 16 texels at 4 bytes is exactly those 1024 bytes.
        Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 17, 1);
        PlinthPlane& p = s->planes[0];
        p.width = p.height = 64;
        p.addressFormat = 5;
        p.compressionType = compressionType;
        p.compressionFootprint = footprint;
        p.compressedTileWidth = p.compressedTileHeight = 16;
        p.widthInCompressedTiles = p.heightInCompressedTiles = 4;
        p.bytesPerTileData = 1024;
        p.sliceHeaderOffsets = {65536};
        return s;
    }
    // The plane's 64 rows of 256 bytes need 16384 bytes. Callers choose the storage size, usually
    // larger than that, so that they can move or resize the plane and see which limits are
    // enforced.
    Ref<PlinthSurface> linearSurface(uint32_t storage)
    {
        Ref<PlinthSurface> s = makeRef<PlinthSurface>(storage, 1);
        PlinthPlane& p = s->planes[0];
        p.width = p.height = 64;
        p.bytesPerRow = 256;
        return s;
    }
};

TEST_F(PlinthTextureTest, CompressionChecksAgainstTheSurface)
{
    struct Case {
        const char* name;
        uint32_t surfaceFootprint, requested;
        uint64_t mode, usage;
        bool validation;
        const char* message;  // null: the texture is made
        uint32_t footprint;
    };
    // The resulting footprint is the surface's and not the requested one: asking for 3 on a
    // surface of 2 gives 2, and asking for 0 on a surface of 3 gives 3. In the refused rows the
    // last column is unused. The three shader-write rows differ in usage or mode, and either of
    // these lifts the refusal.
    const Case cases[] = {
        {"lossy on lossless", 0, 3, 0, 1, false, "Requesting lossy compression on lossless compressed Plinth.", 0},
        {"lossy on lossy", 2, 3, 0, 1, false, nullptr, 2},
        {"mismatched footprint", 2, 1, 0, 1, false, "Mismatched Plinth compression footprint.", 0},
        {"lossless request on lossy", 3, 0, 0, 1, false, nullptr, 3},
        {"shader write with validation", 0, 0, 0, 3, true, "Compression unsupported with usage flags.", 0},
        {"shader write allowed by usage", 0, 0, 0, 3 | 0x4000, true, nullptr, 0},
        {"shader write with forced compression", 0, 0, 1, 3, true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SysLogClear();
        // The switch is set for each row before its creation and turned off after the loop, so
        // that other tests do not inherit the stricter check.
        core->_plinthCompressedWriteValidation = c.validation;
        Ref<PlinthSurface> s = compressedSurface(c.surfaceFootprint);
        KLNTextureDescriptor d = desc2D(70, 64, 64);
        d.lossyFootprint = c.requested;
        d.compressionMode = c.mode;
        d.usage = c.usage;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane(d, s.get(), 0);
        if (c.message) {
            EXPECT_FALSE(t) << c.name;
            const std::string text = std::string("Tarn: Texture creation failed: ") + c.message;
            size_t error = 0, info = 0;
            for (const SysLogEntry& e : SysLogEntries()) {
                // A refusal is logged twice with the same text, once as an error and once as
                // information. Counting the levels separately, and exactly, catches a message that
                // is lost or repeated at either one.
                error += e.level == SysLogLevel::Error && e.message == text;
                info += e.level == SysLogLevel::Info && e.message == text;
            }
            EXPECT_EQ(error, 1u) << c.name;
            EXPECT_EQ(info, 1u) << c.name;
        } else {
            ASSERT_TRUE(t) << c.name;
            EXPECT_EQ(t->compressionFootprint(), c.footprint) << c.name;
            EXPECT_TRUE(t->isCompressed()) << c.name;
            EXPECT_EQ(t->impl()->cpuAddress, s->storage()) << c.name;
            // The metadata address comes from the plane's slice header offset, 65536, and not from
            // a place computed behind the tile data, so the headers written by the surface's
            // producer are the ones used.
            EXPECT_EQ(t->impl()->compressionMetadata->metadataPlanes[0]->cpuAddress, s->storage() + 65536) << c.name;
        }
    }
    core->_plinthCompressedWriteValidation = false;
}

TEST_F(PlinthTextureTest, SurfacesTheDriverCannotUseAreRefusedSilently)
{
    KLNTextureDescriptor d = desc2D(70, 64, 64);
    SysLogClear();
    // The surface is a temporary that lives until the whole expression has been evaluated, which
    // is long enough because no texture is expected to come out of it.
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(d, compressedSurface(0, 1).get(), 0)) << "compression type 1";
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(d, compressedSurface(0, 5).get(), 0)) << "compression type 5";
    d.compressionMode = 2;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(d, compressedSurface(0).get(), 0))
        << "compression disabled on a compressed surface";
    Ref<PlinthSurface> tiled = linearSurface(1 << 16);
    tiled->tiled = true;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), tiled.get(), 0));
    // One check at the end covers the refusals above, since the log was cleared once at the start.
    // A message from any one of them would raise the count.
    EXPECT_EQ(logged("Texture creation failed"), 0u);
}

TEST_F(PlinthTextureTest, LinearPlaneTexturesMustFitTheSurface)
{
    Ref<PlinthSurface> s = linearSurface(1 << 16);
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderLinear);
    EXPECT_EQ(t->impl()->cpuAddress, s->storage());
    EXPECT_TRUE(t->impl()->compressionSettings & TarnTextureCompressionSettings::kDisabled);
    // A plane that says it is 64 rows of 256 bytes from byte 60000 of a 64 KiB surface does not fit.
    s->planes[0].offset = 60000;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0));
    s->planes[0].offset = 0;
    // 300 rows of 256 bytes come to 76800, past the 65536 of the surface. The texture's own 64
    // rows would still fit, so this case depends on the plane being checked as well as the
    // texture.
    s->planes[0].height = 300;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0)) << "rows past the end";
    // A plane of 8 rows at byte 49408 fits (to 51456), but the texture's 64 rows of 256 bytes, which region copies
    // reach, end at 49408 + 63 x 256 + 64 x 4 = 65792, past the 65536 bytes.
    s->planes[0].height = 8;
    s->planes[0].offset = 49408;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0))
        << "texture rows past the end of a shorter plane";
    // At byte 49152 they end at 65536 exactly: made, and its last row reads the surface's last bytes.
    s->planes[0].offset = 49152;
    t = device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0);
    ASSERT_TRUE(t);
    // The last row of the texture starts at 49152 + 63 x 256 = 65280, which is 65536 - 256. The
    // pattern is written straight into the surface, so reading it back proves that the texture
    // addresses these very bytes.
    std::memset(s->storage() + 65536 - 256, 0xA7, 256);
    std::vector<uint8_t> row(256);
    t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(row.data(), 256, 256, KLNRegion{{0, 63, 0}, {64, 1, 1}}, 0, 0);
    EXPECT_EQ(row, std::vector<uint8_t>(256, 0xA7));
}

TEST_F(PlinthTextureTest, InterchangeTexturesMustFitTheSurfacesTiles)
{
    // The surface holds 4 x 4 tiles of 16 x 16 texels, 1024 bytes each: a texture of more tiles across or down would
    // be copied past the plane's 16384 bytes, and an uncompressed one in smaller tiles past each tile's bytes.
    struct Case {
        const char* name;
        uint32_t compressionType, width, height;
        uint64_t bytesPerTile;
        bool made;
    };
    // What counts is the number of tiles after rounding up: 65 texels need 5 tiles of 16 and do
    // not fit the 4 available, 49 need 4 and do, and 80 need 5. In the last row the grid fits, but
    // a tile of 16 x 16 texels needs 1024 bytes and has 512.
    const Case cases[] = {
        {"compressed, the whole grid", 2, 64, 64, 1024, true},
        {"compressed, one column of tiles more", 2, 65, 64, 1024, false},
        {"compressed, a part of the last row of tiles", 2, 64, 49, 1024, true},
        {"compressed, one row of tiles more", 2, 64, 80, 1024, false},
        {"compressed, four times the grid", 2, 256, 256, 1024, false},
        {"uncompressed, the whole grid", 0, 64, 64, 1024, true},
        {"uncompressed, a row more", 0, 64, 65, 1024, false},
        {"uncompressed, tiles of half the texels' bytes", 0, 64, 64, 512, false},
    };
    for (const Case& c : cases) {
        Ref<PlinthSurface> s = compressedSurface(0, c.compressionType);
        s->planes[0].bytesPerTileData = c.bytesPerTile;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane(desc2D(70, c.width, c.height), s.get(), 0);
        EXPECT_EQ(bool(t), c.made) << c.name;
        // Refused rows have nothing to copy. A row expected to be made has already failed the
        // check above by this point, so skipping it hides nothing.
        if (!t) continue;
        EXPECT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderInterchange) << c.name;
        // The whole texture written and read back stays inside the surface (the sanitizers watch the bytes).
        std::vector<uint8_t> px(size_t(c.width) * c.height * 4);
        std::iota(px.begin(), px.end(), uint8_t(0));
        const KLNRegion all{{0, 0, 0}, {c.width, c.height, 1}};
        t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(all, 0, 0, px.data(), c.width * 4, 0);
        std::vector<uint8_t> back(px.size());
        t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(back.data(), c.width * 4, 0, all, 0, 0);
        EXPECT_EQ(back, px) << c.name;
    }
}

TEST_F(PlinthTextureTest, TwiddledOnlyTexturesFindTheirMarkerInsideTheSurface)
{
    // A 1 x 1 ASTC 4 x 4 texture takes 128 bytes; the 16-byte marker that ends its memory follows them. The plane's
    // offset is counted from the surface's start, so the marker's place must be checked against the bytes from
    // the plane on, not against the whole surface.
    const uint8_t* marker = Tarn::TarnTextureLayout::watermark();
    struct Case {
        const char* name;
        uint64_t offset;
        bool writeMarker, made;
    };
    // The 144 bytes are 128 of texture and 16 of marker, which puts the marker at 65520. Starting
    // at 65536 - 136 the marker would end 8 bytes past the surface, and at 65536 - 128 the texture
    // itself takes the last byte. These two rows write no marker, because writing it would leave
    // the storage.
    const Case cases[] = {
        {"marker in the surface's last 16 bytes", 65536 - 144, true, true},
        {"no marker", 65536 - 144, false, false},
        {"texture fits, its marker would not", 65536 - 136, false, false},
        {"texture ends at the surface's end", 65536 - 128, false, false},
    };
    for (const Case& c : cases) {
        Ref<PlinthSurface> s = linearSurface(1 << 16);
        s->planes[0].width = s->planes[0].height = 1;
        s->planes[0].bytesPerRow = 16;
        s->planes[0].offset = c.offset;
        if (c.writeMarker) std::memcpy(s->storage() + c.offset + 128, marker, 16);
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane(desc2D(186, 1, 1), s.get(), 0);
        EXPECT_EQ(bool(t), c.made) << c.name;
        if (t) {
            EXPECT_EQ(t->impl()->cpuAddress, s->storage() + c.offset) << c.name;
        }
    }
}

TEST_F(PlinthTextureTest, SurfaceTexturesOfMoreThanOneLevelOfAnImageAreForTheGPU)
{
    // Rows and interchange tiles of a surface hold one level of a 2D image for the CPU copies: other surface
    // textures of one level are made, and their CPU copies refused.
    Ref<PlinthSurface> s = compressedSurface(0);
    // With the compression type set to 0 the plane keeps its interchange tiles but holds plain
    // texels. Whatever is refused below is therefore refused for its shape and not for its
    // compression.
    s->planes[0].compressionType = 0;
    KLNTextureDescriptor volume = desc2D(70, 64, 64);
    volume.textureType = KLNTextureType3D;
    volume.depth = 4;
    Ref<TarnSorrelFamilyTexture> v = device->newTextureWithDescriptor_plinth_plane(volume, s.get(), 0);
    expectCPUCopiesRefused(v.get(), "volume");
    // A surface's rows or tiles hold no further level: a texture of more levels is refused.
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64, 2), s.get(), 0)) << "mipmapped";
    // A single-level 2D texture of the same surface is accepted and can be copied, which ties the
    // results above to the depth and the level count.
    Ref<TarnSorrelFamilyTexture> one = device->newTextureWithDescriptor_plinth_plane(desc2D(70, 64, 64), s.get(), 0);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->impl()->regionCopiesCoverLayout());
}

TEST_F(PlinthTextureTest, SharedTextureSurfacesTakeTheTextureLayout)
{
    const KLNTextureDescriptor d = desc2D(70, 64, 64);
    const uint64_t size = device->heapTextureSizeAndAlignWithDescriptor(d).size;
    Ref<PlinthSurface> s = linearSurface(uint32_t(Tarn::alignUp(size, 16384)));
    // This property makes the surface act as plain memory for an ordinary texture layout. Without
    // it the same helper's surface gives linear textures, whereas here the order is tiled and the
    // layout keeps no link to the surface. That is also why plane 3, which this one-plane surface
    // does not have, is accepted.
    s->creationProperties["kTarnCompressionMode"] = 0;
    // Plane and slice are not used on this road.
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane_slice(d, s.get(), 3, 7);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->impl()->plinth, nullptr);
    EXPECT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderTiled);
    EXPECT_EQ(t->impl()->cpuAddress, s->storage());
    // 16384 bytes are exactly the 64 x 64 texels of 4 bytes, so the bare texels would fit. The
    // layout also has to hold its compression metadata, and the check must use that full size.
    Ref<PlinthSurface> small = linearSurface(16384);
    small->creationProperties["kTarnCompressionMode"] = 0;
    EXPECT_FALSE(device->newTextureWithDescriptor_plinth_plane(d, small.get(), 0)) << "the layout does not fit";
}

}  // namespace

namespace TarnTest {
namespace {

// Device textures get their image-write state from the pixel back-end encoder, and publish it.
TEST_F(TextureObjectTest, DeviceTexturesPublishTheirPixelBackEndWriteState)
{
    // Width and height differ here, so state that mixed up the two extents would not match. Both
    // read and write usage are requested because the test is about the image-write half of the
    // slot.
    KLNTextureDescriptor d = desc2D(70, 64, 32);
    d.usage = KLNTextureUsageShaderRead | KLNTextureUsageShaderWrite;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    const Tarn::HAL300::Texture& l = layout(t);
    uint64_t expected[4] = {};
    // The expected words come from running the encoder again on the inputs that the layout
    // reports. The test thus checks that the encoder's output reaches the slot unchanged, not that
    // the encoding itself is right.
    Tarn::encodePBEWriteState(l.writeStateInputs(), expected);
    // An encoder that produced nothing would match an empty slot, and the comparison below would
    // then pass without testing anything. At least one bit has to be set.
    EXPECT_NE(expected[0] | expected[1] | expected[2] | expected[3], 0u);
    const SlotContents s = slot(l.descriptorSlot.index);
    ASSERT_TRUE(s.present);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(s.write[w], expected[w]) << "word " << w;
}

}  // namespace
}  // namespace TarnTest
