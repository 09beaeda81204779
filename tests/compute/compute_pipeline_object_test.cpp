// The compute pipeline object: imageblock sizing, the allocated size and unique identifier with and
// without indirect-command-buffer support, derived pipelines and their parent's record, the per-shader
// SCS table, the spill sizing of intersection programs (pipeline and device), ray-payload merging, the
// handle lookups, binaries and program address tables, resources, and the function tables it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "compiler/additional_binary_functions.h"
#include "compiler/tarn_binary_function.h"
#include "compute/tarn_compute_pipeline.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/function_reflection.h"
#include "platform/kiln/function_table_descriptors.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/device/intersection_test_support.h"

namespace TarnTest {
namespace {

namespace CF = Tarn::ComputeProgramField;

// The resources a state-load state's unique-resource mask names, in slot order.
template <class State>
std::vector<const GantryKilnResource*> maskedResources(const State& state)
{
    std::vector<const GantryKilnResource*> out;
    // A slot counts when its mask bit is set and it also holds a pointer: with mask 0b101 and a
    // null slot 2, slot 0 alone is returned. The shift by i needs resourceSlots to stay within the
    // bit width of the mask.
    for (uint32_t i = 0; i < state.resourceSlots; ++i)
        if ((state.uniqueResourceMask >> i & 1u) && state.resources[i]) out.push_back(state.resources[i]);
    return out;
}
// The first slot of that mask holding a resource (resourceSlots: none).
template <class State>
uint32_t firstMaskedSlot(const State& state)
{
    // Applies the same two conditions as maskedResources, so a slot found here is one whose
    // resource the binding tests expect in the list. A result equal to resourceSlots must not be
    // used as an index, which is why callers assert that it is smaller first.
    for (uint32_t i = 0; i < state.resourceSlots; ++i)
        if ((state.uniqueResourceMask >> i & 1u) && state.resources[i]) return i;
    return state.resourceSlots;
}
// A list's flags for a kernel allocation (0: not listed).
uint32_t listedFlags(const GantryResourceList& list, uint32_t kernelId)
{
    // byKernelId gives the index into entries, not the entry itself. An entry whose flags are 0
    // would read the same as an allocation that is not listed, so presence is tested here through
    // a nonzero flag.
    auto it = list.byKernelId.find(kernelId);
    return it == list.byKernelId.end() ? 0u : list.entries[it->second].flags;
}
using Tarn::HAL300::IntersectionPipelineSet;

// Makes pipelines at two levels: compiled() goes through the factory and yields a pipeline with a
// variant, while empty() yields the bare object, to whose state a test adds just what it needs.
// The other helpers build intersection sets with chosen figures and fix the device's core count,
// so that the expected numbers can be worked out by hand.
class ComputePipelineObjectTest : public StageFactoryTest {
protected:
    Ref<KLNComputePipelineDescriptor> descriptor(bool indirect = false)
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction("kernel", KLNFunctionTypeKernel));
        // The label is read back through a derived pipeline in the test of the parent's record, so
        // changing it here changes that expectation too.
        d->setLabel("kernel");
        d->setSupportIndirectCommandBuffers(indirect);
        return d;
    }
    // A pipeline of a compiled kernel whose program table flag word is `flags`.
    Ref<TarnSorrelFamilyComputePipeline> compiled(bool indirect, uint32_t flags = 0, uint64_t traversalDepth = 0)
    {
        // The program table has to be registered before the factory runs, since the compile below
        // is answered from it. A flag word of 0 is left out of the table instead of being written
        // as 0.
        TKCTableFields f;
        if (flags) f.u32[CF::kFlags] = flags;
        registerProgram(TKCStreamTokenComputeProgram, f);
        auto d = descriptor(indirect);
        // A depth of 0 means that the caller does not care, and the descriptor then keeps its own
        // default.
        if (traversalDepth) d->setMaxAccelerationStructureTraversalDepth(traversalDepth);
        Ref<KLNError> error;
        Ref<TarnSorrelFamilyComputePipeline> p =
            factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
        // This has to be an EXPECT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one. A failed compile therefore comes back as a null
        // reference, and callers assert on it before use.
        EXPECT_TRUE(p) << (error ? error->localizedDescription() : "");
        return p;
    }
    // A pipeline object with an empty core (no variant), as the factory makes it before filling it.
    Ref<TarnSorrelFamilyComputePipeline> empty(bool indirect = false)
    {
        auto d = descriptor(indirect);
        Ref<TarnSorrelFamilyComputePipeline> p =
            TarnSorrelFamilyComputePipeline::initWithDevice_pipelineStateDescriptor(device.get(), d.get());
        EXPECT_TRUE(p);
        // The factory does not run here, so the support flag is copied into the state by hand. No
        // record is placed for such a pipeline; the flag alone is what the spill sizing looks at.
        if (p) p->state().supports_indirect_command_buffers = indirect;
        return p;
    }
    Tarn::HAL300::ComputeProgramVariant* variantOf(const TarnSorrelFamilyComputePipeline& p)
    {
        // The downcast is not checked at run time, so it relies on the variant being a compute
        // one. A pipeline from empty() has no variant and gives null, so only use the result with
        // pipelines from compiled().
        return static_cast<Tarn::HAL300::ComputeProgramVariant*>(p._impl.getComputeVariant());
    }
    std::shared_ptr<Tarn::HAL300::IntersectionProgramVariant> intersectionVariant()
    {
        const std::vector<uint8_t> bytes = intersectionReply(IntersectionFields{});
        TKCDeserializedReply reply;
        // The byte image, the reply and the remap are locals that live until the variant has been
        // constructed and finalized. Keep that order if the helper is split up.
        EXPECT_TRUE(reply.deserialize(bytes.data(), bytes.size()));
        const Tarn::ProgramBindingRemap remap(reply, static_cast<uint32_t>(Tarn::ProgramVariantType::Intersection), false);
        auto v = std::make_shared<Tarn::HAL300::IntersectionProgramVariant>(*device->_impl, reply, remap, false, nullptr);
        v->finalize();
        return v;
    }
    // A set of one member whose variant has the entry figures (spill, IPR) and whose runtime state has
    // the linked figures (TLS, spill, IPR).
    struct Member {
        // Per-thread figures of the variant itself; they feed entry 9 of the spill configuration
        // and, times the core count, one side of entry 7.
        uint32_t variantSpill, variantIpr;
        // Per-thread figures after linking; they feed entry 10 and the other side of entry 7.
        // Members are initialised by position, so {0, 0, 100, 412, 256} means a TLS of 100, a
        // spill of 412 and an IPR of 256, with nothing for the variant.
        uint32_t tls, spill, ipr;
    };
    std::shared_ptr<IntersectionPipelineSet> set(const Member& m, bool shared = false)
    {
        auto v = intersectionVariant();
        // The variant's two figures are in place before the set is built from it. The linked
        // figures can only follow afterwards, because the runtime state belongs to the set's
        // member, which the constructor makes.
        v->stackBase = m.variantSpill;
        v->interfaceBase = m.variantIpr;
        Tarn::IntersectionProgramVariantSet variants(Tarn::IntersectionProgramVariantSet::Variants{v});
        auto s = std::make_shared<IntersectionPipelineSet>(variants, *device->_impl, 0, Tarn::kIntersectionNoElement, shared);
        EXPECT_EQ(s->pipelines.size(), 1u);
        // After a failed expectation the set is returned as it is, since indexing the first member
        // of an empty list would be undefined.
        if (s->pipelines.empty()) return s;
        Tarn::DynamicLoader::RuntimeState& rs = s->pipelines[0].runtimeState;
        rs.tls_alloc_size = m.tls;
        rs.total_spill_buffer_bytes = m.spill;
        rs.total_ipr_buffer_bytes = m.ipr;
        return s;
    }
    // A compiled pipeline with one intersection set of one member, and its variant's masked resources
    // (not empty).
    void pipelineWithOneSet(Ref<TarnSorrelFamilyComputePipeline>& p, std::shared_ptr<IntersectionPipelineSet>& s,
                            std::vector<const GantryKilnResource*>& resources)
    {
        // The results go out through references because ASSERT needs a function returning void. An
        // ASSERT here leaves this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        p = compiled(false, 0);
        ASSERT_TRUE(p);
        s = set({0, 0, 0, 0, 0});
        p->state().intersection_pipeline_sets.push_back(s);
        resources = maskedResources(*variantOf(*p)->esl);
        // Without at least one masked resource the loops over them would run zero times and the
        // tests would pass without checking anything.
        ASSERT_FALSE(resources.empty());
    }
    void setCoreMask(uint64_t low)
    {
        using F = TarnGPUCoreConfig::Fields;
        // Both halves of the mask are written, so the core count is the number of bits set in
        // `low`, whatever the fixture's device started with.
        device->_impl->_gpuCoreConfig.set(F::primaryCoreMaskLow, low);
        device->_impl->_gpuCoreConfig.set(F::primaryCoreMaskHigh, 0);
    }
};

