// Texture blits of the kernel engine: dispatch geometry, argument records, the bilinear sampler, the
// descriptors bound for the kernel, the barrier checks, and the blits as a blit encoder encodes them
// (with the API's buffer fills and copies on that engine).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_sparse.h"
#include "blit/tarna_kernel_blit_context.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "tests/texture/texture_test_support.h"

namespace TarnTest {
namespace {

using namespace Tarn;

constexpr uint64_t kRGBA8 = 70;     // 4 bytes per texel, 16 x 16 macroblocks when compressed
constexpr uint64_t kASTC4x4 = 186;  // 4 x 4 blocks of 16 bytes

// The vector gets kSize / 4 words while memcpy moves kSize bytes, so a record's kSize must be a
// multiple of 4. Comparing whole vectors covers the padding and flag words along with the named
// values.
template <class Record>
std::vector<uint32_t> words(const Record& r)
{
    std::vector<uint32_t> w(Record::kSize / 4);
    std::memcpy(w.data(), r.bytes, Record::kSize);
    return w;
}

// Reads back what a blit bound, through the host pointer for a GPU address. An address that does
// not translate gives an empty vector, which fails a comparison with a list of words instead of
// reading through null.
std::vector<uint32_t> wordsAt(uint64_t gpuAddress, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress));
    if (!p) return {};
    std::vector<uint32_t> w(count);
    std::memcpy(w.data(), p, count * 4);
    return w;
}

TEST(KernelBlitTextures, DispatchSizes)
{
    // BlitRegion is filled as width, height, destination x and y, source x and y, source slice;
    // only the first four matter to these sizes.
    struct Case {
        const char* what;
        KernelBlitAlignment alignment;
        BlitRegion region;
        KernelDispatchSize size;
    };
    // {grid w, h, threadgroup w, h, aligned w, h, offset x, y}
    const std::vector<Case> cases = {
        {"width 5 at x 3, single texels", {1, 1}, {5, 4, 3, 0, 0, 0, 0}, {5, 4, 5, 4, 5, 4, 0, 0}},
        {"width 5 at x 3, 16 x 16 cells", {16, 16}, {5, 4, 3, 0, 0, 0, 0}, {16, 16, 16, 16, 16, 16, 3, 0}},
        {"threadgroups stop at 32", {1, 1}, {100, 40, 0, 0, 0, 0, 0}, {100, 40, 32, 32, 32, 32, 0, 0}},
        {"a region across cells", {16, 16}, {40, 1, 20, 31, 0, 0, 0}, {48, 16, 32, 16, 32, 16, 4, 15}},
        {"a 32-wide cell", {32, 16}, {5, 20, 40, 0, 0, 0, 0}, {32, 32, 32, 32, 32, 32, 8, 0}},
        {"threadgroups rounded up to a wide cell", {64, 16}, {1, 1, 0, 0, 0, 0, 0}, {64, 16, 32, 16, 64, 16, 0, 0}},
    };
    // The grid covers whole cells from the one holding the region's origin. For 40 x 1 at (20, 31)
    // in 16 x 16 cells the offsets are 20 % 16 = 4 and 31 % 16 = 15; 4 + 40 = 44 rounds up to 48,
    // and 15 + 1 is exactly 16. The threadgroup is the grid cut to 32 in each direction.
    for (const Case& c : cases) EXPECT_EQ(kernelDispatchSize(c.alignment, c.region), c.size) << c.what;
}

