#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device/tarn_depth_stencil.h"
#include "tests/memory/memory_fixture.h"

using namespace TarnTest;
using Tarn::DepthStencilStateDescriptorGen2;

namespace {

KLNStencilDescriptor face(uint64_t compare, uint64_t fail, uint64_t depthFail, uint64_t pass, uint32_t read,
                          uint32_t write)
{
    KLNStencilDescriptor f;
    f.stencilCompareFunction = compare;
    f.stencilFailureOperation = fail;
    f.depthFailureOperation = depthFail;
    f.depthStencilPassOperation = pass;
    f.readMask = read;
    f.writeMask = write;
    return f;
}

TEST(DepthStencilKey, WordsAndUsageOfDescriptors)
{
    struct Case {
        const char* name;
        KLNDepthStencilDescriptor d;
        uint16_t usage;
        uint64_t wordA, wordB;
    };
    KLNDepthStencilDescriptor defaults;
    KLNDepthStencilDescriptor depthLess;
    depthLess.depthCompareFunction = KLNCompareFunctionLess;
    depthLess.depthWriteEnabled = true;
    KLNDepthStencilDescriptor replace;
    replace.frontFaceStencil = face(KLNCompareFunctionAlways, 0, 0, KLNStencilOperationReplace, 0xFF, 0xFF);
    KLNDepthStencilDescriptor maskedRead;
    maskedRead.frontFaceStencil = face(KLNCompareFunctionEqual, 0, 0, 0, 0, 0xFF);
    KLNDepthStencilDescriptor backOnly;
    backOnly.backFaceStencil = face(KLNCompareFunctionGreater, KLNStencilOperationZero, KLNStencilOperationInvert,
                                    KLNStencilOperationIncrementClamp, 0x0F, 0xF0);
    const Case cases[] = {
        // Compare always (7) at 56-58 and depth writes off (bit 53); both faces off.
        {"defaults", defaults, 0, 0x0720000000000000ull, 0x0E0000000E000000ull},
        {"depth less with writes", depthLess, 3, 0x0100000000000000ull, 0x0E0000000E000000ull},
        // Front: write mask 0xFF, read mask 0xFF << 8, pass replace (2) << 16, compare 7 << 25.
        {"front replace", replace, 12, 0x07200000000C0000ull, 0x0E0000000E02FFFFull},
        // Compare equal (2) keeping everything: enabled, writes nothing, and reads no stencil through a zero mask;
        // its write mask is still written.
        {"compare without read mask", maskedRead, 0, 0x07200000000C0000ull, 0x0E000000040000FFull},
        // Back only, in the upper half: write mask 0xF0, read mask 0x0F << 8, pass increment (3) << 16, depth
        // failure invert (5) << 19, stencil failure zero (1) << 22, compare greater (4) << 25.
        {"back face", backOnly, 12, 0x07200000000C0000ull, 0x086B0FF00E000000ull},
    };
    for (const Case& c : cases) {
        const DepthStencilStateDescriptorGen2 k(c.d);
        EXPECT_EQ(k.usage, c.usage) << c.name;
        EXPECT_EQ(k.wordA(), c.wordA) << c.name << std::hex << " " << k.wordA();
        EXPECT_EQ(k.wordB(), c.wordB) << c.name << std::hex << " " << k.wordB();
    }
}

TEST(DepthStencilKey, PackedWordAndOrdering)
{
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionGreater;
    d.frontFaceStencil = face(KLNCompareFunctionLess, KLNStencilOperationZero, KLNStencilOperationInvert,
                              KLNStencilOperationIncrementWrap, 0x0F, 0xF0);
    d.backFaceStencil = face(KLNCompareFunctionAlways, 0, 0, 0, 0xAA, 0x55);
    const DepthStencilStateDescriptorGen2 k(d);
    // Front: compare 1, fail 1 << 3, depth fail 5 << 6, pass 6 << 9, enabled << 12; back: compare 7 << 13, off;
    // depth compare 4 << 26.
    const uint32_t packed = 1 | 1 << 3 | 5 << 6 | 6 << 9 | 1 << 12 | 7 << 13 | 4u << 26;
    EXPECT_EQ(k.packed, packed);
    EXPECT_EQ(k.keyValue(), uint64_t(packed) | 0x0Full << 32 | 0xF0ull << 40 | 0xAAull << 48 | 0x55ull << 56);
    d.label = "b";
    const DepthStencilStateDescriptorGen2 kb(d);
    d.label = "ab";
    const DepthStencilStateDescriptorGen2 kab(d);
    EXPECT_TRUE(k < kb) << "the shorter label first on a tie";
    EXPECT_TRUE(kab < kb);
    d.label.clear();
    d.depthCompareFunction = KLNCompareFunctionLess;
    EXPECT_TRUE(DepthStencilStateDescriptorGen2(d) < kb) << "the key value decides before the label";
}

TEST_F(MemoryTest, DepthStencilStatesAreOnePerKey)
{
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionLess;
    Ref<TarnSorrelFamilyDepthStencilState> a = device->newDepthStencilStateWithDescriptor(d);
    Ref<TarnSorrelFamilyDepthStencilState> b = device->newDepthStencilStateWithDescriptor(d);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a->readsDepth());
    EXPECT_FALSE(a->writesDepth());
    EXPECT_EQ(a->impl().wordA, DepthStencilStateDescriptorGen2(d).wordA());
    d.label = "shadow";
    Ref<TarnSorrelFamilyDepthStencilState> c = device->newDepthStencilStateWithDescriptor(d);
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(c->label(), "shadow");
    // The device keeps its states: one released by the caller is returned again.
    _KLNDepthStencilState* raw = a.get();
    a = b = nullptr;
    d.label.clear();
    EXPECT_EQ(device->newDepthStencilStateWithDescriptor(d).get(), raw);
}