// The length is the per-thread size times width times height, each rounded up first, in 32-bit
// arithmetic. One compiled pipeline serves all cases, since the per-thread size is overwritten in
// its variant before each query.
TEST_F(ComputePipelineObjectTest, ImageblockMemoryLength)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = compiled(false);
    ASSERT_TRUE(p);
    struct Case {
        const char* name;
        uint32_t bytesPerThread, width, height;
        uint32_t expected;
    };
    // The wrapping case multiplies out to 4 x 65536 x 16384 = 2 to the power 32, which leaves 0 in
    // 32 bits. A width or height of 0 stays 0 and is not rounded up to 1, and 17 wide goes to 32,
    // giving 4 x 32 x 1 = 128.
    const Case cases[] = {
        {"6 bytes at 3 x 5", 6, 3, 5, 256},            // 8 x 4 x 8
        {"one thread", 6, 1, 1, 8},                    // the rounded per-thread size
        {"powers of two are kept", 4, 16, 2, 128},
        {"17 wide rounds to 32", 4, 17, 1, 128},
        {"zero width", 6, 0, 5, 0},
        {"zero height", 6, 3, 0, 0},
        {"no imageblock memory", 0, 3, 5, 0},
        {"32-bit product wraps to 0", 4, 0x10000, 0x4000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variantOf(*p)->perThreadImageblockSize = c.bytesPerThread;
        // Both spellings of the method must agree, and the third argument must not matter: 7 and 1
        // are expected to give the same length.
        EXPECT_EQ(p->imageblockMemoryLengthForDimensions(c.width, c.height, 7), c.expected);
        EXPECT_EQ(p->imageBlockMemoryLengthForDimensions(c.width, c.height, 1), c.expected);
    }
    // With no variant there is no per-thread size to read, and the answer is 0 rather than a null
    // access.
    EXPECT_EQ(empty()->imageblockMemoryLengthForDimensions(3, 5), 0u);
}

// Indirect support shows in two places: the size grows by the 112 bytes of the pipeline's record,
// and the identifier is derived from that record's GPU address instead of from the address of the
// core object.
TEST_F(ComputePipelineObjectTest, SizeIdentifierAndTelemetryWithAndWithoutIndirectSupport)
{
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "indirect" : "direct");
        const Ref<TarnSorrelFamilyComputePipeline> p = compiled(indirect);
        ASSERT_TRUE(p);
        Tarn::HAL300::ComputeProgramVariant* v = variantOf(*p);
        EXPECT_EQ(p->threadExecutionWidth(), 32u);
        EXPECT_EQ(p->allocatedSize(), v->heapBytes + (indirect ? 112u : 0u));
        const Tarn::UserComputePipelineState& s = p->state();
        if (indirect) {
            // The identifier is this address plus a constant, so a record that was never placed
            // has to be ruled out first; otherwise the sum below could still compare equal.
            ASSERT_NE(s.ei_state.allocation.allocation.gpuAddress, 0u);
            EXPECT_EQ(p->uniqueIdentifier(), s.ei_state.allocation.allocation.gpuAddress + 0x1000000000ull);
        } else {
            EXPECT_EQ(p->uniqueIdentifier(), reinterpret_cast<uint64_t>(&p->_impl));
        }
        // The telemetry number is the low half of the variant's 64-bit identifier:
        // 0x1234567890ABCDEF gives 0x90ABCDEF. A pipeline without a variant reports 0.
        v->uniqueId = 0x1234567890ABCDEFull;
        EXPECT_EQ(p->getComputeKernelTelemetryID(), 0x90ABCDEFu);
    }
    EXPECT_EQ(empty()->getComputeKernelTelemetryID(), 0u);
}

// A derived pipeline holds a copy of the parent's allocation, not one of its own. The test makes
// one, destroys it and then checks from the heap, the parent's state and the bytes that the block
// was not given back.
TEST_F(ComputePipelineObjectTest, DestroyingADerivedPipelineKeepsTheParentsRecord)
{
    Ref<TarnSorrelFamilyComputePipeline> parent = compiled(true);
    ASSERT_TRUE(parent);
    Tarn::UserComputePipelineState& ps = parent->state();
    const Tarn::Heap<true>::Allocation record = ps.ei_state.allocation.allocation;
    ASSERT_TRUE(record.cpuAddress);
    // The bytes are copied out now, because comparing the record with itself later could not
    // reveal that something had written to it.
    std::vector<uint8_t> before(static_cast<const uint8_t*>(record.cpuAddress),
                                static_cast<const uint8_t*>(record.cpuAddress) + 112);

    // A null parent is refused with a null result.
    EXPECT_FALSE(TarnSorrelFamilyComputePipeline::initWithParent(nullptr));
    const uint32_t parentRefs = parent->retainCount();
    {
        Ref<TarnSorrelFamilyComputePipeline> derived = TarnSorrelFamilyComputePipeline::initWithParent(parent.get());
        ASSERT_TRUE(derived);
        EXPECT_EQ(derived->basePipeline(), parent.get());
        // The derived pipeline holds exactly one reference to its parent, which keeps the shared
        // record alive, and it drops that reference when it is destroyed at the end of this block.
        EXPECT_EQ(parent->retainCount(), parentRefs + 1);
        EXPECT_EQ(derived->device(), device.get());
        EXPECT_EQ(derived->label(), "kernel");
        EXPECT_FALSE(derived->computeProgram());
        // The derivation points the new pipeline at the parent's record.
        Tarn::UserComputePipelineState& ds = derived->state();
        // Support flag and descendant flag are set together: the first marks the pipeline as
        // having a record, the second marks that record as the parent's, so destruction must leave
        // the block alone.
        ds.supports_indirect_command_buffers = true;
        ds.descendent_pipeline = true;
        ds.ei_state.allocation.allocation = record;
        ds.ei_state.pipeline_state_gpu_address = ps.ei_state.pipeline_state_gpu_address;
        EXPECT_EQ(derived->uniqueIdentifier(), parent->uniqueIdentifier());
    }
    EXPECT_EQ(parent->retainCount(), parentRefs);
    // The block is still the parent's: the heap hands out another one, and the bytes are untouched.
    Tarn::HeapBlock probe;
    // The probe asks the same heap for the same 112 bytes. Had the derived pipeline released the
    // block, it would be free for this request while the parent still pointed at it.
    probe.allocate(device->_impl->_heaps->icbCode(), 112);
    EXPECT_NE(probe.allocation.gpuAddress, record.gpuAddress);
    EXPECT_EQ(ps.ei_state.allocation.allocation.gpuAddress, record.gpuAddress);
    EXPECT_EQ(std::memcmp(record.cpuAddress, before.data(), 112), 0);
}

