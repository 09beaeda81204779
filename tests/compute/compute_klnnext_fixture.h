// The newer generation's compute encoder over a device with a compiled kernel: a newer queue, a command
// allocator, one begun command buffer with its compute encoder (the kernel bound when asked), and the
// compute kicks of its commit decoded.
#pragma once

#include <string>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "compute/compute_encoder_klnnext.h"
#include "platform/dockyard/kick_decoder.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "tests/compute/compute_pass_fixture.h"

namespace TarnTest {

class ComputeKlnnextTest : public ComputePassTest {
protected:
    using Encoder = TarnSorrelFamilyComputeContext_klnnext;
    static constexpr uint64_t kDispatch = Encoder::kStageDispatch, kBlit = Encoder::kStageBlit,
                              kAccelerationStructure = Encoder::kStageAccelerationStructure;

    void SetUp() override
    {
        ComputePassTest::SetUp();
        if (HasFatalFailure()) return;
        Ref<GantryKiln4CommandQueue> q = device->newKLN4CommandQueue();
        queue4 = Ref<TarnSorrelFamilyCommandQueue_klnnext>(static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(q.get()));
        allocator = device->newCommandAllocator();
        ASSERT_TRUE(queue4 && allocator);
        cb4 = device->newCommandBuffer();
        ASSERT_TRUE(cb4 && cb4->beginCommandBufferWithAllocator(allocator.get()));
        open();
    }
    void TearDown() override
    {
        e4 = nullptr;
        cb4 = nullptr;
        drainQueue();
        if (queue4) queue4->completionQueue()->sync([] {});
        allocator = nullptr;
        queue4 = nullptr;
        ComputePassTest::TearDown();
    }
    // A new compute encoder on the command buffer, kept in `e4`, its core in `k`.
    void open(bool bindPipeline = true)
    {
        Ref<KLNComputeCommandEncoder> e = cb4->computeCommandEncoder();
        e4 = Ref<Encoder>(static_cast<Encoder*>(e.get()));
        ASSERT_TRUE(e4 && e4->_impl);
        k = &e4->_impl->core;
        if (bindPipeline) e4->setComputePipelineState(pipeline.get());
    }
    // The kernel blits' programs come from the device's compiler: a canned uber-blit kernel.
    void enableKernelBlits()
    {
        device->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        service->registerProgram(TKCStreamTokenUberBlitProgram, cannedBlitKernel(1024));
    }
    // After `finish4`: a new begun command buffer with a new encoder.
    void restart()
    {
        e4 = nullptr;
        cb4 = device->newCommandBuffer();
        ASSERT_TRUE(cb4 && cb4->beginCommandBufferWithAllocator(allocator.get()));
        open();
    }
    Ref<TarnSorrelFamilyBuffer> newBuffer(uint64_t length) { return device->newBufferWithLength_options(length, 0); }
    // The compute control stream's write position.
    uint8_t* position() { return k->dataBufferAllocator.getPointer<uint8_t>(Tarn::kDataBufferPoolComputeControlStream); }
    // Ends the encoder, commits, and decodes every compute kick that runs.
    std::vector<DockyardKickDump> finish4()
    {
        if (e4) e4->endEncoding();
        cb4->endCommandBuffer();
        GantryKilnCommandBuffer* list[] = {cb4.get()};
        queue4->commit_count(list, 1);
        std::optional<DockyardSubmission> s = kernel->submission(cb4->submissionId());
        EXPECT_TRUE(s.has_value());
        std::vector<DockyardKickDump> out;
        if (!s) return out;
        submitted = *s;
        kickOffsets.clear();
        for (const DockyardSubmittedKick& kick : DockyardDecodeKicks(*s)) {
            if (kick.dump.kind != kDockyardKickCompute || kick.dump.skippedWithoutStream) continue;
            // A skipped kick (nothing in it) does not run.
            const std::span<const uint8_t> r = std::span<const uint8_t>(s->stream).subspan(kick.recordOffset);
            if (sysRecordGet(r, Tarn::TarnComputeCommandRec::skip).value_or(0)) continue;
            out.push_back(kick.dump);
            kickOffsets.push_back(kick.recordOffset);
        }
        return out;
    }
    // A field of the n-th compute kick's record the last `finish4` decoded.
    uint64_t recordField(size_t n, const SysRecordField& f) const
    {
        if (n >= kickOffsets.size()) return ~uint64_t{0};
        const std::span<const uint8_t> r = std::span<const uint8_t>(submitted.stream).subspan(kickOffsets[n]);
        return sysRecordGet(r, f).value_or(~uint64_t{0});
    }
    // The kick's launches and control words in order: 'D' a launch, 'B' a barrier, 'S' a synchronising
    // barrier.
    static std::string shape(const DockyardKickDump& d)
    {
        std::string out;
        for (const DockyardDecodedToken& t : d.tokens) {
            if (t.name.rfind("cdm.instance", 0) == 0) out += 'D';
            if (t.name != "cdm.control") continue;
            for (const SysRecordFieldValue& f : t.fields) {
                if (std::string_view(f.name) != "operation") continue;
                if (f.value == 0x160) out += 'B';
                if (f.value == 0x1fe) out += 'S';
            }
        }
        return out;
    }

    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Ref<TarnSorrelFamilyCommandQueue_klnnext> queue4;
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb4;
    Ref<Encoder> e4;
    Tarn::HAL300::EncoderComputeServiceB* k = nullptr;
    DockyardSubmission submitted;
    std::vector<size_t> kickOffsets;
};

}  // namespace TarnTest
