// Buffer blits of the kernel engine on a blit encoder's compute context: the pieces launched, the fill
// pattern and argument record bound, and the barriers between dependent blits as the kick shows them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "blit/tarna_blit_context.h"
#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/stage_variant_properties.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

class KernelBlitDispatchTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (HasFatalFailure()) return;
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        TKCCannedProgram kernel;
        kernel.code.assign(16, 0);
        uint64_t used = 0;
        for (int32_t slot : {0, 1, 2}) {
            addDirectBuffer(kernel.moduleProgram, slot, static_cast<uint32_t>(slot));
            used |= uint64_t{1} << slot;
        }
        kernel.moduleProgram.u64[Tarn::StageProgramField::kUsedBuffersLow] = used;
        kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = 1024;
        // Heads and tails launch threadgroups of any size.
        kernel.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
        service->registerProgram(TKCStreamTokenUberBlitProgram, kernel);
        SysPreferencesSetValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants", SysValue(true));
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        ASSERT_TRUE(encoder);
        auto* b = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        ASSERT_FALSE(b->encodingLegacyBlit);
        kernel_ = &b->_impl_compute->dispatch;
        c = b->_ctx_compute;
        a = newBuffer(1 << 16);
        d = newBuffer(1 << 16);
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        a = d = nullptr;
        SubmissionTest::TearDown();
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    }
    uint64_t at(const Ref<TarnSorrelFamilyBuffer>& b, uint64_t offset) const { return b->_res.gpuAddress + offset; }
    bool copy(uint64_t to, uint64_t from, uint32_t size)
    {
        return kernel_->blitCDMBuffer(d.get(), at(d, to), a.get(), at(a, from), size, nullptr, 0);
    }
    // Ends the encoder and commits; the launches and barriers of the compute kicks, in order ('L' a launch,
    // 'B' a control word), from the first launch on.
    std::string finish()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        encoder = nullptr;
        std::string out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
            // A pass without work is skipped and holds no stream to read.
            if (k.dump.kind != kDockyardKickCompute || !k.dump.ok()) continue;
            for (const DockyardDecodedToken& t : k.dump.tokens) {
                if (t.name == std::string("cdm.instanceDirect")) out += 'L';
                else if (t.name == std::string("cdm.control") && !out.empty()) out += 'B';
            }
        }
        return out;
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    Tarn::KSLBlitDispatchContext* kernel_ = nullptr;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
    Ref<TarnSorrelFamilyBuffer> a, d;
};

TEST_F(KernelBlitDispatchTest, DependentCopiesAreOrderedAndIndependentOnesAreNot)
{
    ASSERT_EQ(a->_res.gpuAddress % 16, 0u);
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    ASSERT_TRUE(copy(4, 4, 100));          // head, body and tail
    ASSERT_TRUE(copy(0x1000, 0x2000, 64)); // disjoint: no barrier
    ASSERT_TRUE(copy(0x104, 0x104, 0));    // nothing
    // Reads the source range of the first copy again but writes where the first copy wrote: a barrier.
    ASSERT_TRUE(copy(16, 0x3000, 16));
    EXPECT_EQ(finish(), "LLLLBL");
}

TEST_F(KernelBlitDispatchTest, WithoutTrackingEveryBlitIsFollowedByABarrier)
{
    kernel_->trackDependencies = false;
    ASSERT_TRUE(copy(0, 0x100, 32));
    ASSERT_TRUE(copy(0x1000, 0x2000, 32));
    EXPECT_EQ(finish(), "LBLB");
}

TEST_F(KernelBlitDispatchTest, AOneByteFillBindsSixteenCopiesOfItsByte)
{
    const uint8_t value = 0x5A;
    ASSERT_TRUE(kernel_->blitCDMBuffer(d.get(), at(d, 3), nullptr, 0, 40, &value, 1));
    EXPECT_EQ(c->userTable.bufferLength[0], 16u);
    const auto* pattern = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(c->userTable.bufferAddress[0]));
    ASSERT_NE(pattern, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pattern[i], value) << i;
    EXPECT_EQ(c->userTable.bufferAddress[1], at(d, 3));
    // The last piece: the tail of 40 - 13 - 16 = 11 bytes from byte 29.
    const auto* record = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(c->userTable.bufferAddress[2]));
    ASSERT_NE(record, nullptr);
    std::array<uint32_t, 7> words{};
    std::memcpy(words.data(), record, sizeof words);
    EXPECT_EQ(words, (std::array<uint32_t, 7>{29, 29, 0, 1, 1, 0, 1}));
    EXPECT_EQ(finish(), "LLL");
}

TEST_F(KernelBlitDispatchTest, RefusedBlitsEncodeNothing)
{
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_FALSE(kernel_->blitCDMBuffer(d.get(), at(d, 0), nullptr, 0, 30, three, 3)) << "not a power of two";
    EXPECT_FALSE(kernel_->blitCDMBuffer(d.get(), at(d, 0), nullptr, at(a, 0), 30, nullptr, 0)) << "no source";
    EXPECT_FALSE(kernel_->blitCDMBuffer(nullptr, 0, a.get(), at(a, 0), 30, nullptr, 0)) << "no destination";
    EXPECT_EQ(finish(), "");
}

}  // namespace
}  // namespace TarnTest