// The table is made when bit 0x8 of the program's flag word is set; indirect support then decides
// the heap it comes from. The case with flags 0x7 shows that the lower three bits, even together
// with indirect support, do not ask for it.
TEST_F(ComputePipelineObjectTest, PerShaderScsTableHoldsTheLayoutWord)
{
    struct Case {
        const char* name;
        bool indirect;
        uint32_t flags;
        bool table;
    };
    const Case cases[] = {
        {"not asked for", false, 0, false},
        {"other flags only", true, 0x7, false},
        {"generic heap", false, 0x8, true},
        {"indirect heap", true, 0x8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Traversal depth 13 rounds to 16 in the low bits; 96 cliques in bits 24-31.
        const Ref<TarnSorrelFamilyComputePipeline> p = compiled(c.indirect, c.flags, 13);
        ASSERT_TRUE(p);
        const Tarn::UserComputePipelineState& s = p->state();
        ASSERT_EQ(s.scs_per_shader_config_table != nullptr, c.table);
        if (!c.table) continue;
        const Tarn::HeapBuffer& t = *s.scs_per_shader_config_table;
        EXPECT_EQ(t.size(), 8u);
        EXPECT_EQ(t.fromGenericHeap(), !c.indirect);
        uint64_t word;
        std::memcpy(&word, t.cpuAddress(), 8);
        // The two parts give 96 << 24 = 0x60000000 and 16 = 0x10, together 0x60000010, with the
        // upper half of the word left at 0.
        EXPECT_EQ(word, 0x0000000060000010ull);
        const Tarn::Heap<true>& heap = c.indirect ? device->_impl->_heaps->icbGeneric() : device->_impl->_heaps->generic();
        EXPECT_EQ(t.allocation().heap, &heap);
        // An indirect pipeline also stores the table's GPU address in its record, at offset 0x68.
        // Those are the last eight of the record's 112 bytes, as 0x68 + 8 = 112.
        if (c.indirect) {
            uint64_t address;
            std::memcpy(&address, static_cast<const uint8_t*>(s.ei_state.allocation.allocation.cpuAddress) + 0x68, 8);
            EXPECT_EQ(address, t.gpuAddress());
        }
    }
}

// Runs constructSpillParamsForIntersection on pipelines that have nothing but sets, so the figures
// in the members are the whole input. Entries other than 7, 9 and 10 must stay 0.
TEST_F(ComputePipelineObjectTest, IntersectionSpillSizing)
{
    // The set bits are spread out on purpose: counting them gives 3, whereas taking the highest
    // set bit as the count would give 5 and change entry 7.
    setCoreMask(0b10101);  // 3 cores
    // Hand-computed pages: stack S = (tls + spill) x 32 + 17280 and IPR T = ipr x 32 in 4 KiB and 64 KiB
    // pages; entry 7 = max(3 x (10 x 64K pages + 24 x 4K pages), 3 x variant pages), entry 9 the
    // variant's pages, entry 10 the state's.
    const Member stateHeavy{0, 0, 100, 412, 256};     // S 33664: 9 + 1, T 8192: 2 + 1; variant 5 + 1
    // The variant's stack is 2048 x 32 + 17280 = 82816 bytes, or 21 small and 2 large pages, and
    // its IPR is 16384 x 32 = 524288 bytes, or 128 and 8. Here 3 x 159 = 477 beats the state's 3 x
    // (10 x 1 + 24 x 5) = 390, so entry 7 follows the variant.
    const Member variantHeavy{2048, 16384, 0, 0, 0};  // variant 21 + 2 + 128 + 8 = 159; state 5 + 1
    // TLS and spill must be added in 64 bits: the sum gives 67108869 small and 4194305 large
    // pages, the IPR another 33554432 and 2097152, in total 106954758 for entry 10. Entry 7 would
    // be over 7 billion and is therefore held at 0x7FFFFFFF.
    const Member huge{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    struct Case {
        const char* name;
        std::vector<Member> sets;
        bool shared;
        int32_t e7, e9, e10;
    };
    // With two sets the maximum is taken per entry and not per set: entries 7 and 10 come from the
    // first set and entry 9 from the second.
    const Case cases[] = {
        {"state pages", {stateHeavy}, false, 852, 6, 13},
        {"variant pages", {variantHeavy}, false, 477, 159, 6},
        {"maximum over sets", {stateHeavy, variantHeavy}, false, 852, 159, 13},
        {"shared set reads its snapshot", {stateHeavy}, true, 852, 6, 13},
        {"saturates instead of wrapping", {huge}, false, 0x7FFFFFFF, 6, 106954758},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<TarnSorrelFamilyComputePipeline> p = empty();
        for (const Member& m : c.sets) p->state().intersection_pipeline_sets.push_back(set(m, c.shared));
        p->_impl.constructSpillParamsForIntersection(*device->_impl);
        // The configuration is made on demand by the call above, so its presence is asserted
        // before the array inside it is read.
        ASSERT_TRUE(p->state().ift_spill_info);
        const int32_t* e = p->state().ift_spill_info->gen4.config.c;
        for (int i = 0; i < 13; ++i) {
            const int32_t expected = i == 7 ? c.e7 : i == 9 ? c.e9 : i == 10 ? c.e10 : 0;
            EXPECT_EQ(e[i], expected) << "entry " << i;
        }
    }
}

// The device keeps one configuration for all indirect pipelines, and each new one may raise
// entries of it. The steps run on the same device and build on each other, so their order matters.
TEST_F(ComputePipelineObjectTest, IndirectPipelinesRaiseTheDevicesSpillConfiguration)
{
    setCoreMask(0b111);
    const auto entry = [&](unsigned i) { return device->_impl->_indirectCommandBufferSpillConfig[i].load(); };
    struct Step {
        const char* name;
        bool indirect;
        Member member;
        int32_t e7, e9, e10;  // the device's entries after the step
    };
    // In the third step the pipeline alone would give 477, 159 and 6, so only entry 9 rises. In
    // the last it would give 390, 6 and 6, all below what the device already holds, and nothing
    // moves.
    const Step steps[] = {
        {"direct pipelines leave it", false, {0, 0, 100, 412, 256}, 0, 0, 0},
        {"raised", true, {0, 0, 100, 412, 256}, 852, 6, 13},
        {"each entry to the larger", true, {2048, 16384, 0, 0, 0}, 852, 159, 13},
        {"never lowered", true, {0, 0, 0, 0, 0}, 852, 159, 13},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const Ref<TarnSorrelFamilyComputePipeline> p = empty(s.indirect);
        p->state().intersection_pipeline_sets.push_back(set(s.member));
        p->_impl.constructSpillParamsForIntersection(*device->_impl);
        for (unsigned i = 0; i < 13; ++i) {
            const int32_t expected = i == 7 ? s.e7 : i == 9 ? s.e9 : i == 10 ? s.e10 : 0;
            EXPECT_EQ(entry(i), expected) << "entry " << i;
        }
    }
}

// Pipelines are made on many threads: each raises the device's entries on its own, and the largest
// value of every entry wins.
TEST_F(ComputePipelineObjectTest, ConcurrentRaisesOfTheDevicesSpillConfigurationKeepTheMaximum)
{
    // The raise is called directly on the device, without pipelines, to have as many collisions on
    // each entry as possible.
    Tarn::Device& core = *device->_impl;
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&core, t] {
            // The values of the threads interleave: in round r, entry e receives r x 8 + e up to r
            // x 8 + 7 + e from the eight threads. A raise that read, compared and stored in
            // separate steps could overwrite a larger value with a smaller one.
            for (int r = 0; r < kRounds; ++r)
                for (unsigned e = 0; e < Tarn::Device::kSpillConfigEntryCount; ++e)
                    core.raiseIndirectCommandBufferSpillEntry(e, r * kThreads + t + static_cast<int>(e));
        });
    // The threads hold a reference to the device's core, and the entries are final only once all
    // of them have been joined.
    for (std::thread& t : threads) t.join();
    // The largest value comes from thread 7 in round 1999: 1999 x 8 + 7 = 15999 for entry 0, 16000
    // for entry 1, and so on. The entry number in the sum makes a raise that lands on the wrong
    // entry visible.
    for (unsigned e = 0; e < Tarn::Device::kSpillConfigEntryCount; ++e)
        EXPECT_EQ(core._indirectCommandBufferSpillConfig[e].load(), (kRounds - 1) * kThreads + kThreads - 1 + static_cast<int>(e));
    core.raiseIndirectCommandBufferSpillEntry(Tarn::Device::kSpillConfigEntryCount, 1);  // out of range: ignored
}