TEST(KernelBlitTextures, FormatGroupsAndBufferToTextureOperations)
{
    // The numbers sit on both sides of each change of group: 6 is in group 1 and 7 in group 2, 8
    // is still in group 2 and 9 back in group 1.
    for (uint32_t f : {1u, 6u, 9u, 14u, 17u, 20u, 23u, 25u}) EXPECT_EQ(blitTextureFormatGroup(f), 1u) << f;
    // 0 and 1000 show that values outside the runs of group 1 fall into group 2 and are not
    // refused.
    for (uint32_t f : {0u, 7u, 8u, 15u, 16u, 21u, 22u, 26u, 1000u}) EXPECT_EQ(blitTextureFormatGroup(f), 2u) << f;
    struct Case {
        uint32_t format;
        uint64_t pixelFormat;
        uint32_t operation;
    };
    // For pixel format 70 the operation equals the format's group: 1 gives 1, 0 and 21 give 2.
    // Format 3 shows that the destination's pixel format counts too: it gives 2 for 112 but 1 for
    // 113.
    const std::vector<Case> cases = {
        {1, 70, 1}, {25, 80, 1}, {0, 70, 2}, {21, 70, 2}, {3, 10, 2}, {3, 12, 2}, {3, 22, 2},
        {3, 32, 2}, {3, 62, 2}, {3, 72, 2}, {3, 112, 2}, {3, 113, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uberBlitBufferToTextureOperation(c.format, c.pixelFormat), c.operation) << c.format << " into " << c.pixelFormat;
}

TEST(KernelBlitTextures, ArgumentRecordWords)
{
    // Width 5, height 4, destination (3, 7), source (9, 10), source slice 1: the values differ
    // from one another, so two fields swapped in a record change the expected words.
    const BlitRegion region{5, 4, 3, 7, 9, 10, 1};
    // Both axes fit one cell: 3 + 5 = 8 and 7 + 4 = 11 each round up to 16. The offsets become
    // words 4 and 5 of the 20-word records and the 16s words 8 and 9.
    const KernelDispatchSize cell16 = kernelDispatchSize({16, 16}, region);  // 16 x 16, offsets 3 and 7
    // With single-texel cells nothing is rounded, so the same words become 0, 0 and 5, 4.
    const KernelDispatchSize texels = kernelDispatchSize({1, 1}, region);
    // As float bits, 2.0 is 0x40000000 and 1.0 is 0x3F800000, the form in which words 12 to 14
    // hold the scale.
    const std::array<float, 3> scale{2.0f, 2.0f, 1.0f};
    using W = std::vector<uint32_t>;
    // Buffer rows into a slice-2 destination: no source origin, bytes per pixel 4, rows of 20, format 3.
    EXPECT_EQ(words(uberBlitBufferToTextureArguments(region, cell16, 2, false, 4, 20, 3, false)),
              (W{0, 0, 3, 7, 3, 7, 5, 4, 16, 16, 0, 2, 0, 0, 0, 4, 20, 3, 0x00000001, 0}));
    // One inline pixel into a 3D destination: no pixel or row sizes.
    EXPECT_EQ(words(uberBlitBufferToTextureArguments(region, cell16, 2, true, 4, 20, 3, true)),
              (W{0, 0, 3, 7, 3, 7, 5, 4, 16, 16, 0, 2, 0, 0, 0, 0, 0, 3, 0x00010001, 0}));
    // Texture to buffer from slice 1 of a 3D source: rows of 64 bytes, 8 per pixel, format 21.
    EXPECT_EQ(words(uberBlitTextureToBufferArguments(region, 8, 64, 21, true)), (W{9, 10, 1, 8, 64, 21, 0x100, 0}));
    // Unfiltered copy into a 3D destination: the region's source slice, no scale.
    EXPECT_EQ(words(uberBlitTextureToTextureArguments(region, texels, 2, false, true, nullptr)),
              (W{9, 10, 3, 7, 0, 0, 5, 4, 5, 4, 1, 2, 0, 0, 0, 0, 0, 0, 0x00010000, 0}));
    // Filtered copy: the destination slice twice, the scale as floats, byte 75 set.
    EXPECT_EQ(words(uberBlitTextureToTextureArguments(region, texels, 2, true, false, &scale)),
              (W{9, 10, 3, 7, 0, 0, 5, 4, 5, 4, 2, 2, 0x40000000, 0x40000000, 0x3F800000, 0, 0, 0, 0x01000100, 0}));
}

// The low half is 960 << 10 = 0xF0000 plus 0x800000 and 0x2000000, which makes 0x028F0000. In the
// high half, bit 38 is 0x40, 6 << 39 is 0x300 and bit 42 is 0x400, which makes 0x740.
TEST(KernelBlitTextures, LinearSamplerWord)
{
    // Level-of-detail maximum 960 (15 x 64) at bit 10, linear magnification (bit 23) and minification
    // (bit 25), unnormalised coordinates (bit 38), compare value 6 at bit 39, weighted average (bit 42).
    EXPECT_EQ(kernelBlitLinearSamplerWord(), 0x00000740028F0000ull);
}

// Runs a copy's blits over host memory as the GPU may: the blits between two barriers (the tracker decides
// them, as the dispatch context does) run in reverse order, so any dependency without a barrier shows.
std::vector<uint8_t> runCopyModel(std::vector<uint8_t> memory, uint64_t bounce, uint64_t D, uint64_t S, uint64_t N)
{
    // The tracker remembers the ranges of earlier steps, so one instance has to see every
    // non-empty step of the copy in order.
    BlitUtil::ResourceOverlappingTracker tracker;
    std::vector<KernelBufferCopyStep> group;
    // Runs the steps gathered since the last barrier, last one first. If two of them depended on
    // each other, this order would give other bytes than the encoded order.
    auto flush = [&] {
        for (auto it = group.rbegin(); it != group.rend(); ++it) std::memmove(&memory[it->destination], &memory[it->source], it->length);
        group.clear();
    };
    // The memory is passed by value, so the steps change a copy and the caller can start the next
    // case from the same bytes.
    for (const KernelBufferCopyStep& step : kernelBufferCopySteps(planBufferCopy(D, S, N), bounce)) {
        if (step.length == 0) continue;
        // The check comes before the step joins the group: a dependent step first makes the older
        // group run, then opens a new one. A step touches one source and one destination range, so
        // the second pair of ranges is empty.
        if (tracker.checkDependentBlits({step.source, step.length}, {step.destination, step.length}, {}, {})) flush();
        group.push_back(step);
    }
    // No barrier follows the last group, so without this call its steps would never run.
    flush();
    return memory;
}

TEST(KernelBlitTextures, CopiesThroughTheModelEqualMemmove)
{
    // The region ends at 65536 + 200000 = 265536, well below the bounce buffer at 0x100000
    // (1048576), so the copies under test cannot reach the staging bytes by themselves.
    constexpr uint64_t kBase = 0x10000, kRegion = 200000, kBounce = 0x100000;
    std::vector<uint8_t> memory(kBounce + kBlitBounceBufferBytes);
    // The first term repeats every 256 bytes; adding i >> 8 makes bytes 256 apart differ by one,
    // so a copy displaced by 256 does not pass unnoticed. The whole pattern repeats after 65536
    // bytes.
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i * 131 + (i >> 8));
    struct Copy {
        uint64_t to, from, size;
    };
    // The cases sit on both sides of the distance 32768, from which a copy goes direct. A direct
    // piece can be no longer than the distance without overlapping itself, so 100000 bytes at
    // distance 40000 take three pieces.
    std::vector<Copy> copies = {
        {20, 16, 100},           // staged, destination above
        {0, 1000, 70000},        // staged, destination below
        {40000, 0, 100000},      // direct in three pieces
        {32768, 0, 90000},       // distance 32768: direct
        {32767, 0, 90000},       // distance 32767: staged
        {0, 32769, 90000},       // direct, destination below
        {5, 5, 1000},            // onto itself
        {1, 0, 150000},          // distance 1
    };
    // The fixed seed gives the same 200 copies in every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // The size is drawn first because it limits both offsets; it runs from 0 to 90000.
        const uint64_t size = random() % 90001;
        // The + 1 lets a copy end exactly at the end of the region: size 90000 allows offsets 0 to
        // 110000.
        copies.push_back({random() % (kRegion - size + 1), random() % (kRegion - size + 1), size});
    }
    for (const Copy& c : copies) {
        // memmove gives the result for overlapping ranges in either direction. It works on a copy,
        // since each case starts from the same unchanged memory.
        std::vector<uint8_t> expected = memory;
        std::memmove(&expected[kBase + c.to], &expected[kBase + c.from], c.size);
        std::vector<uint8_t> got = runCopyModel(memory, kBounce, kBase + c.to, kBase + c.from, c.size);
        // The bounce buffer's contents are not part of the result.
        std::copy(memory.begin() + kBounce, memory.end(), got.begin() + kBounce);
        ASSERT_TRUE(got == expected) << "copy of " << c.size << " bytes from " << c.from << " to " << c.to;
    }
}

