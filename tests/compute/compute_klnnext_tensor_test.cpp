// Tensor copies on the newer compute encoder: one launch of the tensor blit kernel over its argument
// record bound in the kernel engine's table, a barrier behind it; slices that hold nothing copy nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blit/tarna_blit_tensor_copies.h"
#include "blit/tarna_kernel_blit_context.h"
#include "memory/tarna_tensor.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/tensor.h"
#include "tests/compute/compute_klnnext_fixture.h"

namespace TarnTest {
namespace {

class ComputeKlnnextTensorTest : public ComputeKlnnextTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextTest::SetUp();
        if (HasFatalFailure()) return;
        enableKernelBlits();
        service->registerProgram(TKCStreamTokenTensorBlitProgram, cannedBlitKernel(8));
    }
    Ref<TarnSorrelFamilyTensor> tensor(std::vector<int64_t> dims)
    {
        KLNTensorDescriptor d;
        d.dimensions = KLNTensorExtents::initWithRank_extents(dims.size(), dims.data());
        d.dataType = KLNTensorDataTypeFloat32;
        Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(d, nullptr);
        EXPECT_TRUE(t);
        return t;
    }
    static KLNTensorSlice slice(std::vector<int64_t> origin, std::vector<int64_t> dims)
    {
        return {KLNTensorExtents::initWithRank_extents(origin.size(), origin.data()),
                KLNTensorExtents::initWithRank_extents(dims.size(), dims.data())};
    }
    // Buffer slot i of the kernel engine's table.
    uint64_t tableSlot(uint32_t i)
    {
        uint64_t v = 0;
        std::memcpy(&v, e4->_impl->kernelBlitContext().dispatch.argumentTable->bufferSlot(i), 8);
        return v;
    }
    static uint64_t u64At(const uint8_t* p, size_t offset)
    {
        uint64_t v = 0;
        std::memcpy(&v, p + offset, 8);
        return v;
    }
};

TEST_F(ComputeKlnnextTensorTest, ACopyIsOneLaunchOverItsRecordAndABarrier)
{
    const Ref<TarnSorrelFamilyTensor> from = tensor({8, 4}), to = tensor({4, 3});
    std::vector<std::string> labels;
    e4->blitLabelLog = &labels;
    e4->copyFromTensor_sourceSlice_toTensor_destinationSlice(from.get(), slice({2, 1}, {4, 3}), to.get(), slice({0, 0}, {4, 3}));
    e4->blitLabelLog = nullptr;
    EXPECT_EQ(labels, std::vector<std::string>{"driver-copy-from-tensor"});
    EXPECT_EQ(tableSlot(0), from->impl()->gpuAddress());
    EXPECT_EQ(tableSlot(1), to->impl()->gpuAddress());
    const auto* r = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(tableSlot(2)));
    ASSERT_NE(r, nullptr);
    // Origins (2, 1); source strides 4 and 32 bytes (8 floats a row); running counts 4 and 12; four-byte
    // elements; ranks 2, 2, 2.
    EXPECT_EQ(u64At(r, 0), 2u);
    EXPECT_EQ(u64At(r, 8), 1u);
    EXPECT_EQ(u64At(r, 256), 4u);
    EXPECT_EQ(u64At(r, 264), 32u);
    EXPECT_EQ(u64At(r, 392), 16u);  // the destination's row: 4 floats
    EXPECT_EQ(u64At(r, 512), 4u);
    EXPECT_EQ(u64At(r, 520), 12u);
    EXPECT_EQ(u64At(r, 648), 12u);
    EXPECT_EQ(u64At(r, 768), 0x0000000200000004ull);
    EXPECT_EQ(u64At(r, 776), 0x0000000200000002ull);
    EXPECT_EQ(e4->stages(), uint64_t{1} << 28);
    // The application's pipeline is bound again.
    EXPECT_EQ(k->pipeline, &pipeline->_impl);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(shape(kicks[0]), "DB");
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "gridX"), 12u);
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "threadsX"), 8u);
}

// A scalar is one element: one thread, rank 1 with a unit stride and count on both sides.
TEST_F(ComputeKlnnextTensorTest, AScalarCopiesWithOneThread)
{
    const Ref<TarnSorrelFamilyTensor> from = tensor({}), to = tensor({});
    ASSERT_TRUE(from && to);
    e4->copyFromTensor_sourceSlice_toTensor_destinationSlice(from.get(), slice({}, {}), to.get(), slice({}, {}));
    const auto* r = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(tableSlot(2)));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(u64At(r, 0), 0u);
    EXPECT_EQ(u64At(r, 256), 1u);
    EXPECT_EQ(u64At(r, 384), 1u);
    EXPECT_EQ(u64At(r, 512), 1u);
    EXPECT_EQ(u64At(r, 640), 1u);
    EXPECT_EQ(u64At(r, 768), 0x0000000100000004ull);
    EXPECT_EQ(u64At(r, 776), 0x0000000100000001ull);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(shape(kicks[0]), "DB");
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "gridX"), 1u);
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "threadsX"), 1u);
}

// A rank-0 slice of a ranked tensor and (mend) a slice with an empty dimension hold no element; a slice
// of 17 dimensions does not fit the record.
TEST_F(ComputeKlnnextTensorTest, SlicesThatHoldNothingOrDoNotFitCopyNothing)
{
    const Ref<TarnSorrelFamilyTensor> from = tensor({8, 4}), to = tensor({4, 3});
    const std::vector<int64_t> deep(17, 1);
    struct Case {
        const char* name;
        KLNTensorSlice source, destination;
    };
    const Case cases[] = {
        {"rank-0 source slice", slice({}, {}), slice({0, 0}, {4, 3})},
        {"rank-0 destination slice", slice({0, 0}, {4, 3}), slice({}, {})},
        {"empty source dimension", slice({0, 0}, {4, 0}), slice({0, 0}, {4, 3})},
        {"empty destination dimension", slice({0, 0}, {4, 3}), slice({0, 0}, {0, 3})},
        {"17 dimensions", slice(deep, deep), slice({0, 0}, {4, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k->captureProgramAddresses = true;
        const size_t scopes = k->commandTables.size();
        e4->copyFromTensor_sourceSlice_toTensor_destinationSlice(from.get(), c.source, to.get(), c.destination);
        EXPECT_EQ(k->commandTables.size(), scopes + 1);
        EXPECT_EQ(k->userCommandDepth, 0u);
        k->captureProgramAddresses = false;
    }
    const std::vector<DockyardKickDump> kicks = finish4();
    for (const DockyardKickDump& d : kicks) EXPECT_EQ(shape(d), "") << d.text();
}

}  // namespace
}  // namespace TarnTest