// An indirect pipeline is used because it is the kind that may touch the device's configuration.
// Even so, neither the payload sizes nor the spill sizing may change anything when there is no set
// to read.
TEST_F(ComputePipelineObjectTest, WithoutIntersectionSetsNothingChanges)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = compiled(true);
    ASSERT_TRUE(p);
    Tarn::UserComputePipelineState& s = p->state();
    const Tarn::RayPayloadSizeAlignImpl payload = s.loader_runtime_state.ray_payload_size_align;
    const Tarn::RayPayloadSizeAlignImpl core = p->_impl.rayPayload;
    p->_impl.computeMaximumRayPayloadSizes();
    p->_impl.constructSpillParamsForIntersection(*device->_impl);
    EXPECT_EQ(s.loader_runtime_state.ray_payload_size_align, payload);
    EXPECT_EQ(p->_impl.rayPayload, core);
    EXPECT_FALSE(s.ift_spill_info);
    for (unsigned i = 0; i < 13; ++i) EXPECT_EQ(device->_impl->_indirectCommandBufferSpillConfig[i].load(), 0) << i;
}

// The merge starts from a pipeline with no payload of its own, so the result can be traced to the
// single member. It is expected to be the same for a shared set.
TEST_F(ComputePipelineObjectTest, RayPayloadsOfMembersAreMerged)
{
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared set" : "own set");
        const Ref<TarnSorrelFamilyComputePipeline> p = empty();
        auto s = set({0, 0, 0, 0, 0}, shared);
        Tarn::RayPayloadSizeAlignImpl& member = s->pipelines[0].runtimeState.ray_payload_size_align;
        member.user_payload_align = 16;
        // The payload size occupies bits 32 to 47 of the layout word, and it is put in with an OR,
        // which counts on those bits being 0 in a freshly made member.
        member.cached_scs_layout.scs_layout.layoutWord |= uint64_t{0x28} << 32;  // user payload 40 bytes
        p->state().intersection_pipeline_sets.push_back(s);
        p->_impl.computeMaximumRayPayloadSizes();
        const Tarn::RayPayloadSizeAlignImpl& merged = p->state().loader_runtime_state.ray_payload_size_align;
        EXPECT_EQ(merged.user_payload_align, 16u);
        // Rounding 40 up to the alignment of 16 gives 48; the size is not merely copied from the
        // member.
        EXPECT_EQ((merged.layoutWord() >> 32) & 0xFFFF, 48u);  // rounded up to the alignment
    }
}

// A lookup by name takes two steps, from the name to the function and from the function to its
// handle, and either step may find nothing. The maps are filled by hand so that both misses can be
// shown.
TEST_F(ComputePipelineObjectTest, HandleLookups)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = empty();
    Tarn::UserComputePipelineState& s = p->state();
    const Ref<KLNFunction> shade = newFunction("shade", KLNFunctionTypeVisible);
    const Ref<KLNFunction> bare = newFunction("bare", KLNFunctionTypeVisible);
    const Ref<TarnSorrelFamilyFunctionHandle> h =
        TarnSorrelFamilyFunctionHandle::create(TarnSorrelFamilyFunctionHandle::kVisibleOffset, "shade", device.get(), 0x40, nullptr);
    ASSERT_TRUE(h);
    s.name_to_function_map["shade"] = shade;
    s.name_to_function_map["bare"] = bare;  // linked, but no handle was made for it
    s.function_handle_map[shade.get()] = h;
    struct Case {
        const char* name;
        TarnSorrelFamilyFunctionHandle* expected;
    };
    // "unknown" fails at the first map and "bare" at the second; neither lookup may hand out
    // anything but null. A null name is accepted as well.
    const Case cases[] = {{nullptr, nullptr}, {"unknown", nullptr}, {"bare", nullptr}, {"shade", h.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "nil");
        EXPECT_EQ(p->functionHandleWithName(c.name), c.expected);
    }
    EXPECT_EQ(p->functionHandleWithBinaryFunction(nullptr), nullptr);
    const Ref<TarnSorrelFamilyBinaryFunction> binary =
        Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(shade.get()));
    // The binary function is only a wrapper here: the lookup goes by the function inside it and so
    // reaches the same handle as the name does.
    EXPECT_EQ(p->functionHandleWithBinaryFunction(binary.get()), h.get());
    const Ref<TarnSorrelFamilyBinaryFunction> other =
        Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(bare.get()));
    EXPECT_EQ(p->functionHandleWithBinaryFunction(other.get()), nullptr);
}