class KernelBlitTextureLayout : public ::testing::Test, public TextureDeviceFixture {
protected:
    // Builds a texture for the layout tests. The defaults give one uncompressed, non-sparse level
    // and one slice; a non-zero page makes the texture sparse, and more than one slice makes it a
    // 2D array.
    std::unique_ptr<HAL300::Texture> texture(uint64_t format, uint32_t w, uint32_t h, uint32_t levels = 1,
                                             bool compressed = false, uint32_t page = 0, uint32_t slices = 1)
    {
        TextureGen4Params p = texture2D(format, w, h, levels);
        // Shader read as the only usage is how these tests get a compressed texture; they assert
        // that compression metadata exists before relying on it.
        if (compressed) p.usage = KLNTextureUsageShaderRead;
        if (page) {
            p.requestedOrder = kTarnMemoryOrderTwiddled;
            p.sparsePageSize = page;
        }
        if (slices > 1) {
            p.textureType = KLNTextureType2DArray;
            p.arrayLength = slices;
        }
        auto t = make(p);
        // Every texture of this fixture gets the same address, so two textures of equal layout
        // cover the same ranges. The barrier tests depend on that.
        t->gpuAddress = 0x1000000;
        return t;
    }
};

TEST_F(KernelBlitTextureLayout, AlignmentOfTheDestination)
{
    auto plain = texture(kRGBA8, 64, 64);
    auto compressed = texture(kRGBA8, 64, 64, 7, true);
    auto sparse = texture(kASTC4x4, 256, 256, 9, false, 65536);
    ASSERT_TRUE(compressed->compressionMetadata);
    // Levels 0 to 2 are 64, 32 and 16 texels wide and hold at least one 16 x 16 macroblock; level
    // 3 is only 8 wide. Base level 3, used below, is therefore the first uncompressed one.
    ASSERT_EQ(compressed->compressionMetadata->compressedLevelCount, 3u);
    auto pastCompressed = texture(kRGBA8, 64, 64, 7, true);
    pastCompressed->baseLevel = 3;
    EXPECT_EQ(kernelBlitAlignment(*plain), (KernelBlitAlignment{1, 1}));
    EXPECT_EQ(kernelBlitAlignment(*compressed), (KernelBlitAlignment{16, 16}));
    EXPECT_EQ(kernelBlitAlignment(*sparse), (KernelBlitAlignment{16, 16}));
    EXPECT_EQ(kernelBlitAlignment(*pastCompressed), (KernelBlitAlignment{1, 1})) << "an uncompressed base level";
    // Five texels from x 3 stay 5 wide on the plain texture. On the compressed one they lie in the
    // cell from 0 to 15, so the grid grows to 16 and the offset 3 tells where the region starts.
    const BlitRegion r{5, 1, 3, 0, 0, 0, 0};
    EXPECT_EQ(KSLBlitDispatchContext::calculateDispatchSize(*plain, r).gridWidth, 5u);
    const KernelDispatchSize s = KSLBlitDispatchContext::calculateDispatchSize(*compressed, r);
    EXPECT_EQ(s.gridWidth, 16u);
    EXPECT_EQ(s.threadgroupWidth, 16u);
    EXPECT_EQ(s.alignmentOffsetX, 3u);
}

