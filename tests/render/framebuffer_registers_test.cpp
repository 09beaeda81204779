// The framebuffer's depth/stencil register blocks and what it writes into render kick records, resource
// lists, trace events and data buffers. Record bytes are read at their record offsets (3D part from 920,
// render and TA parts from 200), words computed by hand.
#include "tests/render/framebuffer_pass_fixture.h"

#include <array>

#include "device/tarn_device.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "programs/driver_programs.h"
#include "submission/tarna_command_buffer_record.h"

namespace TarnTest {
namespace {

using Tarn::Framebuffer;
using Tarn::FramebufferDriverConfig;
using C = FramebufferDriverConfig;

// Record offsets of the 3D part's words (920 + the part's offset).
constexpr size_t k3D = 920, kRender = 200;
// Each constant is an offset from the start of the record. The four address groups lie back to
// back, five 64-bit words apiece: 0x118 + 5 * 8 = 0x140, then 0x168 and 0x190. The render part
// reaches the same words, because 920 - 200 = 0x2d0: the depth load group at k3D + 0x118 is
// kRender + 0x3e8, the form used where assignCommandFields is tested.
constexpr size_t kZlsControl = k3D + 0xf8, kZlsSparse = k3D + 0x100, kZlsDefaults = k3D + 0x108,
                 kZlsExtent = k3D + 0x110, kDepthLoad = k3D + 0x118, kDepthStore = k3D + 0x140,
                 kStencilLoad = k3D + 0x168, kStencilStore = k3D + 0x190;
// The load addresses stand in the record twice, in the groups above and again here in another
// order and without strides. Code that redirects a load has to consider both places, which may
// hold different values, as the bounce buffer test shows.
constexpr size_t kLoadCopy = k3D + 0x4d8;

// A stride word holds a count of units minus one from bit 14 up, and bit 0 tells the unit: clear
// for 128 bytes, set for 16 KiB. Sizes from 0x4000 on switch to the large unit for depth and
// stencil, while the metadata stride stays in 128-byte units.
TEST(FramebufferRegisterWords, LayerStrideWords)
{
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t depth, stencil, metadata;
    };
    // The rows sit on the edges of the encoding. 0x3fff holds 127 whole units of 128 bytes, so the
    // field is 126. One byte more is one 16 KiB unit: 1 - 1 = 0 in the field and bit 0 set, giving
    // 0x1. For metadata, 0x4000 is 128 small units, hence 127. A size of less than one unit gives
    // 0 and must not wrap to minus one, which makes it equal to the word for exactly one unit.
    const Case cases[] = {
        {"empty", 0, 0, 0, 0},
        {"below 128 bytes", 127, 0, 0, 0},
        {"one 128-byte unit", 128, 0, 0, 0},
        {"two 128-byte units", 256, 0x4000, 0x4000, 0x4000},
        {"largest in 128-byte units", 0x3fff, 126ull << 14, 126ull << 14, 126ull << 14},
        {"one 16 KiB unit", 0x4000, 0x1, 0x1, 127ull << 14},
        {"two 16 KiB units", 0x8000, 0x4001, 0x4001, 255ull << 14},
        // 2^21 units of 16 KiB: depth keeps 21 bits of units minus one, stencil 19.
        {"32 GiB", 1ull << 35, (0x1fffffull << 14) | 1, (0x7ffffull << 14) | 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The second argument picks the plane: false for depth, true for stencil. The two differ
        // in field width alone, so just the 32 GiB row tells them apart.
        EXPECT_EQ(Framebuffer::zlsStrideWord(k.size, false), k.depth);
        EXPECT_EQ(Framebuffer::zlsStrideWord(k.size, true), k.stencil);
        // The metadata column of the 32 GiB row is no expectation, so that row is left out here.
        if (k.size < (1ull << 35)) {
            EXPECT_EQ(Framebuffer::zlsMetadataStrideWord(k.size), k.metadata);
        }
    }
    // 64 KiB, 256 KiB and 16 KiB pages have codes 2, 3 and 1. A page size of 0, which marks a
    // plane that is not sparse, shares code 1 with 16 KiB, so the code by itself does not tell
    // whether a plane is sparse.
    EXPECT_EQ(Framebuffer::zlsPageSizeCode(0x10000), 2u);
    EXPECT_EQ(Framebuffer::zlsPageSizeCode(0x40000), 3u);
    EXPECT_EQ(Framebuffer::zlsPageSizeCode(0x4000), 1u);
    EXPECT_EQ(Framebuffer::zlsPageSizeCode(0), 1u);
}

class FramebufferRegistersTest : public FramebufferPassTest {};

// Builds a framebuffer from a configuration and reads the finished register block, without going
// through a kick record. The tests further down overwrite such blocks by hand, so this one and the
// array stride test are what tie block contents to real textures.
TEST_F(FramebufferRegistersTest, BlocksFromTheDepthAttachment)
{
    Tarn::HAL300::Texture* depth = texture(kPassDepth32, 32, 16);
    ASSERT_TRUE(depth);
    C c = config();
    c.attachments[C::kDepth].texture = depth;
    auto f = build(c, 32, 16);
    const Framebuffer::ZlsBlock& a = f->zlsBlockA;
    // Width and height are stored minus one, which is why an absent attachment's 0 below cannot be
    // told from a 1 x 1 level by this word.
    EXPECT_EQ(a[Framebuffer::kZlsExtent], 0x000f001fu);  // (16 - 1) << 16 | (32 - 1)
    const uint64_t address = depth->getGPUVirtualAddress(0, 0, 0, 0);
    ASSERT_NE(address, 0u);
    // The mask keeps bits 7 to 47: the register takes a 48-bit address in steps of 128 bytes, and
    // the low seven bits are dropped.
    EXPECT_EQ(a[Framebuffer::kZlsDepthLoadAddress], address & 0xffffffffff80ull);
    EXPECT_EQ(a[Framebuffer::kZlsDepthStoreAddress], address & 0xffffffffff80ull);
    // No stencil attachment is configured, so its address has to stay 0 and not pick up the depth
    // surface's.
    EXPECT_EQ(a[Framebuffer::kZlsStencilLoadAddress], 0u);
    // A single 2D layer has no layer stride.
    EXPECT_EQ(a[Framebuffer::kZlsDepthLoadStride], 0u);
    // Compression metadata: bits 2 and 6 and the metadata addresses of both directions.
    const bool metadata = depth->hasCompressionMetadata();
    // The mask covers the low nine bits. Whether the texture is compressed is asked of the texture
    // itself, so the test holds for either answer; the metadata addresses must be non-zero in
    // exactly the same case.
    EXPECT_EQ(a[Framebuffer::kZlsControl] & 0x1ff, metadata ? 0x44u : 0u);
    EXPECT_EQ(a[Framebuffer::kZlsDepthLoadMetadata] != 0, metadata);
    EXPECT_EQ(a[Framebuffer::kZlsDepthStoreMetadata], a[Framebuffer::kZlsDepthLoadMetadata]);
    // Not sparse: only the page-size code 1 of both planes in both bytes each.
    EXPECT_EQ(a[Framebuffer::kZlsSparse], 0x04040404u);
    EXPECT_EQ(a[Framebuffer::kZlsDefaults], 0u);
    // Both blocks start out equal. They are kept apart because they have different users:
    // assignRenderRegisters reads block A and assignResolveRenderRegisters reads block B.
    EXPECT_EQ(f->zlsBlockB, f->zlsBlockA);

    // Without depth the extent comes from the stencil level; without either it is 0.
    Tarn::HAL300::Texture* stencil = texture(kPassStencil8, 8, 4);
    C s = config();
    s.attachments[C::kStencil].texture = stencil;
    // An 8 x 4 stencil level gives (4 - 1) << 16 | (8 - 1) = 0x00030007.
    EXPECT_EQ(build(s, 8, 4)->zlsBlockA[Framebuffer::kZlsExtent], 0x00030007u);
    EXPECT_EQ(build(config())->zlsBlockA[Framebuffer::kZlsExtent], 0u);
}

// The layer stride of an array attachment is the texture's own slice step (slice 1's address minus
// slice 0's): 4 KiB for 32 x 32 D32 layers (31 units of 128 bytes minus one, in bits 14-34), 16 KiB for
// 64 x 64 ones (one 16 KiB unit: 0 units minus one, bit 0). A single layer has no stride.
TEST_F(FramebufferRegistersTest, ArrayLayerStridesFollowTheTexturesSliceStep)
{
    struct Case {
        const char* name;
        uint32_t size, layers;
        uint64_t step, word;
    };
    // The step column is what the texture must report, the word column what the register must
    // hold. 0x1000 / 128 = 32 units, stored as 31 << 14; 0x4000 is one large unit, stored as 0 <<
    // 14 with bit 0 set, which is 1.
    const Case cases[] = {
        {"32 x 32 D32, 4 layers", 32, 4, 0x1000, 31ull << 14},
        {"64 x 64 D32, 4 layers", 64, 4, 0x4000, 1},
        {"64 x 64 D32, one layer", 64, 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::HAL300::Texture* depth = texture(kPassDepth32, k.size, k.size, k.layers);
        ASSERT_TRUE(depth);
        if (k.layers > 1) {
            // Checks the assumed slice step against the texture's own addresses first. If the
            // texture layout changes, the test stops here and does not report a wrong stride word.
            // A single-layer texture has no slice 1 to ask for, hence the condition.
            ASSERT_EQ(depth->getGPUVirtualAddress(1, 0, 0, 0) - depth->getGPUVirtualAddress(0, 0, 0, 0), k.step);
        }
        // For one layer the layer size is reported as 0, not as the size of that layer, and this 0
        // is what makes the stride word 0.
        EXPECT_EQ(Framebuffer::zlsLayerSize(*depth, 0), k.step);
        C c = config();
        c.attachments[C::kDepth].texture = depth;
        auto f = build(c, k.size, k.size);
        EXPECT_EQ(f->zlsBlockA[Framebuffer::kZlsDepthLoadStride], k.word);
        EXPECT_EQ(f->zlsBlockA[Framebuffer::kZlsDepthStoreStride], k.word);
    }
}

// Traced for the first row: depth with code 2 gives 0x00010031 | 2 << 2 | 2 << 18 = 0x00090039,
// stencil with code 3 gives 0x01003100 | 3 << 10 | 3 << 26 = 0x0d003d00, and together they make
// 0x0d093d39. A plane that is not sparse still contributes code 1 in both of its places, such as
// 0x04000400 for stencil in the second row.
TEST_F(FramebufferRegistersTest, SparseWordsDefaultsAndPageCodes)
{
    struct Case {
        const char* name;
        uint64_t depthFormat;
        uint32_t depthPage, stencilPage;
        uint64_t control, sparse, defaults;
    };
    // Depth: bits 0, 4, 5, 16 and its code at 2-3 and 18-19; stencil: bits 8, 12, 13, 24 and its code at
    // 10-11 and 26-27. Control: 1 and 5 for depth, 3 and 7 for stencil.
    const Case cases[] = {
        {"both sparse", kPassDepth32, 0x10000, 0x40000, 0xaa, 0x0d093d39, 0xff3f800000ull},
        {"16-bit depth sparse", kPassDepth16, 0x4000, 0, 0x22, 0x04050435, 0xffff},
        {"stencil sparse", kPassDepth32, 0, 0x10000, 0x88, 0x09043904, 0xff00000000ull},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::HAL300::Texture* depth = texture(k.depthFormat, 8, 8, 1);
        Tarn::HAL300::Texture* stencil = texture(kPassStencil8, 8, 8, 1);
        ASSERT_TRUE(depth && stencil);
        // The default value 1 becomes the depth format's own encoding of 1.0: 0x3f800000 for a
        // 32-bit float, 0xffff for 16 bits. It fills the low half of the defaults word.
        depth->sparseSurfaceDefaultValue = 1;
        // The stencil default is cut to eight bits, so 0x1ff arrives as 0xff, placed from bit 32
        // up. A plane's default is written just when that plane is sparse, which is why the last
        // two rows each show one value and zero for the other plane.
        stencil->sparseSurfaceDefaultValue = 0x1ff;
        C c = config();
        c.attachments[C::kDepth].texture = depth;
        c.attachments[C::kStencil].texture = stencil;
        auto f = build(c, 8, 8);
        // The build may have left compression bits in the control word. Clearing it in both blocks
        // leaves the exact comparison below with the sparse bits alone.
        f->zlsBlockA[Framebuffer::kZlsControl] = f->zlsBlockB[Framebuffer::kZlsControl] = 0;
        // The page sizes are set after the build and the register step is then run again, so
        // ordinary textures can be used. A non-zero page size is what turns a plane sparse.
        f->zlsDepth.pageSize = k.depthPage;
        f->zlsStencil.pageSize = k.stencilPage;
        f->buildResolveAndSparseRegisters(c);
        // The sparse state has to reach both blocks, or render commands and the resolve command
        // would treat the same surface differently.
        for (const Framebuffer::ZlsBlock* b : {&f->zlsBlockA, &f->zlsBlockB}) {
            EXPECT_EQ((*b)[Framebuffer::kZlsControl], k.control);
            EXPECT_EQ((*b)[Framebuffer::kZlsSparse], k.sparse);
            EXPECT_EQ((*b)[Framebuffer::kZlsDefaults], k.defaults);
        }
    }
}

// Fills the block with its own indices, so that a record word of 0x1000 + n shows at once which
// block word it was copied from. Any swapped pair of fields then fails with a readable value.
TEST_F(FramebufferRegistersTest, RenderRegistersAtTheirRecordOffsets)
{
    auto f = build(config());
    for (unsigned i = 0; i < Framebuffer::kZlsWords; ++i) f->zlsBlockA[i] = 0x1000 + i;
    f->clearDepth = 0x3f000000;
    f->clearStencil = 0x5a;
    f->clearDepthIsInteger = true;
    f->layerMaskAddress = 0xabc00;
    f->loadLoadMask = 1;
    RenderKickRecord rec;
    // A non-zero pattern makes untouched bytes visible. It proves both that the zeros checked
    // below were written and that the bytes which belong to someone else were left alone.
    rec.fill(0xee);
    // The third argument says that the kick begins the pass, the fourth that the layer mask
    // applies. The last one is the bounce buffer state, null when depth is not redirected.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), true, true, nullptr);

    // The register word is cleared except its two bytes the render pass writes itself (whether the kick
    // loads its attachments, whether its rendering is skipped).
    EXPECT_EQ(rec.u64(k3D + 0x370), 0x00eeee0000000000u);
    // The order in the block is not the order in the record: the defaults word is block word 19
    // but sits in the record between the sparse word and the extent, which are block words 1 and
    // 2.
    EXPECT_EQ(rec.u64(kZlsControl), 0x1000u);
    EXPECT_EQ(rec.u64(kZlsSparse), 0x1001u);
    EXPECT_EQ(rec.u64(kZlsDefaults), 0x1000u + 19);
    EXPECT_EQ(rec.u64(kZlsExtent), 0x1002u);
    // Per group: address, level offset, stride, metadata address, metadata stride.
    struct Group {
        size_t offset;
        uint64_t words[5];
    };
    // The block's own order changes from field to field. Addresses, strides and metadata addresses
    // run depth load, depth store, stencil load, stencil store; metadata strides (15 to 18) and
    // level offsets (20 to 23) run depth load, stencil load, depth store, stencil store. Copying
    // by a fixed step would therefore mix up planes and directions.
    const Group groups[] = {{kDepthLoad, {3, 20, 7, 11, 15}},
                            {kDepthStore, {4, 22, 8, 12, 17}},
                            {kStencilLoad, {5, 21, 9, 13, 16}},
                            {kStencilStore, {6, 23, 10, 14, 18}}};
    for (const Group& g : groups) {
        SCOPED_TRACE(g.offset);
        for (unsigned j = 0; j < 5; ++j) EXPECT_EQ(rec.u64(g.offset + 8 * j), 0x1000u + g.words[j]) << j;
    }
    // Second copy of the loads: depth address, metadata, stencil address, metadata, depth and stencil
    // level offsets.
    const uint64_t copies[] = {3, 11, 5, 13, 20, 21};
    for (unsigned j = 0; j < 6; ++j) EXPECT_EQ(rec.u64(kLoadCopy + 8 * j), 0x1000u + copies[j]) << j;
    // The clear depth is passed on as raw bits, without conversion. The word after it combines the
    // clear stencil value in the low byte, 0x5a here, with flags above it: 0x300 | 0x5a = 0x35a.
    EXPECT_EQ(rec.u32(k3D + 0x368), 0x3f000000u);
    EXPECT_EQ(rec.u32(k3D + 0x36c), 0x35au);  // an attachment is loaded
    EXPECT_EQ(rec.u8(k3D + 0x37e), 1u);
    EXPECT_EQ(rec.u64(k3D + 0xf0), 0xabc00u);
    // No rate map: its words are zero in both parts.
    for (size_t o : {0x1f0, 0x1f8, 0x200, 0x208, 0x210}) EXPECT_EQ(rec.u64(kRender + o), 0u) << o;
    EXPECT_EQ(rec.u8(kRender + 0x220), 0u);
    for (size_t o : {0x518, 0x520, 0x528}) EXPECT_EQ(rec.u64(k3D + o), 0u) << o;

    // A pass that begins without loading or clearing anything takes the other stencil flags; no layer mask.
    f->loadLoadMask = 0;
    // The record is reused on purpose of checking rewrites: the layer mask address written by the
    // first call must now be replaced by 0, not merely skipped.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), true, false, nullptr);
    EXPECT_EQ(rec.u32(k3D + 0x36c), 0x15au);
    EXPECT_EQ(rec.u64(k3D + 0xf0), 0u);
    // A kick that does not begin the pass gets the 0x300 flags even with an empty load mask, since
    // it continues on what earlier kicks of the pass produced.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, nullptr);
    EXPECT_EQ(rec.u32(k3D + 0x36c), 0x35au);
}

// The rate map's words go to two parts of the record in different forms. The render part receives
// them without the 0x1000000000 base, so 0x1000001000 becomes 0x1000, while the 3D part keeps the
// full value. The axis words appear in the render part.
TEST_F(FramebufferRegistersTest, RateMapWords)
{
    auto f = build(config());
    f->rateMapEnable = 1;
    f->rateMapParameterWords[0] = 0x1000001000;
    f->rateMapParameterWords[1] = 0x1000002000;
    f->rateMapAxisWords[0] = 0x1000003000;
    f->rateMapAxisWords[1] = 0x1000004000;
    // The block has one address per data buffer pool: the copy in pool 30 goes to the render part
    // and the copy in pool 4 to the 3D part. Exchanging them would leave each part pointing into
    // the other's pool.
    f->rateMapBlockAddress30 = 0x7700;
    f->rateMapBlockAddress4 = 0x8800;
    f->rateMapFlags = 3;
    RenderKickRecord rec;
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, nullptr);
    EXPECT_EQ(rec.u64(kRender + 0x1f0), 0x1000u);
    EXPECT_EQ(rec.u64(kRender + 0x1f8), 0x2000u);
    EXPECT_EQ(rec.u64(kRender + 0x200), 0x3000u);
    EXPECT_EQ(rec.u64(kRender + 0x208), 0x4000u);
    EXPECT_EQ(rec.u64(kRender + 0x210), 0x7700u);
    EXPECT_EQ(rec.u8(kRender + 0x220), 3u);
    EXPECT_EQ(rec.u64(k3D + 0x518), 0x1000001000u);
    EXPECT_EQ(rec.u64(k3D + 0x520), 0x1000002000u);
    EXPECT_EQ(rec.u64(k3D + 0x528), 0x8800u);
    // Only the enable word's low half counts.
    f->rateMapEnable = 1ull << 32;
    // The addresses are still set in the framebuffer and the record still holds the first call's
    // words, so the zeros show that the disabled path actively clears them.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, nullptr);
    EXPECT_EQ(rec.u64(kRender + 0x1f0), 0u);
    EXPECT_EQ(rec.u64(k3D + 0x528), 0u);
}

// Follows the depth surface through the phases of a bounce. In phase 2 the kick loads from the
// attachment and stores to the bounce buffer, and the state moves to phase 3, in which later kicks
// load from the bounce buffer. The depth copy then brings the contents back to the attachment.
TEST_F(FramebufferRegistersTest, DepthThroughTheBounceBuffer)
{
    Tarn::HAL300::Texture* depth = texture(kPassDepth32, 32, 32);
    ASSERT_TRUE(depth);
    C c = config();
    c.attachments[C::kDepth].texture = depth;
    auto f = build(c);
    Ref<TarnSorrelFamilyBuffer> bounce = newBuffer(1 << 16);
    ASSERT_TRUE(bounce);
    const uint64_t gpu = bounce->_res.gpuVirtualAddress;
    const uint64_t depthWord = f->zlsBlockA[Framebuffer::kZlsDepthLoadAddress];
    const bool metadata = depth->hasCompressionMetadata();
    // The compression metadata is placed directly behind the depth level's bytes in the bounce
    // buffer. Without compression the metadata address must be 0, not the end of the level.
    const uint64_t metadataAddress = metadata ? gpu + f->depthRWLevelBytes() : 0;
    if (metadata) {
        // The metadata must begin inside the size that is requested for the bounce buffer;
        // otherwise its address would point past the allocation.
        EXPECT_LT(f->depthRWLevelBytes(), f->getDepthRWBounceBufferSize());
    }

    // The state is passed by pointer and is updated by the call, so the order of the calls below
    // matters: each one starts from the phase the one before it left.
    Framebuffer::DepthReadWriteWAState state{bounce.get(), 2};
    RenderKickRecord rec;
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, &state);
    EXPECT_EQ(state.phase, 3u);
    EXPECT_EQ(rec.u64(kDepthStore), gpu & 0xffffffffff80ull);
    EXPECT_EQ(rec.u64(kDepthStore + 24), metadataAddress);
    EXPECT_EQ(rec.u64(kDepthLoad), depthWord);  // phase 2 loads from the attachment
    // ... while the second copy of the loads takes the store's fields.
    EXPECT_EQ(rec.u64(kLoadCopy), gpu & 0xffffffffff80ull);
    EXPECT_EQ(rec.u64(kLoadCopy + 8), metadataAddress);