// Puts one kernel, one linked library and one intersection function into a pipeline, each with
// recognisable identifiers, and then reads them back through both listings: the map of binaries
// and the program address tables.
TEST_F(ComputePipelineObjectTest, BinariesAndProgramAddressTables)
{
    const Ref<TarnSorrelFamilyComputePipeline> none = empty();
    // Without a variant there is no map at all, rather than an empty one, while the address tables
    // are simply left without entries.
    EXPECT_FALSE(none->pipelineBinaries());
    KLNProgramAddressTableMappedBinaries nothing;
    none->_impl.appendProgramAddressTables(nothing, nullptr);
    EXPECT_TRUE(nothing.empty());

    const Ref<TarnSorrelFamilyComputePipeline> p = compiled(false);
    ASSERT_TRUE(p);
    Tarn::HAL300::ComputeProgramVariant* v = variantOf(*p);
    // Each kind takes its debug identifier from another place: the kernel uses the low half of
    // this value, 0x55667788, the library its module id, and the intersection function the id in
    // its state-load state.
    v->uniqueId = 0x1122334455667788ull;
    auto s = set({0, 0, 0, 0, 0});
    Tarn::HAL300::IntersectionProgramVariant& iv = *s->pipelines[0].variant;
    iv.uniqueId = 0xABCD00000000EF01ull;
    iv.eslState.debugId = 0x77;
    p->state().intersection_pipeline_sets.push_back(s);
    // A linked library that keeps its reply image (it is not placed: its text has no address).
    auto library = std::make_shared<Tarn::HAL300::DynamicLibrary>();
    library->image = "lib!";
    library->uniqueId = 0x5151;
    library->moduleId = 0x42;
    p->state().dylib_resources.dylibs.push_back(library);
    struct Case {
        const char* prefix;
        const char* type;
        const char* keys[3];
        const char* kernelType;
    };
    // A null prefix or type falls back to "compute". The prefix changes the keys of all three
    // groups, whereas the type changes the kernel's address table alone; the other two types are
    // fixed strings.
    const Case cases[] = {
        {nullptr, nullptr, {"compute", "compute-dynamic-libraries", "compute-intersection-functions"}, "compute"},
        {"tile", "custom", {"tile", "tile-dynamic-libraries", "tile-intersection-functions"}, "custom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys[0]);
        const std::optional<KLNPipelineStateBinariesByType> map = p->_impl.getPipelineBinariesMap(c.prefix);
        ASSERT_TRUE(map);
        ASSERT_EQ(map->size(), 3u);
        // The keys are asserted before map->at is used, since at throws for a missing key and
        // would hide which one was absent.
        for (const char* key : c.keys) ASSERT_TRUE(map->count(key)) << key;
        const auto& kernel = map->at(c.keys[0]);
        ASSERT_EQ(kernel.size(), 1u);
        EXPECT_EQ(kernel[0]->binary(), std::vector<uint8_t>(64, 0xA5));  // the placed code
        EXPECT_EQ(kernel[0]->uniqueIdentifier(), 0x1122334455667788ull);
        EXPECT_EQ(kernel[0]->debugIdentifier(), 0x55667788u);
        const auto& libraries = map->at(c.keys[1]);
        ASSERT_EQ(libraries.size(), 1u);
        EXPECT_EQ(libraries[0]->binary(), std::vector<uint8_t>({'l', 'i', 'b', '!'}));
        EXPECT_EQ(libraries[0]->uniqueIdentifier(), 0x5151u);
        EXPECT_EQ(libraries[0]->debugIdentifier(), 0x42u);
        const auto& intersections = map->at(c.keys[2]);
        ASSERT_EQ(intersections.size(), 1u);
        EXPECT_EQ(intersections[0]->binary(), std::vector<uint8_t>(16, 0xC0));
        EXPECT_EQ(intersections[0]->uniqueIdentifier(), 0xABCD00000000EF01ull);
        EXPECT_EQ(intersections[0]->debugIdentifier(), 0x77u);

        KLNProgramAddressTableMappedBinaries entries;
        p->_impl.appendProgramAddressTables(entries, c.type);
        // The order is part of the expectation: kernel first, then the library, then the
        // intersection function.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0]->mappedAddress(), v->code.allocation.gpuAddress);
        EXPECT_EQ(entries[0]->mappedSize(), 64u);
        EXPECT_EQ(entries[0]->binaryUniqueId(), 0x1122334455667788ull);
        EXPECT_EQ(entries[0]->type(), c.kernelType);
        // A library that has not been placed is still listed, with address and size 0, so that its
        // identifier is not lost from the tables.
        EXPECT_EQ(entries[1]->mappedAddress(), 0u);
        EXPECT_EQ(entries[1]->mappedSize(), 0u);
        EXPECT_EQ(entries[1]->binaryUniqueId(), 0x5151u);
        EXPECT_EQ(entries[1]->type(), "compute-dylib-resource");
        EXPECT_EQ(entries[2]->mappedAddress(), iv.code.allocation.gpuAddress);
        EXPECT_EQ(entries[2]->mappedSize(), 16u);
        EXPECT_EQ(entries[2]->binaryUniqueId(), 0xABCD00000000EF01ull);
        EXPECT_EQ(entries[2]->type(), "user-intersection");
    }
    EXPECT_TRUE(p->pipelineBinaries()->count("compute"));
}

// Compares two ways through a pipeline's resources. bindResources enters them into a list by
// kernel allocation, and enumResources visits the resource objects; both must reach the variant's
// and the set members' masked resources.
TEST_F(ComputePipelineObjectTest, ResourcesBoundAndEnumerated)
{
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "indirect" : "direct");
        // The per-shader table is asked for in both rounds, so that its absence from the direct
        // pipeline's enumeration below cannot be explained by there being no table.
        const Ref<TarnSorrelFamilyComputePipeline> p = compiled(indirect, Tarn::ComputeVariantFlag::kPerShaderScsConfigTable);
        ASSERT_TRUE(p);
        const Tarn::ProgramVariantESLState& esl = *variantOf(*p)->esl;
        ASSERT_NE(esl.uniqueResourceMask, 0u);
        auto s = set({0, 0, 0, 0, 0});
        p->state().intersection_pipeline_sets.push_back(s);
        const Tarn::IntersectionProgramVariantESLState& member = s->pipelines[0].variant->eslState;
        std::vector<const GantryKilnResource*> masked = maskedResources(esl);
        for (const GantryKilnResource* r : maskedResources(member)) masked.push_back(r);

        // Binding does not build the set's state-load block; once built, the block joins the list.
        GantryResourceList before;
        p->_impl.bindResources(&before);
        // The first binding is made before anything asks for the block, to show that binding has
        // no such side effect. getEslResourceInfo on the next line is what builds it.
        EXPECT_FALSE(s->eslData());
        const GantryKilnResource* block = s->getEslResourceInfo();
        ASSERT_TRUE(block);
        GantryResourceList after;
        p->_impl.bindResources(&after);
        ASSERT_TRUE(after.byKernelId.count(block->_res.kernelId));
        for (const GantryKilnResource* r : masked) {
            ASSERT_TRUE(after.byKernelId.count(r->_res.kernelId));
            // The flags are compared as a whole, so a resource bound with additional bits would
            // fail too.
            EXPECT_EQ(after.entries[after.byKernelId.at(r->_res.kernelId)].flags, 0x80u);
        }

        std::vector<const GantryKilnResource*> visited;
        p->_impl.enumResources([&](const GantryKilnResource* r) { visited.push_back(r); });
        const auto seen = [&](const GantryKilnResource* r) { return std::find(visited.begin(), visited.end(), r) != visited.end(); };
        // The search goes by pointer, which is stricter than the kernel id used for the list: a
        // different object of the same allocation would not count as seen.
        for (const GantryKilnResource* r : masked) EXPECT_TRUE(seen(r));
        const Tarn::UserComputePipelineState& st = p->state();
        ASSERT_TRUE(st.scs_per_shader_config_table);
        const GantryKilnResource* table = st.scs_per_shader_config_table->allocation().chunk;
        ASSERT_TRUE(table);
        // The table and the record are kept resident through the pipeline only for indirect use.
        EXPECT_EQ(seen(table), indirect);
        if (indirect) {
            EXPECT_TRUE(seen(st.ei_state.allocation.allocation.chunk));
        }
    }
}

// Binding with the entries an encoder remembers gives every list what binding without them gives: each
// resource with 0x80, after the list was cleared, in another kick's list, once the set's block is built
// (the walk grows), and after an entry lost its flag.
TEST_F(ComputePipelineObjectTest, RememberedEntriesStillListEveryResource)
{
    Ref<TarnSorrelFamilyComputePipeline> p;
    std::shared_ptr<IntersectionPipelineSet> s;
    std::vector<const GantryKilnResource*> resources;
    // The helper's own ASSERT returns from the helper only; this wrapper ends the test too, before
    // the null pipeline or set is used.
    ASSERT_NO_FATAL_FAILURE(pipelineWithOneSet(p, s, resources));
    const Tarn::IntersectionProgramVariantESLState& member = s->pipelines[0].variant->eslState;
    const std::vector<const GantryKilnResource*> members = maskedResources(member);

    // A foreign allocation goes into the second list first, so the pipeline's resources sit at
    // other indices there than in the first list, and indices remembered from the first no longer
    // fit.
    Ref<TarnSorrelFamilyBuffer> other = device->newBufferWithLength_options(4096, 0);
    GantryResourceList first, second;
    // One set of remembered entries is carried through all steps. Each step therefore starts from
    // what the previous one left, which is what an encoder does over several kicks.
    Tarn::ComputePipeline::ListedResources listed;
    auto flagsIn = [](const GantryResourceList& list, const GantryKilnResource* r) { return listedFlags(list, r->_res.kernelId); };
    struct Step {
        const char* name;
        std::function<void()> before;
        GantryResourceList* list;
        uint32_t flags;  // of the variant's resources afterwards
    };
    const Step steps[] = {
        {"first binding", [] {}, &first, 0x80},
        {"the same list again", [] {}, &first, 0x80},
        {"the list cleared", [&] { first.clear(); }, &first, 0x80},
        {"another kick's list, another allocation first",
         [&] { GantryResourceListAddResource(&second, &other->_res, 1); }, &second, 0x80},
        {"the set's block built", [&] { ASSERT_TRUE(s->getEslResourceInfo()); }, &second, 0x80},
        {"an entry's flag taken away",
         [&] {
             // The entries stay where they are and keep their allocation, but lose 0x80. Index and
             // kernel id still match, so only a check of the flag itself notices; the walk then
             // adds the bit to the 1 and gives 0x81.
             for (const GantryKilnResource* r : resources) second.entries[second.byKernelId.at(r->_res.kernelId)].flags = 1;
         },
         &second, 0x81},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.name);
        k.before();
        p->_impl.bindResources(k.list, listed);
        for (const GantryKilnResource* r : resources) EXPECT_EQ(flagsIn(*k.list, r), k.flags);
        for (const GantryKilnResource* r : members) EXPECT_NE(flagsIn(*k.list, r) & 0x80u, 0u);
        // The block joins the expected resources from the step that builds it onwards; before
        // that, asking for it here would build it too early.
        if (s->eslData()) {
            EXPECT_NE(flagsIn(*k.list, s->getEslResourceInfo()) & 0x80u, 0u);
        }
    }
    // The foreign allocation must still have its own flag and nothing more: a walk that trusted a
    // stale index would have put 0x80 on it.
    EXPECT_EQ(flagsIn(second, other.get()), 1u);
}