TEST_F(KernelBlitTextureLayout, FilteredCopyScaleAtBaseLevels)
{
    // The scale is the source's size at its base level over the destination's at its own. In the
    // third case 256 halves to 128, and 512 x 64 at level 2 is 128 x 16, so the scale is 128 / 128
    // = 1 and 128 / 16 = 8.
    struct Case {
        const char* what;
        uint32_t sw, sh, sbase, dw, dh, dbase;
        std::array<float, 3> scale;
    };
    const std::vector<Case> cases = {
        {"256 x 256 to 128 x 128", 256, 256, 0, 128, 128, 0, {2.0f, 2.0f, 1.0f}},
        {"source base level 1 to 64 x 64", 256, 256, 1, 64, 64, 0, {2.0f, 2.0f, 1.0f}},
        {"destination base level 2: 128 x 16", 256, 256, 1, 512, 64, 2, {1.0f, 8.0f, 1.0f}},
        {"upscaling", 16, 16, 0, 64, 32, 0, {0.25f, 0.5f, 1.0f}},
    };
    for (const Case& c : cases) {
        // Four levels on both sides make the base levels of all cases, at most 2, exist.
        auto source = texture(kRGBA8, c.sw, c.sh, 4);
        auto destination = texture(kRGBA8, c.dw, c.dh, 4);
        source->baseLevel = c.sbase;
        destination->baseLevel = c.dbase;
        // The ratios are powers of two, which floats hold exactly, so the comparison needs no
        // tolerance.
        EXPECT_EQ(filteredCopyScale(*destination, *source), c.scale) << c.what;
    }
}

TEST_F(KernelBlitTextureLayout, DescriptorAddressAndLevelFields)
{
    auto mipmapped = texture(kRGBA8, 64, 64, 7);
    // A base level other than 0 in a chain of 7 is what makes the read descriptor restrict its
    // levels.
    mipmapped->baseLevel = 5;
    // The high bits of word 1 and the value in word 3 are marks: they must come through unchanged
    // when the address and level fields are filled in.
    const uint64_t read[4] = {0x0000000000000002, 0xFFFFF00000000003, 0, 0x1234};
    const uint64_t write[4] = {0x0000000000000002, 0x0000000000000001, 0x77, 0x5678};
    std::memcpy(mipmapped->readState, read, sizeof read);
    std::memcpy(mipmapped->writeState, write, sizeof write);
    // Address 0x1000000 >> 4 = 0x100000; kind 2 takes the address's low bits (0) too.
    const auto dst = kernelBlitTextureEntry(*mipmapped, 0, true);
    EXPECT_EQ(dst.descriptor[0], 0x1000000000000002ull) << "levels restricted";
    EXPECT_EQ(dst.descriptor[1], 0xFFFFF00000100000ull);
    EXPECT_EQ(dst.descriptor[2], 0x0005500000000000ull) << "first and last level 5";
    EXPECT_EQ(dst.descriptor[3], 0x1234ull);
    EXPECT_EQ(dst.descriptor[4], 0x0000000000000002ull) << "the write descriptor is not restricted";
    EXPECT_EQ(dst.descriptor[5], 0x0000000000100000ull);
    EXPECT_EQ(dst.descriptor[6], 0x77ull);
    // The state is compared with the words stored in the texture, so an address or level patched
    // into them by mistake would show.
    uint64_t state[6];
    std::memcpy(state, dst.state, sizeof state);
    EXPECT_EQ(state[1], read[1]) << "state words are the texture's own";
    EXPECT_EQ(state[4], write[0]);
    EXPECT_EQ(dst.layoutWord32, uint32_t(dst.layoutWord));
    // The last argument tells a destination from a source: only for a destination does the write
    // descriptor receive the address.
    const auto src = kernelBlitTextureEntry(*mipmapped, 0, false);
    EXPECT_EQ(src.descriptor[5], write[1]) << "a source's write descriptor stays";

    auto array = texture(kRGBA8, 64, 64, 1, false, 0, 2);
    // 64 x 64 x 4 bytes is 16384, or 0x4000, the step from slice 0 to slice 1 in the address
    // below.
    ASSERT_EQ(array->getGPULayerSize(0), 16384u);
    // Word 0 starts with its top restriction bit set, so the expected 0x5 proves that the bit is
    // cleared for a single level and not just left alone.
    const uint64_t single[4] = {0x1000000000000005, 0x3, 0xFF, 0};
    std::memcpy(array->readState, single, sizeof single);
    // Slice 1: (0x1000000 + 0x4000) >> 4 = 0x100400; kind 5 keeps its own low bits.
    const auto one = kernelBlitTextureEntry(*array, 1, false);
    EXPECT_EQ(one.descriptor[0], 0x5ull) << "one level: not restricted";
    EXPECT_EQ(one.descriptor[1], 0x100403ull);
    EXPECT_EQ(one.descriptor[2], 0xFFull);
}