TEST_F(MemoryTest, ConcurrentRequestsForOneKeyGetOneState)
{
    KLNDepthStencilDescriptor d;
    d.depthWriteEnabled = true;
    std::vector<TarnSorrelFamilyDepthStencilState*> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) seen[t] = device->newDepthStencilStateWithDescriptor(d).get();
        });
    for (std::thread& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(DepthStencilIdentifier, WordBWithTheTaggedBitsOfWordA)
{
    struct Case {
        const char* name;
        uint64_t wordA, wordB, identifier;
    };
    const Case cases[] = {
        {"unfilled words", 0, 0x0E0000000E000000ull, 0x0E0000000E000000ull},
        // W0 bits 18 and 19, W1 bit 21 and bits 24-26: identifier bits 28-30 and 60-62.
        {"every tagged bit", (3ull << 18) | (1ull << 53) | (7ull << 56), 0x0E0000000E000000ull,
         0x7E0000007E000000ull},
        // W0 bit 19 alone goes to bit 28, bit 18 alone to bit 29; W1 compare 5 to bits 60 and 62.
        {"bit 19 of W0", 1ull << 19, 0, 1ull << 28},
        {"bit 18 of W0", 1ull << 18, 0, 1ull << 29},
        {"compare 5", 5ull << 56, 0, 5ull << 60},
        // Word B's bits 28-30 and 60-62 are replaced; the rest is kept.
        {"word B's own tag bits go", 0, 0xF123456779ABCDEFull, 0x8123456709ABCDEFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tarn::depthStencilIdentifier(c.wordA, c.wordB), c.identifier);
    }
}

TEST_F(MemoryTest, DepthStencilStatesAnswerTheirIdentifier)
{
    // A record no descriptor filled.
    Ref<TarnSorrelFamilyDepthStencilState> fresh = Ref<TarnSorrelFamilyDepthStencilState>::adopt(
        TarnSorrelFamilyDepthStencilState::alloc());
    EXPECT_EQ(fresh->uniqueIdentifier(), 0x0E0000000E000000ull);
    EXPECT_EQ(fresh->gpuResourceID(), fresh->uniqueIdentifier());
    EXPECT_FALSE(fresh->readsDepth() || fresh->writesDepth() || fresh->readsStencil() || fresh->writesStencil());
    EXPECT_EQ(fresh->impl().stateWord, 0x1C00E007u);

    // Stencil on both faces, depth writes off, compare always: every tagged bit; two labels, one identifier.
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionAlways;
    d.frontFaceStencil.stencilCompareFunction = KLNCompareFunctionAlways;
    d.backFaceStencil.stencilCompareFunction = KLNCompareFunctionAlways;
    d.frontFaceStencil.depthStencilPassOperation = KLNStencilOperationReplace;
    Ref<TarnSorrelFamilyDepthStencilState> a = device->newDepthStencilStateWithDescriptor(d);
    d.label = "other";
    Ref<TarnSorrelFamilyDepthStencilState> b = device->newDepthStencilStateWithDescriptor(d);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->uniqueIdentifier(), b->uniqueIdentifier());
    EXPECT_EQ(a->uniqueIdentifier() & 0x7000000070000000ull, 0x7000000070000000ull);
}

}  // namespace
