/*
 * Checks what FragmentProgramKey::initCommon makes of a pipeline descriptor and three override
 * values, and how legalizeStateForTargetOS rewrites draw-buffer formats. The descriptor tests fill
 * a fresh descriptor, build a key from it and read single fields back, so they do not depend on
 * the serialised layout. The primitive-ID tests write the key's draw-buffer state before
 * initCommon, because the strategy it stores depends on that state. Those checks also count
 * warnings that appear once in a process, so they run in a child process and report through its
 * exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/fragment_program_keys.h"

namespace {

using namespace Tarn;
using BS = _TKCBlendState;
using CM = _TKCColorMaskState;
using FS = _TKCFragmentState;
using FF = _TKCFragmentContextStateSorrel::Flags;
using DBS = _TKCDrawBufferStateInternal;

constexpr KLNPixelFormat kSomeFormat = 70;

KLNRenderPipelineColorAttachmentDescriptor& attachment(KLNRenderPipelineDescriptor& d, size_t n)
{
    auto* a = d.colorAttachments()->objectAtIndexedSubscript(n);
    a->setPixelFormat(kSomeFormat);
    return *a;
}

// After the descriptor, initCommon takes the stateless override, the primitive-ID strategy and the
// late-bound override. The last two stay 0 here, and the draw-buffer state keeps its default.
FragmentProgramKey fragmentKey(const KLNRenderPipelineDescriptor& d, uint32_t statelessOverride = 0)
{
    FragmentProgramKey key;
    key.initCommon(d, statelessOverride, 0, 0);
    return key;
}

TEST(FragmentProgramKey, ColourAttachmentBlendWordsAndMasks)
{
    struct Case {
        const char* name;
        std::function<void(KLNRenderPipelineDescriptor&)> configure;
        uint32_t statelessOverride;
        std::vector<uint32_t> blendWords;  // attachments 0 and 1
        uint64_t colorMask;
    };
    // The arguments are the codes stored in the blend word, not Kiln enum values, so a row spells
    // out the translation it expects.
    auto blend = [](uint32_t src, uint32_t dst, uint32_t srcA, uint32_t dstA, uint32_t eq, uint32_t eqA) {
        BS w;
        w.set(BS::enable, 1);
        w.set(BS::src, src);
        w.set(BS::dst, dst);
        w.set(BS::srcA, srcA);
        w.set(BS::dstA, dstA);
        w.set(BS::equation, eq);
        w.set(BS::equationA, eqA);
        return w.key;
    };
    // A deferred word carries these two bits and nothing else: factors, operations and whether
    // blending was enabled are gone from the key.
    const uint32_t deferred = BS::enable.mask() | BS::unknown.mask();
    const std::vector<Case> cases = {
        {"no pixel formats", [](auto& d) { d.colorAttachments()->objectAtIndexedSubscript(0)->setBlendingEnabled(true); }, 0,
         {0, 0}, 0},
        {"blending off, all channels", [](auto& d) { attachment(d, 0); }, 0, {0, 0}, 0x01010101},
        {"blending on",
         [](auto& d) {
             // These setters become blend(5, 6, 2, 19, 1, 5): source alpha 5, its complement 6,
             // one 2, one minus source-1 alpha 19, min 1, reverse subtract 5. Red is mask byte 0
             // and alpha byte 3, with attachment 1 as bit 1 of each: 0x02 + 0x02000000.
             auto& a = attachment(d, 1);
             a.setBlendingEnabled(true);
             a.setSourceRGBBlendFactor(KLNBlendFactorSourceAlpha);
             a.setDestinationRGBBlendFactor(KLNBlendFactorOneMinusSourceAlpha);
             a.setSourceAlphaBlendFactor(KLNBlendFactorOne);
             a.setDestinationAlphaBlendFactor(KLNBlendFactorOneMinusSource1Alpha);
             a.setRgbBlendOperation(KLNBlendOperationMin);
             a.setAlphaBlendOperation(KLNBlendOperationReverseSubtract);
             a.setWriteMask(static_cast<KLNColorWriteMask>(KLNColorWriteMaskRed | KLNColorWriteMaskAlpha));
         },
         0, {0, blend(5, 6, 2, 19, 1, 5)}, 0x02000002},
        {"source factor 19 defers blending",
         [](auto& d) {
             // One open factor defers the whole word, though the other factors and operations are
             // known. The write mask is handled apart from it: no channels gives 0.
             auto& a = attachment(d, 0);
             a.setBlendingEnabled(true);
             a.setSourceRGBBlendFactor(KLNBlendFactorUnspecialized);
             a.setWriteMask(KLNColorWriteMaskNone);
         },
         0, {deferred, 0}, 0},
        {"unknown operation defers blending",
         [](auto& d) {
             auto& a = attachment(d, 0);
             a.setBlendingEnabled(true);
             a.setAlphaBlendOperation(KLNBlendOperationUnspecialized);
         },
         0, {deferred, 0}, 0x01010101},
        {"unspecialised blending and mask",
         [](auto& d) {
             // Blending was not enabled here, yet the open state still defers it. An open mask is
             // bit 32 + n, so attachment 1 gives 0x0200000000 and no channel bits.
             auto& a = attachment(d, 1);
             a.setBlendingState(KLNBlendingStateUnspecialized);
             a.setWriteMaskUnspecialized(true);
         },
         0, {0, deferred}, 0x0200000000},
        {"stateless override 1 defers blending and masks",
         [](auto& d) {
             // One attachment blends and the other does not, yet both get the same word, so
             // pipelines that differ only in this share these key fields.
             attachment(d, 0);
             attachment(d, 1).setBlendingEnabled(true);
         },
         1, {deferred, deferred}, 0x0300000000},
        {"stateless override 2 defers blending, keeps channels",
         [](auto& d) {
             // Green of attachment 0 is bit 8 (0x100) and blue of attachment 1 is bit 17
             // (0x20000), together 0x00020100.
             attachment(d, 0).setWriteMask(KLNColorWriteMaskGreen);
             attachment(d, 1).setWriteMask(KLNColorWriteMaskBlue);
         },
         2, {deferred, deferred}, 0x00020100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        c.configure(*d);
        const FragmentProgramKey key = fragmentKey(*d, c.statelessOverride);
        EXPECT_EQ(key.cs.blendState[0].key, c.blendWords[0]);
        EXPECT_EQ(key.cs.blendState[1].key, c.blendWords[1]);
        // Attachments without a format stay 0 even under a stateless override.
        for (int n = 2; n < 8; ++n) EXPECT_EQ(key.cs.blendState[n].key, 0u);
        EXPECT_EQ(key.cs.colorMaskState.key, c.colorMask);
        EXPECT_EQ(key.cs.flags.get(FF::statelessPSOOverride), c.statelessOverride);
    }
}

TEST(FragmentProgramKey, LogicOperationAndAlphaTestCodes)
{
    // Indexed by Kiln operation. The codes are a permutation of 1 to 16, which leaves 0 for an
    // operation without a code; the loop runs one past the end to see that 0 while the enable bit
    // stays set.
    const uint32_t logicCodes[] = {1, 15, 4, 12, 16, 10, 2, 14, 7, 8, 6, 9, 3, 5, 11, 13};
    for (uint32_t op = 0; op < 17; ++op) {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setLogicOperationEnabled(true);
        d->setLogicOperation(static_cast<KLNLogicOperation>(op));
        const FragmentProgramKey key = fragmentKey(*d);
        EXPECT_EQ(key.cs.fragmentState.get(FS::logicOp), 1u);
        EXPECT_EQ(key.cs.fragmentState.get(FS::logicOpState), op < 16 ? logicCodes[op] : 0) << op;
    }
    const uint32_t compareCodes[] = {1, 2, 6, 3, 4, 7, 5, 8};
    for (uint32_t f = 0; f < 9; ++f) {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setAlphaTestEnabled(true);
        d->setAlphaTestFunction(static_cast<KLNCompareFunction>(f));
        const FragmentProgramKey key = fragmentKey(*d);
        EXPECT_EQ(key.cs.fragmentState.get(FS::alphaTest), 1u);
        EXPECT_EQ(key.cs.fragmentState.get(FS::alphaTestFunc), f < 8 ? compareCodes[f] : 0) << f;
    }
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    // The operation is set but not enabled, so its code must not reach the key; otherwise equal
    // pipelines would get different keys.
    d->setLogicOperation(KLNLogicOperationXor);
    const FragmentProgramKey off = fragmentKey(*d);
    EXPECT_EQ(off.cs.fragmentState.get(FS::logicOp), 0u);
    EXPECT_EQ(off.cs.fragmentState.get(FS::logicOpState), 0u);
    EXPECT_EQ(off.cs.fragmentState.get(FS::alphaTest), 0u);
    EXPECT_EQ(tkcBlendOperationCode(5), 0u);
    EXPECT_EQ(tkcBlendFactorCode(19), 0u);
}

// The fall-back warnings are once per process and descriptor kind, and other tests of this binary
// raise them too; the checks run in a fresh process of their own (below), so they see every first.
void checkPixelResourceIdFallbacks()
{
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    // The draw-buffer state has to be written before initCommon, which reads the enabled buffers
    // and the colour sample count to decide whether the requested strategy can stay.
    auto strategyOf = [](const auto& descriptor, uint32_t strategy, uint32_t enabled, uint32_t samplesPOT) {
        FragmentProgramKey key;
        key.ds.state.set(DBS::enabledBits, enabled);
        key.ds.state.set(DBS::colorSampleCountPOT, samplesPOT);
        key.initCommon(descriptor, 0, strategy, 1);
        EXPECT_EQ(key.cs.flags.get(FF::lbrtOverride), 1u);
        return key.cs.fragmentState.get(FS::pridAllocationStrategy);
    };
    const std::string conservative =
        "Tarn: WARNING: MSAA & logical translator PRID strategy requested, switching to conservative acquire\n\n";
    const std::string noTargets = "Tarn: WARNING: MSAA & logical translator PRID strategy requested & no render "
                                  "targets, switching to default\n\n";

    testing::internal::CaptureStderr();
    EXPECT_EQ(strategyOf(*render, 7, 0x01, 2), 1u);
    EXPECT_EQ(strategyOf(*render, 7, 0x01, 2), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), conservative);

    testing::internal::CaptureStderr();
    EXPECT_EQ(strategyOf(*render, 2, 0x00, 1), 0u);
    EXPECT_EQ(strategyOf(*render, 2, 0x00, 1), 0u);
    // This falls back to 1 as well, but the conservative-acquire warning was used up by the first
    // block, so only the no-targets text is captured. The order of the blocks matters.
    EXPECT_EQ(strategyOf(*render, 7, 0x03, 1), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), noTargets);

    // The mesh path has flags of its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(strategyOf(*mesh, 2, 0x04, 3), 1u);
    EXPECT_EQ(strategyOf(*mesh, 7, 0x00, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), conservative + noTargets);

    // Single-sampled draw buffers and other strategies keep the strategy, silently.
    testing::internal::CaptureStderr();
    EXPECT_EQ(strategyOf(*render, 7, 0x01, 0), 7u);
    EXPECT_EQ(strategyOf(*render, 3, 0x01, 2), 3u);
    EXPECT_EQ(strategyOf(*render, 0xF, 0x01, 0), 7u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FragmentProgramKey, PixelResourceIdStrategyFallsBackForMultisampling)
{
    // "threadsafe" runs the child as a new execution of the binary, with none of the warnings written.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child do not reach the parent by themselves; the exit code
    // carries them, 1 for a failure and 0 otherwise.
    EXPECT_EXIT(
        {
            checkPixelResourceIdFallbacks();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FragmentProgramKey, LegalisationForAnOlderTarget)
{
    const TKCTargetOS older{0, 0x1000A0011000E00ull};
    const TKCTargetOS current{0x1000A0011000E00ull, 0x1000A0011000E00ull};
    const TKCTargetOS unversioned{0, 0xFF};

    auto withFormats = [](std::vector<uint32_t> formats) {
        FragmentProgramKey key;
        for (size_t i = 0; i < formats.size(); ++i) {
            key.ds.encoded[i].set(TKCDrawBuffer::pbeSourceFormat, formats[i]);
            key.ds.encoded[i].set(TKCDrawBuffer::numWrittenComponents, 4);
        }
        return key;
    };
    auto formatsOf = [](const FragmentProgramKey& key) {
        std::vector<uint32_t> f;
        for (const auto& b : key.ds.encoded) f.push_back(b.get(TKCDrawBuffer::pbeSourceFormat));
        return f;
    };

    const FragmentProgramKey key = withFormats({22, 3, 4, 22, 15, 0, 0, 0});
    // The method is const yet rewrites the draw buffers of the key it is called on. The two
    // targets that change nothing therefore come first, and the formats are compared before the
    // older target turns both 22s into 15.
    EXPECT_TRUE(key.legalizeStateForTargetOS(current));
    EXPECT_TRUE(key.legalizeStateForTargetOS(unversioned));
    EXPECT_EQ(formatsOf(key), (std::vector<uint32_t>{22, 3, 4, 22, 15, 0, 0, 0}));
    EXPECT_TRUE(key.legalizeStateForTargetOS(older));
    EXPECT_EQ(formatsOf(key), (std::vector<uint32_t>{15, 3, 4, 15, 15, 0, 0, 0}));
    EXPECT_EQ(key.ds.encoded[0].get(TKCDrawBuffer::numWrittenComponents), 4u);

    // Format 23 has no older form: refused, the key unchanged.
    const FragmentProgramKey unrepresentable = withFormats({22, 23});
    // Buffer 0 alone could be converted from 22 to 15, but the refusal over buffer 1 leaves it at
    // 22: the key is changed completely or not at all.
    EXPECT_FALSE(unrepresentable.legalizeStateForTargetOS(older));
    EXPECT_EQ(formatsOf(unrepresentable), (std::vector<uint32_t>{22, 23, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(unrepresentable.legalizeStateForTargetOS(current));
}

}  // namespace