class KernelBlitBarrierCheck : public KernelBlitTextureLayout {
protected:
    // The two barrier answers as one value, so that a single comparison checks both and the
    // defaulted operator compares them member by member.
    struct Result {
        bool before = false, after = false;
        friend bool operator==(const Result&, const Result&) = default;
    };
    // Checks one blit on slice 0 of both sides. A null texture means that the address and size
    // describe a buffer range; for a texture the tests pass 0, 0 and its range comes from its
    // layout. The tracker keeps the ranges between calls, so the order of the calls in a test
    // matters.
    Result check(const HAL300::Texture* source, uint64_t sourceAddress, uint64_t sourceSize,
                 const HAL300::Texture* destination, uint64_t destinationAddress, uint64_t destinationSize)
    {
        Result r;
        dispatch.checkBarrierRequirement(source, 0, sourceAddress, sourceSize, destination, 0, destinationAddress,
                                         destinationSize, r.before, r.after);
        return r;
    }
    // Declared before the dispatch context, which receives its address: the tracker is built first
    // and destroyed last.
    BlitUtil::ResourceOverlappingTracker tracker;
    KSLBlitDispatchContext dispatch{nullptr, nullptr, &tracker};
};

TEST_F(KernelBlitBarrierCheck, BufferRangesOrderDependentBlits)
{
    // The first blit has nothing to conflict with; it leaves 0x1000 to 0x10FF recorded as read and
    // 0x2000 to 0x20FF as written.
    EXPECT_EQ(check(nullptr, 0x1000, 0x100, nullptr, 0x2000, 0x100), (Result{false, false}));
    EXPECT_EQ(check(nullptr, 0x8000, 0x100, nullptr, 0x9000, 0x100), (Result{false, false})) << "disjoint";
    // Reading 0x20F0 to 0x210F meets the last 16 bytes written by the first blit.
    EXPECT_EQ(check(nullptr, 0x20F0, 0x20, nullptr, 0x4000, 0x10), (Result{true, false})) << "reads what was written";
    EXPECT_EQ(tracker.writes.count, 1u) << "restarted with this blit's ranges";
    EXPECT_EQ(check(nullptr, 0x6000, 0, nullptr, 0x5000, 0x10), (Result{false, false})) << "size 0 reads nothing";
    // The blit reads 0x7000 to 0x701F and writes 0x7010 to 0x702F. No earlier blit touched these
    // bytes; the overlap of its own two ranges is enough for a barrier before it.
    EXPECT_EQ(check(nullptr, 0x7000, 0x20, nullptr, 0x7010, 0x20), (Result{true, false})) << "overlaps itself";
}

TEST_F(KernelBlitBarrierCheck, SparseTexturesStopTheCheck)
{
    auto sparse = texture(kASTC4x4, 256, 256, 9, false, 65536);
    // A sparse texture on either side asks for a barrier after the blit; one before it is asked
    // for only when earlier writes are recorded.
    EXPECT_EQ(check(nullptr, 0x1000, 0x10, sparse.get(), 0, 0), (Result{false, true})) << "no writes recorded";
    EXPECT_EQ(tracker.reads.count + tracker.writes.count, 0u) << "the sparse blit adds no range";
    // Records a write, which the next check needs to report a barrier before the sparse blit.
    ASSERT_EQ(check(nullptr, 0x1000, 0x10, nullptr, 0x2000, 0x10), (Result{false, false}));
    EXPECT_EQ(check(sparse.get(), 0, 0, nullptr, 0x9000, 0x10), (Result{true, true})) << "writes recorded";
    EXPECT_EQ(tracker.reads.count + tracker.writes.count, 0u) << "both sets emptied";
}

TEST_F(KernelBlitBarrierCheck, TextureLevelsAndMetadataRanges)
{
    // 64 x 64 x 4 bytes: level 0 is the first 16384 bytes of the chain.
    auto t = texture(kRGBA8, 64, 64, 7);
    const GPUVirtualAddressRange level0 = kernelBlitTextureRange(*t, 0, 0);
    EXPECT_EQ(level0.start, 0x1000000u);
    EXPECT_EQ(level0.length, 16384u);
    // The last level of a full chain and of a shortened one: not empty, and inside the chain.
    auto shortChain = texture(kRGBA8, 64, 64, 3);
    // Each last level must start at its offset in the chain and end within the chain's size,
    // whether the chain is full or stops at 3 levels.
    for (const auto& [what, tex, level] : {std::tuple{"full chain", t.get(), 6u}, std::tuple{"3 of 7 levels", shortChain.get(), 2u}}) {
        const GPUVirtualAddressRange last = kernelBlitTextureRange(*tex, 0, level);
        EXPECT_EQ(last.start, tex->gpuAddress + tex->getLevelOffset<0>(level, 0)) << what;
        EXPECT_GT(last.length, 0u) << what;
        EXPECT_LE(last.end(), tex->gpuAddress + tex->getMipmapSize<0>(0)) << what;
    }
    // Same address and layout as t, so only the base level separates the ranges of the two
    // textures.
    auto level2 = texture(kRGBA8, 64, 64, 7);
    level2->baseLevel = 2;
    // Records level 0 of t as written. Level 2 lies behind those 16384 bytes, so reading it needs
    // no barrier, while reading level 0 does.
    EXPECT_EQ(check(nullptr, 0x100, 0x10, t.get(), 0, 0), (Result{false, false}));
    EXPECT_EQ(check(level2.get(), 0, 0, nullptr, 0x200, 0x10), (Result{false, false})) << "another level";
    EXPECT_EQ(check(t.get(), 0, 0, nullptr, 0x300, 0x10), (Result{true, false})) << "the written level";

    // The compressed texture shares the address of the earlier ones, so their recorded ranges
    // would otherwise ask for a barrier of their own.
    tracker.clear();
    auto c = texture(kRGBA8, 64, 64, 7, true);
    ASSERT_TRUE(c->compressionMetadata);
    const uint64_t body = c->getPlaneSize<0>(0, false);
    // The metadata goes to 0x4000000 + body, far from the texels at 0x1000000. The last check can
    // then meet only the metadata range, not the level's texels.
    c->compressionMetadata->placeMetadata(0x4000000, body, nullptr);
    const GPUVirtualAddressRange metadata = kernelBlitMetadataRange(*c, 0);
    EXPECT_EQ(metadata.start, 0x4000000u + body);
    EXPECT_NE(metadata.length, 0u);
    auto past = texture(kRGBA8, 64, 64, 7, true);
    past->baseLevel = 3;
    EXPECT_FALSE(kernelBlitMetadataRange(*past, 0).present()) << "its base level is not compressed";
    // Writing a compressed texture records its metadata range as written next to the texel range;
    // the following buffer read of 8 bytes finds it.
    EXPECT_EQ(check(nullptr, 0x100, 0x10, c.get(), 0, 0), (Result{false, false}));
    EXPECT_EQ(check(nullptr, metadata.start, 8, nullptr, 0x200, 0x10), (Result{true, false})) << "reads written metadata";
}

