// A classic compute encoder whose BVH kernels are one canned program (any threadgroup size, the helper
// slots bound), a builder on it, structures over plain buffers at chosen offsets and sizes, a launcher that
// records every kernel launch, and a summary of the compute stream the kick carries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/stage_variant_properties.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {

// A structure of `size` bytes at `offset` in a buffer.
class TestStructure final : public GantryKilnAccelerationStructure {
public:
    // The size is stored before the init call, so size() already answers correctly if the base
    // class asks for it while attaching to the buffer.
    static Ref<TestStructure> make(GantryKilnBuffer* buffer, uint64_t offset, uint64_t size)
    {
        auto* s = new TestStructure;
        s->_size = size;
        return Ref<TestStructure>::adopt(static_cast<TestStructure*>(s->initWithBuffer_offset_resourceIndex(buffer, offset, 0)));
    }
    uint64_t size() const override { return _size; }

private:
    // Private, as is the destructor, so make() is the one way to get an instance and its lifetime
    // is left to Ref.
    TestStructure() = default;
    ~TestStructure() override = default;
    uint64_t _size = 0;
};

// One launch as the builder asked for it.
struct RecordedLaunch {
    uint32_t kernel = 0;
    std::vector<Tarn::BVHKernelBuffer> buffers;
    // Slot and an owned copy of the bytes, so a test can read them long after the dispatch request
    // is gone.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> constants;
    Tarn::BVHKernelShape shape;

    // An unbound slot gives all ones rather than 0, so a missing binding can't pass for a null
    // address. The first entry wins if a slot appears twice.
    uint64_t bufferAt(uint32_t slot) const
    {
        for (const Tarn::BVHKernelBuffer& b : buffers)
            if (b.slot == slot) return b.gpuAddress;
        return ~uint64_t{0};
    }
    // Null when the slot has no constants, so check before dereferencing. The pointer refers into
    // this record and dies with it.
    const std::vector<uint8_t>* constantAt(uint32_t slot) const
    {
        for (const auto& [s, bytes] : constants)
            if (s == slot) return &bytes;
        return nullptr;
    }
};

class RecordingLauncher final : public Tarn::BVHKernelLauncher {
public:
    explicit RecordingLauncher(Tarn::ClassicComputeContext* context = nullptr) : _context(context) {}
    // The request is recorded before it is forwarded, so a launch the context refuses still shows
    // up in the list. Without a context nothing is encoded and the builder is told the launch
    // succeeded.
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        RecordedLaunch r;
        r.kernel = d.kernelIndex;
        r.buffers.assign(d.buffers.begin(), d.buffers.end());
        for (const Tarn::BVHKernelConstants& k : d.constants) r.constants.push_back({k.slot, {k.bytes.begin(), k.bytes.end()}});
        r.shape = d.shape;
        launches.push_back(std::move(r));
        // With a context the launch is made too.
        return _context ? Tarn::dispatchBVHKernel(*_context, d) : true;
    }
    std::vector<uint32_t> kernels() const
    {
        std::vector<uint32_t> out;
        for (const RecordedLaunch& l : launches) out.push_back(l.kernel);
        return out;
    }
    // In launch order. A further launch may reallocate the vector, so don't hold a reference to an
    // element across builder calls.
    std::vector<RecordedLaunch> launches;

private:
    // Borrowed. It belongs to the encoder that was open when the launcher was made, so a launcher
    // with a context has to be replaced after another open().
    Tarn::ClassicComputeContext* _context;
};

class BVHBuilderTest : public SubmissionTest {
protected:
    static constexpr int32_t kKernelSlots[] = {0, 1, 2, 3, 5, 9, 10, 11, 12, 16};