// A walk with entries that still match skips the list; each of these changes makes it enter again, so
// that the list ends with what a walk without remembered entries gives: one of the variant's resources
// replaced by another at its slot, a resource whose record now names another kernel allocation, another
// list that holds some other allocation with the driver flag at the index the entries remember, and a
// resource replaced by another of the same allocation that the list took without a reference (the
// walk's entry takes one).
TEST_F(ComputePipelineObjectTest, RememberedEntriesAreCheckedAgainstTheWalkAndTheList)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = compiled(false, 0);
    ASSERT_TRUE(p);
    Tarn::ProgramVariantESLState& esl = *variantOf(*p)->esl;
    const uint32_t slot = firstMaskedSlot(esl);
    ASSERT_LT(slot, esl.resourceSlots);
    // The original pointer and its kernel id are saved because the cases write into the pipeline's
    // live state, and every undo has to bring back exactly this.
    const GantryKilnResource* const original = esl.resources[slot];
    const uint32_t originalKernelId = original->_res.kernelId;
    Ref<TarnSorrelFamilyBuffer> replacement = device->newBufferWithLength_options(4096, 0);
    Ref<TarnSorrelFamilyBuffer> fresh = device->newBufferWithLength_options(4096, 0);
    Ref<TarnSorrelFamilyBuffer> other = device->newBufferWithLength_options(4096, 0);
    Ref<TarnSorrelFamilyBuffer> sibling = device->newBufferWithLength_options(4096, 0);
    const uint32_t siblingKernelId = sibling->_res.kernelId;
    const auto flagsOf = listedFlags;
    struct Case {
        const char* name;
        std::function<void(GantryResourceList&)> change;  // after the first walk, on a list of its own
        // A function and not a value, because some cases change the record's kernel id: it has to
        // be read after the change has been made.
        std::function<uint32_t()> expectedKernelId;       // the allocation that must be listed with 0x80
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"a resource replaced at its slot", [&](GantryResourceList&) { esl.resources[slot] = replacement.get(); },
         [&] { return replacement->_res.kernelId; }, [&] { esl.resources[slot] = original; }},
        {"a record of another kernel allocation",
         [&](GantryResourceList&) { const_cast<GantryKilnResource*>(original)->_res.kernelId = fresh->_res.kernelId; },
         [&] { return fresh->_res.kernelId; },
         [&] { const_cast<GantryKilnResource*>(original)->_res.kernelId = originalKernelId; }},
        {"another list with a driver entry at the remembered index",
         [&](GantryResourceList& list) {
             // The new list has a foreign entry with 0x80 where the remembered index may point, so
             // checking the flag at that index would succeed. The allocation has to be compared as
             // well.
             GantryResourceList next;
             GantryResourceListAddResource(&next, &other->_res, 0x80);
             list = std::move(next);
         },
         [&] { return original->_res.kernelId; }, [] {}},
        {"another record of the allocation, listed without a reference",
         [&](GantryResourceList& list) {
             // The two records now name one allocation and the new list already has it with 0x80,
             // so by allocation and flag everything matches. What is missing is the reference, as
             // byOwner lists the resource without taking one.
             sibling->_res.kernelId = original->_res.kernelId;
             esl.resources[slot] = sibling.get();
             GantryResourceList next;
             GantryResourceListAddResource(&next, &sibling->_res, 0x80, GantryResourceListHold::byOwner);
             list = std::move(next);
         },
         [&] { return original->_res.kernelId; },
         [&] {
             esl.resources[slot] = original;
             // The sibling gets its own kernel id back once the slot no longer points at it, so it
             // is an ordinary buffer again when its reference is dropped at the end of the test.
             sibling->_res.kernelId = siblingKernelId;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // List and remembered entries are new for each case, so nothing carries over. The first
        // walk fills both, the change follows, and the second walk has to notice it.
        GantryResourceList list;
        Tarn::ComputePipeline::ListedResources listed;
        p->_impl.bindResources(&list, listed);
        ASSERT_EQ(flagsOf(list, original->_res.kernelId), 0x80u);
        k.change(list);
        p->_impl.bindResources(&list, listed);
        // The plain walk over the same changed state is the reference: remembering entries is a
        // shortcut and must not lead to a different result.
        GantryResourceList plain;
        p->_impl.bindResources(&plain);
        const uint32_t kernelId = k.expectedKernelId();
        EXPECT_EQ(flagsOf(list, kernelId), 0x80u);
        EXPECT_EQ(flagsOf(plain, kernelId), 0x80u);
        // The list holds a reference to the resource at the slot, as the plain walk's list does.
        EXPECT_EQ(list.held.count(esl.resources[slot]->_res.owner), 1u);
        EXPECT_EQ(plain.held.count(esl.resources[slot]->_res.owner), 1u);
        k.undo();
    }
    // Without a list the walk enters nothing, and the entries still serve the list they came from.
    GantryResourceList list;
    Tarn::ComputePipeline::ListedResources listed;
    p->_impl.bindResources(&list, listed);
    // The walk without a list runs between two walks with the list the entries came from. It must
    // accept null and must not turn the entries into ones that make the last walk go wrong.
    p->_impl.bindResources(nullptr, listed);
    p->_impl.bindResources(&list, listed);
    EXPECT_EQ(flagsOf(list, original->_res.kernelId), 0x80u);
}