// ---- on a blit encoder

class KernelBlitTextureEncoding : public KernelBlitDispatchTest, public TextureDeviceFixture {
protected:
    // The caller chooses the address, mostly inside one of the fixture's buffers, so that a test
    // decides which texture and buffer ranges meet.
    std::unique_ptr<HAL300::Texture> texture(uint64_t format, uint32_t w, uint32_t h, uint32_t levels, uint64_t address,
                                             uint32_t page = 0)
    {
        TextureGen4Params p = texture2D(format, w, h, levels);
        if (page) {
            p.requestedOrder = kTarnMemoryOrderTwiddled;
            p.sparsePageSize = page;
        }
        auto t = make(p);
        t->gpuAddress = address;
        return t;
    }
    // Calls through this reference take the API's entry points, while the tests that use kernel_
    // call the engine's blits directly.
    KLNBlitCommandEncoder& api() { return *encoder; }
};

TEST_F(KernelBlitTextureEncoding, ApiFillsAndCopiesRunOnTheKernelEngine)
{
    // The split into single bytes and 16-byte elements follows from the address, so the counts
    // below hold only for a buffer that starts on a multiple of 16.
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    // 100 bytes from byte 4: 12 single bytes, 5 elements of 16, 8 single bytes.
    api().fillBuffer_range_value(d.get(), 4, 100, 0xAB);
    EXPECT_EQ(c->userTable.bufferLength[0], 16u) << "the byte as 16 copies";
    api().copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(a.get(), 0, d.get(), 0x1000, 64);
    // Three pieces of the fill and one copy give four L. They touch separate ranges, so no B
    // stands between them.
    EXPECT_EQ(finish(), "LLLL");
}

TEST_F(KernelBlitTextureEncoding, AnOverlappingCopyIsStagedInOrder)
{
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    // 100 bytes from 16 to 20 of one buffer: tail 8, middle 80, head 12, each into the bounce buffer and out
    // of it; every blit after the first reads or writes what the one before touched.
    api().copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(d.get(), 16, d.get(), 20, 100);
    // Fetched after the copy and checked for null before its address is read, since the expected
    // split also assumes a bounce buffer aligned to 16.
    GantryKilnResource* bounce = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get())->_impl_compute->bounceBuffer;
    ASSERT_NE(bounce, nullptr);
    ASSERT_EQ(bounce->_res.gpuAddress % 16, 0u);
    // Three pieces, each in and out of the bounce buffer, make six dispatches with five barriers
    // between them. The destination lies 4 bytes above the source, so the tail goes first, before
    // lower pieces overwrite bytes still to be read.
    EXPECT_EQ(finish(), "LBLBLBLBLBL");
}

TEST_F(KernelBlitTextureEncoding, BufferToTextureWithAnInlinePixel)
{
    auto t = texture(kRGBA8, 64, 64, 1, d->_res.gpuAddress);
    const uint8_t pixel[4] = {1, 2, 3, 4};
    const BlitRegion region{5, 4, 3, 7, 0, 0, 0};
    ASSERT_TRUE(kernel_->blitCDMBufferToTexture(nullptr, *t, nullptr, 0, pixel, region, 3, 4, 0, 0,
                                                eTarnBlitFlagFlushCaches));
    // The pixel's bytes 1, 2, 3, 4 read as one little-endian word.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[0], 1), (std::vector<uint32_t>{0x04030201}));
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[1], 20),
              (std::vector<uint32_t>{0, 0, 3, 7, 0, 0, 5, 4, 5, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0x00000001, 0}));
    // The uncompressed destination has single-texel cells, so the 5 x 4 region is dispatched
    // without rounding.
    EXPECT_EQ(c->imageblockWidth, 5u);
    EXPECT_EQ(c->imageblockHeight, 4u);
    EXPECT_EQ(c->command(TarnComputeCommandRec::blitBarrierFlushed), 1u);
    EXPECT_TRUE(c->userTable.boundTextures[0] & 1) << "destination at texture slot 0";
    EXPECT_EQ(c->textureResource[0], nullptr) << "no API texture: no residency";
    // The flag puts a barrier right after the blit, so later blits have nothing left to wait for.
    EXPECT_EQ(kernel_->tracker->writes.count, 0u) << "emptied after the flagged barrier";
    EXPECT_EQ(finish(), "LB");
}