    void SetUp() override
    {
        SubmissionTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be tested for here before core is used.
        if (HasFatalFailure()) return;
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        TKCCannedProgram kernel = TKCBVHBuilderKernel(0);
        uint64_t used = 0;
        // Each slot is declared twice, as a direct buffer whose index equals the slot and as a bit
        // in the used mask. The ten slots give 0x11E2F: 0x2F for 0 to 3 and 5, 0x1E00 for 9 to 12,
        // 0x10000 for 16.
        for (int32_t slot : kKernelSlots) {
            addDirectBuffer(kernel.moduleProgram, slot, static_cast<uint32_t>(slot));
            used |= uint64_t{1} << slot;
        }
        kernel.moduleProgram.u64[Tarn::StageProgramField::kUsedBuffersLow] = used;
        kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = 1024;
        kernel.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
        service->registerProgram(kTKCBVHBuilderToken, kernel);
        // The tunables are process-wide, so they are kept here and put back in TearDown; otherwise
        // one test's changes would leak into the next.
        saved = Tarn::bvhBuilderTunables();
    }
    void TearDown() override
    {
        Tarn::bvhBuilderTunables() = saved;
        // The builder holds raw pointers to the encoder and its context, so it goes first, then
        // the encoder, then the command buffer.
        builder.reset();
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // A new command buffer (with the protection class) and encoder, and a builder on it.
    void open(uint64_t dispatchType = KLNDispatchTypeSerial, uint32_t substreams = 0, bool useSubstreams = false,
              uint32_t protection = 0)
    {
        // May be called again within a test: the old builder is dropped while its encoder still
        // exists, and that encoder is ended before its command buffer is replaced, uncommitted.
        builder.reset();
        if (encoder) encoder->endEncoding();
        KLNCommandBufferDescriptor d;
        d.protectionOptions = protection;
        cb = driverBuffer(queue->commandBufferWithDescriptor(d));
        Ref<KLNComputeCommandEncoder> e = substreams ? cb->computeCommandEncoderWithDispatchType_substreamCount(dispatchType, substreams)
                                                     : cb->computeCommandEncoderWithDispatchType(dispatchType);
        encoder = Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(e.get()));
        // This returns from open() alone; a caller that goes on must check for the fatal failure
        // itself, or it will use a null builder.
        ASSERT_TRUE(encoder);
        c = encoder->_impl.get();
        builder = std::make_unique<Tarn::ClassicRayTracingGPUBuilder>(device.get(), encoder.get(), c, useSubstreams, true, hooks());
    }
    // Passed to each builder that open() makes. A derived fixture overrides it to supply hooks;
    // the default is none.
    virtual Tarn::BVHBuilderContextHooks* hooks() { return nullptr; }
    // Ends the encoder, commits, and decodes the last compute kick.
    DockyardKickDump finish()
    {
        // Afterwards builder and encoder are null and c is stale, so call open() before encoding
        // more. With no compute kick in the submission the returned dump is a default one.
        builder.reset();
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        encoder = nullptr;
        DockyardKickDump out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s))
            if (k.dump.kind == kDockyardKickCompute) out = k.dump;
        return out;
    }
    // The kick's stream in short: "S<n>" selects, "signal:<v>", "wait:<substream+1>:<v>", "ownwait",
    // "barrier" ("barrier+flush" with the flush bit), "reset", "launch:<gridX>", "indirect"; links, no-op
    // words and the end are left out.
    static std::vector<std::string> summary(const DockyardKickDump& d)
    {
        std::vector<std::string> out;
        // A field the token lacks reads as all ones, which keeps it distinct from a real 0.
        auto field = [](const DockyardDecodedToken& t, std::string_view name) -> uint64_t {
            for (const SysRecordFieldValue& f : t.fields)
                if (name == f.name) return f.value;
            return ~uint64_t{0};
        };
        for (const DockyardDecodedToken& t : d.tokens) {
            // The stream numbers substreams from 1 while "S" counts from 0, so sequence 1 prints
            // "S0". Waits print the raw number: waiting for that same substream to reach 3 is
            // "wait:1:3".
            if (t.name == "cdm.substreamSelect") out.push_back("S" + std::to_string(static_cast<int>(field(t, "sequence")) - 1));
            else if (t.name == "cdm.instanceDirect") out.push_back("launch:" + std::to_string(field(t, "gridX")));
            else if (t.name == "cdm.instanceIndirectThreads") out.push_back("indirect");
            else if (t.name == "cdm.control") {
                switch (field(t, "operation")) {
                case 0x060: out.push_back("signal:" + std::to_string(field(t, "signalValue"))); break;
                case 0x200:
                    out.push_back("wait:" + std::to_string(field(t, "waitSubstream")) + ":" + std::to_string(field(t, "signalValue")));
                    break;
                case 0x100: out.push_back("ownwait"); break;
                case 0x160: out.push_back(field(t, "barrierFlush") ? "barrier+flush" : "barrier"); break;
                case 0x300: out.push_back("reset"); break;
                case 0x000: break;  // no-op words (an unused optimisation kernel's launch and barrier)
                // An operation not listed above is printed in decimal (0x120 as "control:288"), so
                // an exact comparison fails instead of silently missing it.
                default: out.push_back("control:" + std::to_string(field(t, "operation")));
                }
            }
        }
        return out;
    }
    Ref<TarnSorrelFamilyBuffer> gpuBuffer(uint64_t length = 1 << 16) { return newBuffer(length); }
    // The flags the kick's list holds for the allocation (0 when it is not listed).
    uint32_t listed(const GantryAllocationRecord& r) const
    {
        // byKernelId maps an allocation's id to its index in entries. A result of 0 can also mean
        // an entry without flags.
        const GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        auto it = list->byKernelId.find(r.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    }
    // A view of the buffer from its first byte, with CPU and GPU addresses for the same memory. It
    // borrows the allocation record, so the buffer must outlive it.
    static Tarn::BVHBuilderBuffer whole(TarnSorrelFamilyBuffer* b)
    {
        return {b->_res.gpuAddress, static_cast<uint8_t*>(b->contents()), b->_res.length(), &b->_res};
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Tarn::BVHBuilderTunables saved;
    // Declared so that implicit destruction, which runs in reverse, also takes the builder before
    // the encoder and the encoder before the command buffer.
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> encoder;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
    std::unique_ptr<Tarn::ClassicRayTracingGPUBuilder> builder;
};

}  // namespace TarnTest