// With an intersection set, a walk whose variant resources are all still listed enters the set's
// resources that changed: a member's resource replaced at its slot, and a member's record that now
// names another kernel allocation. The variant's resources keep their one entry with 0x80.
TEST_F(ComputePipelineObjectTest, RememberedEntriesOfASetsMembersAreCheckedToo)
{
    Ref<TarnSorrelFamilyComputePipeline> p;
    std::shared_ptr<IntersectionPipelineSet> s;
    std::vector<const GantryKilnResource*> resources;
    ASSERT_NO_FATAL_FAILURE(pipelineWithOneSet(p, s, resources));
    // The changes are made in the set member's state and not in the variant's, so the variant's
    // part of the walk still matches completely. Stopping after that part would miss them.
    Tarn::IntersectionProgramVariantESLState& member = s->pipelines[0].variant->eslState;
    const uint32_t slot = firstMaskedSlot(member);
    ASSERT_LT(slot, member.resourceSlots);
    const GantryKilnResource* const original = member.resources[slot];
    const uint32_t originalKernelId = original->_res.kernelId;
    Ref<TarnSorrelFamilyBuffer> replacement = device->newBufferWithLength_options(4096, 0);
    Ref<TarnSorrelFamilyBuffer> fresh = device->newBufferWithLength_options(4096, 0);
    const auto flagsOf = listedFlags;
    struct Case {
        const char* name;
        std::function<void()> change;
        uint32_t kernelId;  // the allocation that must be listed with 0x80 afterwards
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"a member's resource replaced at its slot", [&] { member.resources[slot] = replacement.get(); }, replacement->_res.kernelId,
         [&] { member.resources[slot] = original; }},
        {"a member's record of another kernel allocation",
         [&] { const_cast<GantryKilnResource*>(original)->_res.kernelId = fresh->_res.kernelId; }, fresh->_res.kernelId,
         [&] { const_cast<GantryKilnResource*>(original)->_res.kernelId = originalKernelId; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GantryResourceList list;
        Tarn::ComputePipeline::ListedResources listed;
        p->_impl.bindResources(&list, listed);
        // Shows that the allocation is not listed beforehand, so finding it with 0x80 below can
        // only be due to the second walk.
        ASSERT_EQ(flagsOf(list, k.kernelId), 0u);
        k.change();
        p->_impl.bindResources(&list, listed);
        EXPECT_EQ(flagsOf(list, k.kernelId), 0x80u);
        // The resources that did not change must come through the second walk with the same flag
        // and no extra bits.
        for (const GantryKilnResource* r : resources) EXPECT_EQ(flagsOf(list, r->_res.kernelId), 0x80u);
        k.undo();
    }
}

// Covers how the two kinds of table treat the resource index. A visible function table takes the
// given index and is refused if it does not fit 32 bits; an intersection table uses it only when
// the descriptor forces it.
TEST_F(ComputePipelineObjectTest, FunctionTablesRegisterWithThePipeline)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = empty();
    // The set is added before any table is made, because the intersection tables are expected to
    // refer to the pipeline's sets.
    p->state().intersection_pipeline_sets.push_back(set({0, 0, 0, 0, 0}));
    EXPECT_FALSE(p->newVisibleFunctionTableWithDescriptor(nullptr));
    EXPECT_FALSE(p->newIntersectionFunctionTableWithDescriptor(nullptr));

    auto vd = makeRef<KLNVisibleFunctionTableDescriptor>();
    vd->setFunctionCount(4);
    vd->setResourceIndex(77);
    const Ref<TarnSorrelFamilyVisibleFunctionTable> vft = p->newVisibleFunctionTableWithDescriptor(vd.get());
    ASSERT_TRUE(vft);
    EXPECT_EQ(vft->functionCount(), 4u);
    EXPECT_EQ(vft->resourceIndex(), 77u);
    EXPECT_EQ(vft->type(), 0u);
    EXPECT_EQ(vft->pipelineState(), static_cast<KLNObject*>(p.get()));
    EXPECT_EQ(p->functionTableSets.visibleFunctionTables->size(), 1u);
    // This is the first value beyond 32 bits; cut down to 32 bits it would become 0, so the call
    // has to fail rather than truncate.
    vd->setResourceIndex(uint64_t{1} << 32);
    EXPECT_FALSE(p->newVisibleFunctionTableWithDescriptor(vd.get()));

    struct Case {
        const char* name;
        bool force;
        uint64_t index;
        bool made;
        bool atIndex;
    };
    // The same oversized index gives two results: ignored when it is not forced, so a table is
    // made under another index, and refused when it is forced.
    const Case cases[] = {
        {"index not forced", false, 91, true, false},
        {"forced index", true, 92, true, true},
        {"index beyond 32 bits ignored unless forced", false, uint64_t{1} << 32, true, false},
        {"forced index beyond 32 bits", true, uint64_t{1} << 32, false, false},
    };
    // The tables are kept alive until the end, so that the count of registered tables can be
    // compared with the number made, which is 3 of the 4 cases.
    std::vector<Ref<TarnSorrelFamilyUserIntersectionFunctionTable>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = makeRef<KLNIntersectionFunctionTableDescriptor>();
        id->setFunctionCount(3);
        id->setResourceIndex(c.index);
        id->setForceResourceIndex(c.force);
        Ref<TarnSorrelFamilyUserIntersectionFunctionTable> t = p->newIntersectionFunctionTableWithDescriptor(id.get());
        ASSERT_EQ(static_cast<bool>(t), c.made);
        if (!t) continue;
        EXPECT_EQ(t->resourceIndex() == c.index, c.atIndex);
        // A table whose index was not forced still gets a usable one, and 0 is not among the
        // values it may get.
        EXPECT_NE(t->resourceIndex(), 0u);
        EXPECT_EQ(t->stage(), 0u);
        EXPECT_EQ(t->pipelineState(), static_cast<KLNObject*>(p.get()));
        ASSERT_TRUE(t->impl());
        EXPECT_EQ(t->impl()->pipelineSets.size(), 1u);  // the pipeline's set
        kept.push_back(std::move(t));
    }
    EXPECT_EQ(p->functionTableSets.intersectionFunctionTables->size(), kept.size());
}


// A derived pipeline shares the kernel and the parent's record, links the added library, keeps the
// parent's handles and names and adds the added function's handle at its address in the placed library;
// a pipeline derived from a derived one hangs under the first.
TEST_F(ComputePipelineObjectTest, DerivedPipelineLinksAddedBinaryFunctions)
{
    const Ref<TarnSorrelFamilyComputePipeline> parent = compiled(true);
    ASSERT_TRUE(parent);
    const Ref<KLNFunction> inherited = newFunction("inherited", KLNFunctionTypeVisible);
    const Ref<TarnSorrelFamilyFunctionHandle> inheritedHandle = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kVisibleOffset, "inherited", device.get(), 0x80, nullptr);
    // The function is entered in both maps of the parent, since the derived pipeline's lookup by
    // name needs the name and the handle.
    parent->state().name_to_function_map["inherited"] = inherited;
    parent->state().function_handle_map[inherited.get()] = inheritedHandle;

    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(library && library->_impl);
    const Ref<KLNFunction> shade = newFunction("shade", KLNFunctionTypeVisible);
    // The library is attached to the function as its compiled form; the derivation finds it there.
    // Without it the call fails, as the first case of DerivedPipelineFailures shows.
    shade->setVendorPrivate(Ref<KLNObject>(library.get()));
    // The use count is taken before anything is derived. It rises by one for each derived pipeline
    // that links the library and must be back at this value after the block below.
    const int32_t uses = library->_impl->useCountForTesting();
    {
        Ref<KLNError> error;
        const Ref<TarnSorrelFamilyComputePipeline> derived =
            parent->newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error({shade}, nullptr, &error);
        ASSERT_TRUE(derived) << (error ? error->localizedDescription() : "");
        EXPECT_FALSE(error);
        EXPECT_EQ(derived->basePipeline(), parent.get());
        // Both pointers must be equal: the kernel is not compiled again for a derived pipeline.
        EXPECT_EQ(derived->_impl.getComputeVariant(), parent->_impl.getComputeVariant());
        const Tarn::UserComputePipelineState& s = derived->state();
        EXPECT_TRUE(s.descendent_pipeline);
        EXPECT_EQ(s.ei_state.pipeline_state_gpu_address, parent->state().ei_state.pipeline_state_gpu_address);
        EXPECT_EQ(s.ei_state.allocation.allocation.gpuAddress, parent->state().ei_state.allocation.allocation.gpuAddress);
        ASSERT_EQ(s.dylib_resources.dylibs.size(), parent->state().dylib_resources.dylibs.size() + 1);
        // The added library goes behind those taken over from the parent, so their positions do
        // not shift.
        EXPECT_EQ(s.dylib_resources.dylibs.back(), library->_impl);
        EXPECT_EQ(library->_impl->useCountForTesting(), uses + 1);

        TarnSorrelFamilyFunctionHandle* handle = derived->functionHandleWithName("shade");
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->_impl.handleType, uint32_t(TarnSorrelFamilyFunctionHandle::kVisibleOffset));
        // In this library the function starts where the text does, so its handle has the address
        // of the placed text. The next check matters because an unplaced library would have 0 on
        // both sides.
        EXPECT_EQ(handle->_impl.value, library->_impl->moduleInfo().text.gpuAddress);
        EXPECT_NE(handle->_impl.value, 0u);
        EXPECT_EQ(handle->dylib(), library.get());
        EXPECT_EQ(derived->functionHandleWithName("inherited"), inheritedHandle.get());
        EXPECT_EQ(parent->functionHandleWithName("shade"), nullptr) << "the parent is not changed";

        // Derived again, with nothing added: under the first pipeline, linked with what it has.
        const Ref<TarnSorrelFamilyComputePipeline> again =
            derived->newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error({}, nullptr, nullptr);
        ASSERT_TRUE(again);
        // The base is the first pipeline and not `derived`, so repeated derivation does not build
        // a chain. The library still counts a second use, and the handle is the very object the
        // first derivation made.
        EXPECT_EQ(again->basePipeline(), parent.get());
        EXPECT_EQ(again->functionHandleWithName("shade"), handle);
        EXPECT_EQ(library->_impl->useCountForTesting(), uses + 2);
    }
    EXPECT_EQ(library->_impl->useCountForTesting(), uses) << "the derived pipelines gave their placements back";
}