TEST_F(KernelBlitTextureEncoding, BufferToTextureOrdersAfterWritesToItsRows)
{
    // The texture lies in a and the rows to be read in d, so the texture's own range does not meet
    // the rows.
    auto t = texture(kRGBA8, 64, 64, 1, at(a, 0x8000));
    ASSERT_TRUE(copy(0x100, 0, 64));
    // Rows of 32 bytes, 4 rows from byte 0x100 of the destination buffer: what the copy wrote.
    const BlitRegion region{8, 4, 0, 0, 0, 0, 0};
    ASSERT_TRUE(kernel_->blitCDMBufferToTexture(nullptr, *t, d.get(), at(d, 0x100), nullptr, region, 21, 4, 32, 0, 0));
    EXPECT_EQ(c->userTable.bufferAddress[0], at(d, 0x100));
    // The first L is the copy; the B comes from reading rows that overlap its 64 bytes.
    EXPECT_EQ(finish(), "LBL");
}

TEST_F(KernelBlitTextureEncoding, TextureToBufferBindsTheSourceByFormatGroup)
{
    auto t = texture(kRGBA8, 64, 64, 1, a->_res.gpuAddress);
    const BlitRegion region{8, 2, 0, 0, 5, 6, 0};
    ASSERT_TRUE(kernel_->blitCDMTextureToBuffer(d.get(), at(d, 0x40), nullptr, *t, region, 21, 4, 32));
    // Bit n of the mask is texture slot n, so 4 means slot 2.
    EXPECT_TRUE(c->userTable.boundTextures[0] & 4) << "group 2 at slot 2";
    EXPECT_EQ(c->userTable.bufferAddress[1], at(d, 0x40));
    // The record starts with the source origin (5, 6) and slice 0, followed by 4 bytes per pixel,
    // rows of 8 x 4 = 32 bytes and format 21.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[2], 8), (std::vector<uint32_t>{5, 6, 0, 4, 32, 21, 0, 0}));
    ASSERT_TRUE(kernel_->blitCDMTextureToBuffer(d.get(), at(d, 0x40), nullptr, *t, region, 1, 4, 32));
    EXPECT_TRUE(c->userTable.boundTextures[0] & 1) << "group 1 at slot 0";
    EXPECT_EQ(finish(), "LBL") << "the second writes the same rows";
}

TEST_F(KernelBlitTextureEncoding, ThreeDimensionalSourcesTakeTheNextSlot)
{
    // Starts from the 2D parameters and changes the type and depth; the assertion on dimension()
    // makes sure that the blits really see a 3D source.
    TextureGen4Params p = texture2D(kRGBA8, 16, 16, 1);
    p.textureType = KLNTextureType3D;
    p.depth = 4;
    auto volume = make(p);
    volume->gpuAddress = a->_res.gpuAddress;
    ASSERT_EQ(volume->dimension(), kTarnDim3D);
    const BlitRegion region{8, 1, 0, 0, 0, 0, 2};
    ASSERT_TRUE(kernel_->blitCDMTextureToBuffer(d.get(), at(d, 0), nullptr, *volume, region, 21, 4, 32));
    EXPECT_TRUE(c->userTable.boundTextures[0] & 8) << "group 2: slot 3";
    // Word 2 is the region's slice 2, and 0x100 in word 6 marks the 3D source.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[2], 8), (std::vector<uint32_t>{0, 0, 2, 4, 32, 21, 0x100, 0}));
    ASSERT_TRUE(kernel_->blitCDMTextureToBuffer(d.get(), at(d, 0x100), nullptr, *volume, region, 1, 4, 32));
    EXPECT_TRUE(c->userTable.boundTextures[0] & 2) << "group 1: slot 1";
    // The first blit writes one row of 32 bytes at 0 and the second starts at 0x100, so they need
    // no barrier between them.
    EXPECT_EQ(finish(), "LL");
}