    // Same arguments as before, but the state is now in phase 3, so the load side moves to the
    // bounce buffer as well. The phase stays at 3 however many kicks follow.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, &state);
    EXPECT_EQ(state.phase, 3u);
    EXPECT_EQ(rec.u64(kDepthLoad), gpu & 0xffffffffff80ull);
    EXPECT_EQ(rec.u64(kDepthLoad + 24), metadataAddress);

    // Phase 1: the attachment on both sides.
    state.phase = 1;
    // The record still has the bounce address in its store group from the calls before; phase 1
    // must put the attachment's address back. It also does not advance the phase.
    f->assignRenderRegisters(rec.ta(), rec.threeD(), false, false, &state);
    EXPECT_EQ(rec.u64(kDepthStore), depthWord);
    EXPECT_EQ(state.phase, 1u);

    // The depth copy loads from the bounce buffer and enables depth load and store.
    RenderKickRecord copy;
    // This is the reverse direction of phase 2: bounce buffer in the load group, attachment in the
    // store group.
    f->assignDepthCopyRenderRegisters(copy.common(), bounce.get());
    EXPECT_EQ(copy.u64(kDepthLoad), gpu & 0xffffffffff80ull);
    EXPECT_EQ(copy.u64(kDepthLoad + 24), metadataAddress);
    EXPECT_EQ(copy.u64(kDepthStore), depthWord);
    // The mask picks bit 15 (depth load), bit 19 (depth store) and the low byte with the
    // compression bits. The stencil enables, bits 14 and 18, are outside it and are not checked
    // here.
    EXPECT_EQ(copy.u64(kZlsControl) & 0x880ff, 0x88000u | (metadata ? 0x44u : 0u));
    EXPECT_EQ(copy.u32(k3D + 0x384), 2u);
    EXPECT_EQ(copy.u32(k3D + 0x36c), 0x300u);
}

// A sparse plane that is not loaded when the pass begins still gets its load enabled, together
// with a bit of its own in the sparse word: bit 6 for depth, bit 14 for stencil. Later kicks of
// the pass must not get this, because by then the surface has contents to keep.
TEST_F(FramebufferRegistersTest, SparseLoadSkippedAtPassBegin)
{
    Tarn::HAL300::Texture* depth = texture(kPassDepth32, 8, 8);
    auto f = build(config());
    // Starting from an empty block makes the record show exactly the bits that the call adds.
    f->zlsBlockA = {};
    f->zlsDepth.texture = depth;
    f->zlsDepth.pageSize = 0x10000;
    f->zlsStencil.texture = depth;
    f->zlsStencil.pageSize = 0x10000;
    struct Case {
        const char* name;
        uint32_t noLoad;
        bool begins;
        uint64_t control, sparse;
    };
    // The no-load mask uses bit 0 for depth and bit 2 for stencil, so 1 and 4 select one plane and
    // 5 selects both.
    const Case cases[] = {
        {"depth not loaded", 1, true, 0x8000, 0x40},
        {"stencil not loaded", 4, true, 0x4000, 0x4000},
        {"both loaded", 0, true, 0, 0},
        {"not at the pass's begin", 5, false, 0, 0},
    };
    // One framebuffer serves all the cases. The rows that expect 0 come after rows that set bits,
    // so they also show that the bits go to the record and are not written back into the block.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        f->zlsEnables.zlsNoLoadBits = k.noLoad;
        RenderKickRecord rec;
        f->assignRenderRegisters(rec.ta(), rec.threeD(), k.begins, false, nullptr);
        EXPECT_EQ(rec.u64(kZlsControl), k.control);
        EXPECT_EQ(rec.u64(kZlsSparse), k.sparse);
    }
}