// Added functions that cannot be linked fail the call with the default message; nothing stays placed.
// The two shorter forms reach the same derivation: the added functions without resource indices, and
// the newer generation's binary functions as the classic functions they stand for.
TEST_F(ComputePipelineObjectTest, DerivedPipelinesFromAddedFunctionsWithoutIndicesAndFromBinaryFunctions)
{
    const Ref<TarnSorrelFamilyComputePipeline> parent = compiled(true);
    ASSERT_TRUE(parent);
    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(library && library->_impl);
    const Ref<KLNFunction> shade = newFunction("shade", KLNFunctionTypeVisible);
    shade->setVendorPrivate(Ref<KLNObject>(library.get()));
    const auto binary = Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(shade.get()));
    ASSERT_TRUE(binary && binary->function() == shade.get());
    // Each case is one entry point, called through the same signature, so the checks below are
    // shared and show that both reach the same derivation.
    struct Case {
        const char* name;
        std::function<Ref<TarnSorrelFamilyComputePipeline>(Ref<KLNError>*)> derive;
    };
    const Case cases[] = {
        {"added functions", [&](Ref<KLNError>* e) { return parent->newComputePipelineStateWithAdditionalBinaryFunctions_error({shade}, e); }},
        {"binary functions", [&](Ref<KLNError>* e) { return parent->newComputePipelineStateWithBinaryFunctions_error({binary}, e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KLNError> error;
        const Ref<TarnSorrelFamilyComputePipeline> derived = c.derive(&error);
        ASSERT_TRUE(derived) << (error ? error->localizedDescription() : "");
        EXPECT_EQ(derived->basePipeline(), parent.get());
        TarnSorrelFamilyFunctionHandle* handle = derived->functionHandleWithName("shade");
        ASSERT_TRUE(handle);
        // The value is the placed address of the library, which shows that the function was really
        // linked and not merely registered under its name.
        EXPECT_EQ(handle->_impl.value, library->_impl->moduleInfo().text.gpuAddress);
    }
}

// A function's reflection comes from the pipeline's reflection data; none without a descriptor or data.
TEST_F(ComputePipelineObjectTest, FunctionReflectionByDescriptor)
{
    const Ref<TarnSorrelFamilyComputePipeline> p = compiled(false);
    ASSERT_TRUE(p);
    const auto descriptor = KLNFunctionDescriptor::functionDescriptor();
    // Clears what the compile may have left, so that the first lookup runs without any data. The
    // second lookup has data but no descriptor, and both must give null.
    p->setReflectionData(nullptr);
    EXPECT_EQ(p->functionReflectionWithFunctionDescriptor(descriptor.get()), nullptr);
    auto argument = makeRef<KLNArgument>();
    // The index 5 is there to be recognised: it has to survive being written into the reflection
    // data and read back.
    argument->setIndex(5);
    p->setReflectionData(KLNFunctionReflection::dataForArguments({argument}));
    EXPECT_EQ(p->functionReflectionWithFunctionDescriptor(nullptr), nullptr);
    const Ref<KLNFunctionReflection> r = p->functionReflectionWithFunctionDescriptor(descriptor.get());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->arguments().size(), 1u);
    EXPECT_EQ(r->arguments()[0]->index(), 5u);
}

// Each case stops the derivation at a different point, yet the caller sees the same error. The use
// counts check that a library placed along the way is given back.
TEST_F(ComputePipelineObjectTest, DerivedPipelineFailures)
{
    const Ref<TarnSorrelFamilyComputePipeline> parent = compiled(false);
    ASSERT_TRUE(parent);
    // Two libraries are needed: `other` lacks the name being linked, while `shading` exports it
    // and so gets as far as the relocation.
    const Ref<TarnSorrelFamilyDynamicLibrary> other = exportingLibrary(device.get(), "other");
    const Ref<TarnSorrelFamilyDynamicLibrary> shading = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(other && other->_impl && shading && shading->_impl);
    const int32_t uses = other->_impl->useCountForTesting();
    const int32_t shadingUses = shading->_impl->useCountForTesting();
    auto absent = makeRef<KLNBufferRelocation>();
    absent->setSymbolName("absent");
    struct Case {
        const char* name;
        Ref<KLNObject> attached;
        Ref<KLNFunctionRelocation> relocation;
    };
    const Case cases[] = {
        {"no compiled form", nullptr, nullptr},
        {"not a library", makeRef<KLNObject>(), nullptr},
        {"a library that does not export the name", Ref<KLNObject>(other.get()), nullptr},
        // A relocation the library cannot take fails the link rather than linking a half-relocated one.
        {"a relocation of a name the library does not have", Ref<KLNObject>(shading.get()), absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function is always called "shade", so the outcome of a case depends on the attached
        // object and the relocation only.
        const Ref<KLNFunction> f = newFunction("shade", KLNFunctionTypeVisible);
        f->setVendorPrivate(c.attached);
        if (c.relocation) f->setRelocations({c.relocation});
        Ref<KLNError> error;
        EXPECT_FALSE(parent->newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error({f}, nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), 1);
        EXPECT_EQ(error->localizedDescription(), "Failed to allocate a new pipeline");
        // Both counts are checked in every case, since a failure halfway through could leave
        // either library with a use that no pipeline would ever release.
        EXPECT_EQ(other->_impl->useCountForTesting(), uses);
        EXPECT_EQ(shading->_impl->useCountForTesting(), shadingUses);
    }
    // A set list that is not empty is refused by the merge with its own message.
    Tarn::FunctionHandleMap handles;
    // The list holds one null element, which already makes it count as not empty. The merge is
    // called directly here to reach its own message, which the calls above replace with the
    // default one.
    Tarn::IntersectionPipelineSets out{nullptr};
    std::string message;
    EXPECT_FALSE(Tarn::mergeAndInsertAdditionalBinaryLinkedFunctions(device.get(), {}, nullptr, handles, out, {}, 0, message));
    EXPECT_EQ(message, "Expected null intersectionPipelineSets for Descendant PSO.");
}

}  // namespace
}  // namespace TarnTest