TEST_F(KernelBlitTextureEncoding, RefusedTextureBlitsEncodeNothing)
{
    auto t = texture(kRGBA8, 64, 64, 1, a->_res.gpuAddress);
    const BlitRegion region{4, 4, 0, 0, 0, 0, 0};
    const BlitRegion empty{0, 4, 0, 0, 0, 0, 0};
    // Longer than the 65 bytes claimed below, so that the refusal is tested on the size alone and
    // the pointer still covers real bytes.
    const uint8_t pixel[128] = {};
    EXPECT_FALSE(kernel_->blitCDMBufferToTexture(nullptr, *t, nullptr, 0, nullptr, region, 3, 4, 16, 0, 0)) << "no source";
    EXPECT_FALSE(kernel_->blitCDMBufferToTexture(nullptr, *t, nullptr, 0, pixel, region, 3, 0, 0, 0, 0)) << "0-byte pixel";
    EXPECT_FALSE(kernel_->blitCDMBufferToTexture(nullptr, *t, nullptr, 0, pixel, region, 3, 65, 0, 0, 0)) << "pixel too large";
    EXPECT_FALSE(kernel_->blitCDMBufferToTexture(nullptr, *t, d.get(), at(d, 0), nullptr, empty, 3, 4, 16, 0, 0)) << "empty";
    EXPECT_FALSE(kernel_->blitCDMTextureToBuffer(nullptr, 0, nullptr, *t, region, 3, 4, 16)) << "no destination";
    EXPECT_FALSE(kernel_->blitCDMTextureToTexture(nullptr, d.get(), *t, nullptr, a.get(), *t, 0, 0, empty)) << "empty";
    EXPECT_FALSE(kernel_->blitCDMSparseMiptail(nullptr, *t, 0, 0, a.get(), *t, 0, 0)) << "no destination resource";
    // An empty string means that the refused calls left neither a dispatch nor a barrier behind.
    EXPECT_EQ(finish(), "");
}

TEST_F(KernelBlitTextureEncoding, FilteredTextureCopySetsTheSamplerAndScale)
{
    auto source = texture(kRGBA8, 256, 256, 1, a->_res.gpuAddress);
    auto destination = texture(kRGBA8, 128, 128, 1, d->_res.gpuAddress);
    // Unfiltered first: the region's source slice, no sampler.
    ASSERT_TRUE(kernel_->blitCDMTextureToTexture(nullptr, d.get(), *destination, nullptr, a.get(), *source, 0, 0,
                                                 BlitRegion{16, 16, 0, 0, 0, 0, 3}));
    EXPECT_EQ(c->userTable.samplerEntry[0].state, 0u);
    // Word 10 is the source slice; here it is the region's 3, which the filtered copy below
    // replaces.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[1], 12)[10], 3u);
    // The source slice stays 3 on purpose: the 0 expected in word 10 can then come only from the
    // destination slice.
    const BlitRegion region{128, 128, 0, 0, 0, 0, 3};
    ASSERT_TRUE(kernel_->blitCDMTextureToTexture(nullptr, d.get(), *destination, nullptr, a.get(), *source,
                                                 eTarnBlitFlagFiltered, 0, region));
    EXPECT_EQ(c->userTable.samplerEntry[0].state, 0x00000740028F0000ull);
    const std::vector<uint32_t> record = wordsAt(c->userTable.bufferAddress[1], 20);
    // wordsAt may return an empty vector, so the size is asserted before single words are indexed.
    ASSERT_EQ(record.size(), 20u);
    EXPECT_EQ(record[12], 0x40000000u);
    EXPECT_EQ(record[13], 0x40000000u);
    EXPECT_EQ(record[14], 0x3F800000u);
    EXPECT_EQ(record[10], 0u) << "the destination slice as source slice";
    EXPECT_EQ(record[18], 0x01000000u);
    EXPECT_EQ(c->textureResource[0], &d->_res) << "the resource stands in for a missing API texture";
    EXPECT_EQ(c->textureResource[2], &a->_res);
    EXPECT_EQ(finish(), "LBL") << "the second writes what the first wrote";
}

TEST_F(KernelBlitTextureEncoding, SparseMipTailCopyIsOneThreadBetweenBarriers)
{
    // Level 0 has 64 x 64 blocks of 16 bytes, which fills one 65536-byte page, so the offsets in
    // the mip tail count from level 1: 16384, 4096 and 1024 bytes come before level 4.
    auto sparse = texture(kASTC4x4, 256, 256, 9, 0x100000000ull, 65536);
    auto plain = texture(kASTC4x4, 256, 256, 9, d->_res.gpuAddress);
    ASSERT_TRUE(kernel_->blitCDMSparseMiptail(d.get(), *plain, 0, 4, a.get(), *sparse, 0, 4));
    uint32_t offset = 0;
    const uint64_t entry = BlitUtil::CalcSparseBlockCompressedMiptailParams(*sparse, 0, 4, &offset);
    // Buffer 0 is the source and buffer 1 the destination. The sparse side binds the address
    // returned with the in-page offset, the plain side the address of the level itself.
    EXPECT_EQ(c->userTable.bufferAddress[0], entry);
    EXPECT_EQ(c->userTable.bufferAddress[1], plain->getGPUVirtualAddress(0, 4, 0, 0));
    // Level 4 lies 16384 + 4096 + 1024 bytes into its page; the plain side has no in-page offset.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[2], 2), (std::vector<uint32_t>{21504, 0}));
    // Both sides sparse: each side's offset, level 6 of the destination 256 + 128 bytes past level 4's.
    ASSERT_TRUE(kernel_->blitCDMSparseMiptail(d.get(), *sparse, 0, 6, a.get(), *sparse, 0, 4));
    // The source offset comes first, then the destination's: 21504 + 256 + 128 = 21888.
    EXPECT_EQ(wordsAt(c->userTable.bufferAddress[2], 2), (std::vector<uint32_t>{21504, 21888}));
    // A barrier right after concurrent dispatches, and one after the pipeline is restored.
    const std::string expected = c->dispatchType == 1 ? "LBBLBB" : "LBLB";
    EXPECT_EQ(finish(), expected);
}

}  // namespace
}  // namespace TarnTest
