// The kernel blit engine of a fresh blit encoder with a canned uber-blit program, and the launches and
// barriers of its compute kicks.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

// A driver blit kernel the stand-in compiler answers with: buffers 0-2 bound directly, at most
// `maxThreads` threads per threadgroup, threadgroups of any size (heads and tails launch odd sizes).
inline TKCCannedProgram cannedBlitKernel(uint32_t maxThreads)
{
    TKCCannedProgram kernel;
    kernel.code.assign(16, 0);
    uint64_t used = 0;
    for (int32_t slot : {0, 1, 2}) {
        addDirectBuffer(kernel.moduleProgram, slot, static_cast<uint32_t>(slot));
        used |= uint64_t{1} << slot;
    }
    kernel.moduleProgram.u64[Tarn::StageProgramField::kUsedBuffersLow] = used;
    kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = maxThreads;
    kernel.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
    return kernel;
}

class KernelBlitDispatchTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (HasFatalFailure()) return;
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        service->registerProgram(TKCStreamTokenUberBlitProgram, cannedBlitKernel(1024));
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

}  // namespace TarnTest