// The resolve command takes its registers from block B, marked here with 0x2000 plus the index.
// Its enable bits are 1 for depth load, 2 for depth store, 4 for stencil load and 8 for stencil
// store, which become control bits 15, 19, 14 and 18. Enables of 3 over a block word of 0x44 thus
// give 0x88044.
TEST_F(FramebufferRegistersTest, ResolveCommandRegisters)
{
    auto f = build(config());
    for (unsigned i = 0; i < Framebuffer::kZlsWords; ++i) f->zlsBlockB[i] = 0x2000 + i;
    f->zlsBlockB[Framebuffer::kZlsControl] = 0x44;
    f->clearStencil = 7;
    struct Case {
        const char* name;
        uint32_t enables, loadClear, storeStore;
        uint64_t control;
        uint32_t loadFlag;
    };
    // The load flag is 2 when a plane is loaded, and also when a cleared attachment is stored, as
    // in the third row where both masks have bit 0. A stencil store alone leaves it 0.
    const Case cases[] = {
        {"depth loaded and stored", 3, 0, 0, 0x88044, 2},
        {"stencil stored, nothing else to do", 8, 0, 0, 0x40044, 0},
        {"stencil stored, a cleared attachment written", 8, 1, 1, 0x40044, 2},
        {"stencil loaded", 4, 0, 0, 0x4044, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        f->zlsEnables.zlsResolveCommandBits = k.enables;
        f->loadClearMask = k.loadClear;
        f->storeStoreMask = k.storeStore;
        RenderKickRecord rec;
        f->assignResolveRenderRegisters(rec.common());
        EXPECT_EQ(rec.u64(kZlsControl), k.control);
        EXPECT_EQ(rec.u64(kDepthStore), 0x2004u);
        // The third word of the stencil store group is its stride, block word 10. With the depth
        // store address, block word 4, it samples two groups and two kinds of field.
        EXPECT_EQ(rec.u64(kStencilStore + 16), 0x200au);
        EXPECT_EQ(rec.u32(k3D + 0x384), k.loadFlag);
        EXPECT_EQ(rec.u32(k3D + 0x36c), 0x307u);
    }
}

// Checks what depends on a command's place in the pass. The four depth and stencil bits have the
// same order as in the resolve command, so 3 is depth load and store, 0xc is both for stencil. In
// the attachment masks bits 0 to 7 are colour, 0x100 is depth and 0x200 is stencil.
TEST_F(FramebufferRegistersTest, CommandFields)
{
    struct Case {
        const char* name;
        bool first, last, force;
        uint16_t zlsMask;
        uint32_t present, noLoad, dontCareBits, clearBits;
        uint32_t loadClear, loadLoad, storeStore, storeDontCare, resolve;
        bool anyClear, needsResolve;
        // Expected: control enables, load flag, split, bytes +0x7d8..+0x7dc, +0x820.
        uint64_t control;
        // The split byte is 0 for a command that is both first and last, and 1 otherwise. The
        // three skip bytes say that the command leaves out that kind of attachment.
        uint32_t loadFlag;
        uint8_t split, beginClears, resolveCmd, colorSkip, depthSkip, stencilSkip, work;
    };
    // Two rows traced: when a first command does not load depth, the load enable 0x8000 goes and
    // 0x80000 stays. When the last command discards depth, the full 0xcc000 loses the depth store
    // 0x80000 and becomes 0x4c000.
    const Case cases[] = {
        {"cleared colour stored in one command", true, true, false, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, true, false,
         0, 0, 0, 1, 0, 0, 0, 0, 1},
        {"depth loaded and stored mid-pass", false, false, false, 3, 3, 0, 0, 0, 0, 0x100, 0x100, 0, 0, false, false,
         0x88000, 2, 1, 0, 0, 1, 1, 0, 0},
        {"forced first command, depth not loaded", true, false, true, 3, 3, 1, 0, 2, 0, 0, 0, 0, 0, false, false,
         0x80000, 0, 1, 1, 0, 1, 0, 0, 1},
        {"last command, depth discarded", false, true, false, 0xf, 0xf, 0, 2, 0, 0, 0, 0, 0x100, 0, false, true,
         0x4c000, 2, 1, 0, 1, 1, 1, 0, 1},
        {"loaded stencil resolved", true, true, false, 0xc, 0xc, 0, 0, 0, 0, 0x200, 0, 0, 0x200, false, false,
         0x44000, 2, 0, 0, 0, 1, 0, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The masks are set directly after the build, so each row can combine states without
        // needing attachments that would produce them.
        auto f = build(config());
        f->zlsEnables.zlsPresent = k.present;
        f->zlsEnables.zlsNoLoadBits = k.noLoad;
        f->zlsEnables.zlsDontCareBits = k.dontCareBits;
        f->zlsEnables.zlsClearBits = k.clearBits;
        f->loadClearMask = k.loadClear;
        f->loadLoadMask = k.loadLoad;
        f->storeStoreMask = k.storeStore;
        f->storeDontCareMask = k.storeDontCare;
        f->resolveMask = k.resolve;
        f->anyClear = k.anyClear;
        f->needsResolveCommand = k.needsResolve;
        RenderKickRecord rec;
        // The mask argument limits which of the depth and stencil bits this command may use; first
        // and last then decide whether the pass's load and store choices take effect in it.
        f->assignCommandFields(rec.render(), k.first, k.last, k.zlsMask, k.force);
        EXPECT_EQ(rec.u64(kZlsControl), k.control);
        EXPECT_EQ(rec.u32(kRender + 0x654), k.loadFlag);
        EXPECT_EQ(rec.u8(kRender + 0x64b), k.split);
        EXPECT_EQ(rec.u8(kRender + 0x7d8), k.beginClears);
        EXPECT_EQ(rec.u8(kRender + 0x7d9), k.resolveCmd);
        EXPECT_EQ(rec.u8(kRender + 0x7da), k.colorSkip);
        EXPECT_EQ(rec.u8(kRender + 0x7db), k.depthSkip);
        EXPECT_EQ(rec.u8(kRender + 0x7dc), k.stencilSkip);
        EXPECT_EQ(rec.u8(kRender + 0x820), k.work);
    }
}

// The listed offsets are the load side seen from the render part: address, level offset and
// metadata address from the group, then the same three from the second copy. For depth, kRender +
// 0x7a8 is kLoadCopy. Stale addresses left there would point the hardware at a surface that the
// pass does not have.
TEST_F(FramebufferRegistersTest, PassWithoutDepthOrStencilZeroesBothAddressGroups)
{
    const size_t depthFields[] = {0x3e8, 0x3f0, 0x400, 0x7a8, 0x7b0, 0x7c8};
    const size_t stencilFields[] = {0x438, 0x440, 0x450, 0x7b8, 0x7c0, 0x7d0};
    auto f = build(config());
    RenderKickRecord rec;
    rec.fill(0xee);
    f->assignCommandFields(rec.render(), true, true, 0xf, false);
    for (size_t o : depthFields) EXPECT_EQ(rec.u64(kRender + o), 0u) << o;
    for (size_t o : stencilFields) EXPECT_EQ(rec.u64(kRender + o), 0u) << o;
    EXPECT_EQ(rec.u64(kRender + 0x3f8), 0xeeeeeeeeeeeeeeeeull);  // the stride is not an address field

    // A present, loaded depth keeps its group; the stencil group still goes.
    f->zlsEnables.zlsPresent = 3;
    // The first call zeroed the depth fields too, so the pattern has to be filled in again before
    // kept bytes can be told from cleared ones.
    rec.fill(0xee);
    f->assignCommandFields(rec.render(), true, true, 0xf, false);
    for (size_t o : depthFields) EXPECT_EQ(rec.u64(kRender + o), 0xeeeeeeeeeeeeeeeeull) << o;
    for (size_t o : stencilFields) EXPECT_EQ(rec.u64(kRender + o), 0u) << o;
}

// Five ten-bit masks are packed into one word: cleared, loaded, stored, discarded and resolved
// attachments, from bits 0, 10, 20, 30 and 40. Here 0x301, 0x2 << 10 = 0x800, 0x104 << 20, 0x8 <<
// 30 and 0x10 << 40 add up to 0x100210400b01.
TEST_F(FramebufferRegistersTest, MaskWordAndAttachmentInfo)
{
    Tarn::HAL300::Texture* color = texture(kPassRGBA8);
    C c = config();
    c.presentMask = 1;
    c.attachments[0].texture = color;
    c.attachments[0].level = 0;
    c.renderTargetArrayLength = 3;
    auto f = build(c);
    // The five values do not overlap in meaning or position, so a mask packed at the wrong shift
    // changes the result.
    f->loadClearMask = 0x301;
    f->loadLoadMask = 0x2;
    f->storeStoreMask = 0x104;
    f->storeDontCareMask = 0x8;
    f->resolveMask = 0x10;
    f->zlsDepthResolve.filterCode = 2;
    RenderKickRecord rec;
    Tarn::FramebufferGen3_2::AttachmentQuery q;
    f->getAttachmentInfo(&q, rec.common());
    EXPECT_EQ(rec.u64(k3D + 0x398), 0x100210400b01ull);
    EXPECT_EQ(q.colors[0], color);
    // Slots without a present attachment must be null in the query, so that a reader can test the
    // pointer alone.
    EXPECT_EQ(q.colors[1], nullptr);
    EXPECT_EQ(q.depth, nullptr);
    EXPECT_EQ(q.depthResolveFilter, 2u);
    EXPECT_EQ(q.renderTargetArrayLength, 3u);
}

// The colour event carries the low eight bits of the load and store masks: 0x301 and 0x102 become
// 1 and 2. The depth and stencil event packs 1 for depth load, 2 for depth store, 4 for stencil
// load and 8 for stencil store. An event whose masks are empty is left out, and the order of the
// events is part of the check.
TEST_F(FramebufferRegistersTest, TraceEvents)
{
    struct Case {
        const char* name;
        bool tracing;
        uint32_t loadLoad, storeStore, packed;
        std::vector<std::array<uint64_t, 3>> events;  // code, third and fourth word
    };
    const Case cases[] = {
        {"nothing applies", true, 0, 0, 0, {}},
        {"depth and stencil only outside the colour masks", true, 0x100, 0x200, 0, {{324, 0x9, 0}}},
        {"all three", true, 0x301, 0x102, 0x3, {{323, 1, 2}, {324, 0x6 | 0x1 | 0x4, 0}, {322, 3, 0}}},
        {"tracing off", false, 0x301, 0x102, 0x3, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = build(config());
        f->loadLoadMask = k.loadLoad;
        f->storeStoreMask = k.storeStore;
        f->packedDrawBufferMask = k.packed;
        // The framebuffer started compiles of its exact driver programs; their completions trace as well
        // (code 547 once an end-of-tile variant is built). They finish before tracing goes on, so the
        // case sees its own events only.
        Tarn::DriverProgramState& programs = core->driverPrograms();
        {
            SysUnfairLockGuard g(programs.backgroundObjectLock);
            programs.backgroundObject.waitForPendingCompiles();
        }
        {
            SysUnfairLockGuard g(programs.endOfTileLock);
            programs.endOfTile.waitForPendingCompiles();
        }
        programs.swEndOfTile.waitForPendingCompiles();
        // The order matters: clear after the compiles have finished, then turn tracing on for the
        // one call, then off again before the records are read.
        GantryClearTraceEventsForTesting();
        GantrySetDeviceTracingForTesting(k.tracing);
        f->traceFramebufferEvents(0xa, 0xb);
        GantrySetDeviceTracingForTesting(false);
        std::vector<std::array<uint64_t, 3>> got;
        for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting()) {
            // Other event classes may be recorded too; the two arguments of the call must appear
            // as the first two words of these events.
            if (e.eventClass != 128) continue;
            EXPECT_EQ(e.words[0], 0xau);
            EXPECT_EQ(e.words[1], 0xbu);
            got.push_back({e.code, e.words[2], e.words[3]});
        }
        EXPECT_EQ(got, k.events);
    }
}

// A memoryless attachment has no memory for the GPU list to keep resident, but the API list still
// has to name it. Bit 1 of the memoryless mask selects attachment 1.
TEST_F(FramebufferRegistersTest, GpuAndApiResources)
{
    Tarn::HAL300::Texture* color = texture(kPassRGBA8);
    Tarn::HAL300::Texture* memoryless = texture(kPassRGBA8);
    Tarn::HAL300::Texture* depth = texture(kPassDepth32);
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    C c = config();
    c.presentMask = 3;
    c.attachments[0].texture = color;
    // An attachment carries the texture for addresses and formats and the API resource for
    // resource lists; both have to be set, or the lists have nothing to add.
    c.attachments[0].reference.resource = textures[0].get();
    c.attachments[1].texture = memoryless;
    c.attachments[1].reference.resource = textures[1].get();
    c.attachments[C::kDepth].texture = depth;
    c.attachments[C::kDepth].reference.resource = textures[2].get();
    c.memorylessMask = 2;
    c.visibilityResultBuffer = visibility.get();
    auto f = build(c);
    // Whether the list holds the resource, and then the flags of its allocation's entry (-1 when absent).
    auto flagsOf = [](const GantryResourceList& l, GantryKilnResource* r) -> int64_t {
        if (!l.held.count(r)) return -1;
        for (const GantryResourceListEntry& e : l.entries)
            if (e.record->kernelId == r->_res.kernelId) return e.flags;
        return -1;
    };
    struct Case {
        const char* name;
        uint32_t mask;
        int64_t color, memoryless, depth, visibility;
    };
    const Case cases[] = {
        {"colour", Framebuffer::kResourceColor, 12, -1, -1, -1},
        {"depth", Framebuffer::kResourceDepth, -1, -1, 12, -1},
        {"visibility buffer", Framebuffer::kResourceVisibility, -1, -1, -1, 15},
        {"nothing", 0, -1, -1, -1, -1},
    };
    // A new list and usage for each mask, since the lists accumulate and an entry from an earlier
    // case would hide a missing one.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GantryResourceList list;
        Tarn::ResourceGroupUsage usage(*core);
        f->addGPUResources(&list, usage, k.mask);
        EXPECT_EQ(flagsOf(list, textures[0].get()), k.color);
        EXPECT_EQ(flagsOf(list, textures[1].get()), k.memoryless);
        EXPECT_EQ(flagsOf(list, textures[2].get()), k.depth);
        EXPECT_EQ(flagsOf(list, visibility.get()), k.visibility);
        if (!k.mask) {
            EXPECT_TRUE(list.entries.empty());
        }
    }

    KLNResourceList api, internal;
    // Takes no mask: the API list receives colour, depth and the visibility buffer in one call.
    f->addAPIResources(&api, &internal);
    EXPECT_TRUE(api.contains(textures[0].get()));
    EXPECT_TRUE(api.contains(textures[1].get()));
    EXPECT_TRUE(api.contains(textures[2].get()));
    EXPECT_TRUE(api.contains(visibility.get()));
    EXPECT_EQ(internal.size(), 0u);  // nothing spills
}

// Presence is decided by masks and not by the texture pointer: attachment 1 has a texture but no
// bit, so it must not be bound. The depth resolve target has its own mask, resolvePresentMask.
// That leaves textures 0, 2 and 3.
TEST_F(FramebufferRegistersTest, RenderTargetsOfTheResourceGroupUsage)
{
    Tarn::HAL300::Texture* color = texture(kPassRGBA8);
    Tarn::HAL300::Texture* absent = texture(kPassRGBA8);
    Tarn::HAL300::Texture* depth = texture(kPassDepth32);
    Tarn::HAL300::Texture* resolve = texture(kPassDepth32);
    C c = config();
    c.presentMask = 1;
    c.attachments[0].texture = color;
    c.attachments[0].reference.resource = textures[0].get();
    c.attachments[1].texture = absent;  // not in the present mask
    c.attachments[1].reference.resource = textures[1].get();
    c.attachments[C::kDepth].texture = depth;
    c.attachments[C::kDepth].reference.resource = textures[2].get();
    c.resolvePresentMask = C::kDepthBit;
    c.attachments[C::kDepthResolve].texture = resolve;
    c.attachments[C::kDepthResolve].reference.resource = textures[3].get();
    c.attachments[C::kDepthResolve].depthResolveFilterCode = 1;
    auto f = build(c);
    Tarn::ResourceGroupUsage usage(*core);
    f->updateResourceGroupUsage(&usage);
    const auto& bound = usage.passive().resources();
    EXPECT_EQ(bound.size(), 3u);
    for (unsigned i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        auto it = bound.find(&textures[i]->_res);
        ASSERT_NE(it, bound.end());
        // The recorded address is rounded up to the next multiple of 128, so 0x1001 would become
        // 0x1080 and an aligned address stays as it is.
        EXPECT_EQ(it->second.gpuAddress, (textures[i]->impl()->getGPUVirtualAddress(0, 0, 0, 0) + 127) & ~127ull);
    }
    EXPECT_EQ(bound.count(&textures[1]->_res), 0u);
}

// ---- data buffers ----------------------------------------------------------------------------------

class FramebufferDataBufferTest : public FramebufferPassTest {
protected:
    void SetUp() override
    {
        FramebufferPassTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        storage = cb->commandBufferStorage();
        for (auto& t : table) t = {1024, 0, 0, 1};
        allocator = std::make_unique<Tarn::HAL300::DataBufferAllocator>(table, storage, storage->resourceList, 0);
    }
    // The allocator works on the command buffer's storage, so it goes before the command buffer is
    // committed and released. The null check is needed because TearDown also runs when the
    // assertion in SetUp has failed.
    void TearDown() override
    {
        allocator.reset();
        if (cb) cb->commit();
        cb = nullptr;
        FramebufferPassTest::TearDown();
    }
    // The bytes at a GPU address of the pool's current buffer.
    const uint8_t* cpu(uint32_t pool, uint64_t gpu) { return reinterpret_cast<const uint8_t*>(gpu - allocator->state(pool).gpuDelta); }
    // A layer mask needs both more than one layer and a resolve command, so both are set here; a
    // test can then take one of them away.
    std::unique_ptr<Tarn::FramebufferGen3_3> layered(uint32_t layers)
    {
        auto f = build(config());
        f->renderTargetArrayLength = layers;
        f->needsResolveCommand = true;
        return f;
    }

    // The storage pointer is borrowed from the command buffer and is valid just as long as this
    // reference holds it.
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    GantryKilnCommandBufferStorage* storage = nullptr;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
    std::unique_ptr<Tarn::HAL300::DataBufferAllocator> allocator;
};

// The mask has one bit per layer in 32 words of 64 bits, 256 bytes in total. With 65 layers the
// first word is full and bit 0 of the second is set. 3000 layers are cut to the 2048 that fit, so
// the write cannot run past the block.
TEST_F(FramebufferDataBufferTest, LayerMasks)
{
    struct Case {
        const char* name;
        uint32_t layers;
        bool resolve;
        uint32_t onesWords;  // whole words of ones, then `lastWord`, then zeros
        uint64_t lastWord;
    };
    const Case cases[] = {
        {"4 layers", 4, true, 0, 0xf},
        {"65 layers", 65, true, 1, 0x1},
        {"2048 layers", 2048, true, 32, 0},
        {"more layers than the mask holds", 3000, true, 32, 0},
        {"one layer", 1, true, 0, 0},
        {"no resolve command", 4, false, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = layered(k.layers);
        f->needsResolveCommand = k.resolve;
        // Needing no layer mask is a success too: the call returns true and leaves the address at
        // 0, which is then what the registers receive.
        ASSERT_TRUE(f->allocateDatabufferResources(allocator.get()));
        if (k.layers <= 1 || !k.resolve) {
            EXPECT_EQ(f->layerMaskAddress, 0u);
            EXPECT_EQ(f->layerMaskResource, nullptr);
            continue;
        }
        ASSERT_NE(f->layerMaskAddress, 0u);
        EXPECT_EQ(f->layerMaskAddress % 256, 0u);
        EXPECT_EQ(f->layerMaskResource, &storage->poolBuffers[4].resource->_res);
        uint64_t words[32];
        // Has to be read before the next allocation: cpu() uses the pool's current buffer, and a
        // pool that grows moves on to another one.
        std::memcpy(words, cpu(4, f->layerMaskAddress), sizeof words);
        for (uint32_t j = 0; j < 32; ++j) {
            const uint64_t want = j < k.onesWords ? ~0ull : j == k.onesWords ? k.lastWord : 0;
            EXPECT_EQ(words[j], want) << j;
        }
    }
}

// The same block is placed once in each of two pools, and a second call must reuse those places.
// Otherwise each further call would use up pool space and move an address that earlier commands
// may already contain.
TEST_F(FramebufferDataBufferTest, RateMapBlockInBothPoolsOnce)
{
    auto f = build(config());
    f->rateMapBlock = std::make_unique<uint8_t[]>(256);
    // Neighbouring bytes differ and no value repeats within the 256, so a shifted or partial copy
    // fails the comparison.
    for (unsigned i = 0; i < 256; ++i) f->rateMapBlock[i] = uint8_t(i ^ 0x5a);
    f->rateMapBlockLength = 256;
    ASSERT_TRUE(f->allocateDatabufferResources(allocator.get()));
    ASSERT_NE(f->rateMapBlockAddress30, 0u);
    ASSERT_NE(f->rateMapBlockAddress4, 0u);
    EXPECT_EQ(f->rateMapBlockAddress30 % 256, 0u);
    EXPECT_EQ(f->rateMapBlockAddress4 % 256, 0u);
    EXPECT_EQ(std::memcmp(cpu(30, f->rateMapBlockAddress30), f->rateMapBlock.get(), 256), 0);
    EXPECT_EQ(std::memcmp(cpu(4, f->rateMapBlockAddress4), f->rateMapBlock.get(), 256), 0);
    EXPECT_EQ(f->rateMapBlockResource30, &storage->poolBuffers[30].resource->_res);
    const uint64_t a30 = f->rateMapBlockAddress30;
    // The address alone would not show a block that was allocated again and then dropped; the
    // pool's write position does.
    uint8_t* before = allocator->state(30).position;
    ASSERT_TRUE(f->allocateDatabufferResources(allocator.get()));
    EXPECT_EQ(f->rateMapBlockAddress30, a30);
    EXPECT_EQ(allocator->state(30).position, before);

    // The placed blocks and the rate map's state go into the GPU resource list whatever the mask.
    GantryResourceList list;
    Tarn::ResourceGroupUsage usage(*core);
    f->addGPUResources(&list, usage, 0);
    std::vector<uint32_t> flags;
    for (const GantryResourceListEntry& e : list.entries) flags.push_back(e.flags);
    EXPECT_EQ(flags, (std::vector<uint32_t>{0x400, 4}));
}

// A pool that cannot grow leaves the layer mask unwritten and marks the command buffer's record
// overflowed instead of stopping the process.
TEST_F(FramebufferDataBufferTest, PoolThatCannotGrowMarksTheRecordOverflowed)
{
    // A pool has no buffer until it is first initialised, and its limit and position are needed to
    // work out the room that is left.
    allocator->initializeDataBuffer(4);
    Tarn::HAL300::DataBufferAllocator::PoolState& s = allocator->state(4);
    ASSERT_NE(s.limit, nullptr);
    const uint64_t room = static_cast<uint64_t>(s.limit - s.position);
    // Alignment 1 avoids padding, so exactly 100 bytes remain. The mask needs 256 bytes plus up to
    // 255 to reach a 256-byte boundary, which is where 511 comes from.
    ASSERT_NE(allocator->allocate(4, room - 100, 1), nullptr);  // 100 bytes left: less than 511
    uint8_t* const position = s.position;
    storage->resourceList->capacity = storage->resourceList->entries.size();  // growing cannot add a buffer
    // A copy of the remaining bytes, taken before the call, so that a partial write is noticed
    // even if the position does not move.
    std::vector<uint8_t> left(position, s.limit);

    Tarn::CommandBuffer record(*core, cb.get(), 0);
    auto f = layered(4);
    // The failure is reported in two ways: the return value stops this caller, and the flag in the
    // record passed along lets later code see it.
    EXPECT_FALSE(f->allocateDatabufferResources(allocator.get(), &record));
    EXPECT_TRUE(record.dataBufferOverflowed);
    EXPECT_EQ(f->layerMaskAddress, 0u);
    EXPECT_EQ(f->layerMaskResource, nullptr);
    // A failed allocation must leave the pool as it was, so that smaller requests can still use
    // the remaining bytes.
    EXPECT_EQ(s.position, position);
    EXPECT_EQ(std::vector<uint8_t>(position, s.limit), left);  // nothing written in the pool's last bytes
}

}  // namespace
}  // namespace TarnTest
