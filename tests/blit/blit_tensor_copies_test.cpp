// Tensor slice copies: the argument record as raw bytes for hand-computed geometries, and the copy
// encoded on the kernel engine with its one launch.
#include <cstring>
#include <vector>

#include "blit/tarna_blit_tensor_copies.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/tensor.h"
#include "tests/blit/kernel_blit_fixture.h"

namespace TarnTest {
namespace {

using Tarn::TensorBlitSide;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. Nothing
// checks bounds: offset + 8 must lie within the vector.
uint64_t u64(const std::vector<uint8_t>& r, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, r.data() + offset, 8);
    return v;
}
uint32_t u32(const std::vector<uint8_t>& r, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, r.data() + offset, 4);
    return v;
}

// Builds one side of a copy. The tensor's rank comes from the number of strides and the slice's
// rank from the number of dimensions, so a test can make them disagree, as the rank-0 slices of a
// matrix do. Strides and elementOffset count elements, not bytes.
TensorBlitSide side(uint64_t apiType, std::vector<uint64_t> strides, std::vector<uint64_t> origin,
                    std::vector<uint64_t> dims, uint64_t base, uint64_t elementOffset)
{
    TensorBlitSide s;
    s.base = base;
    s.elementOffset = elementOffset;
    s.type = Tarn::tensorDataTypeCode(apiType);
    s.tensorRank = static_cast<uint32_t>(strides.size());
    for (size_t i = 0; i < strides.size(); ++i) s.elementStrides[i] = strides[i];
    s.sliceRank = static_cast<uint32_t>(dims.size());
    // At most 16 dimensions are copied, while sliceRank above keeps the full count. An origin
    // shorter than the slice is filled with zeros, so {} starts at the tensor's first element.
    for (size_t i = 0; i < dims.size() && i < 16; ++i) {
        s.dimensions[i] = dims[i];
        s.origin[i] = i < origin.size() ? origin[i] : 0;
    }
    return s;
}

// Offsets of the record: origins 0 / 128, strides 256 / 384, running sizes 512 / 640, then the four words.
struct Expect {
    // Pairs of byte offset and expected value. An offset that is not listed is not compared.
    std::vector<std::pair<size_t, uint64_t>> u64s;
    uint32_t elementSize, rank, sourceRank, destinationRank;
    // These three are compared with the plan; the four words above are read back from the record
    // at 768 to 780.
    uint64_t threads, sourceAddress, destinationAddress;
};

TEST(TensorBlitPlan, RecordsOfHandComputedSlices)
{
    struct Case {
        const char* name;
        TensorBlitSide source, destination;
        Expect expect;
    };
    const std::vector<Case> cases = {
        // A 4 x 3 slice at (1, 2) of a 32-bit tensor with element strides (1, 8): running sizes 4 and 12,
        // 12 threads, strides in bytes; the destination a dense 4 x 3 at element offset 5.
        {"float 4x3", side(KLNTensorDataTypeFloat32, {1, 8}, {1, 2}, {4, 3}, 0x10000, 0),
         side(KLNTensorDataTypeFloat32, {1, 4}, {0, 0}, {4, 3}, 0x20000, 5),
         {{{0, 1}, {8, 2}, {256, 4}, {264, 32}, {512, 4}, {520, 12}, {128, 0}, {384, 4}, {392, 16}, {640, 4}, {648, 12}},
          4, 2, 2, 2, 12, 0x10000, 0x20000 + 20}},
        // 100 elements of a 4-bit tensor (100 x 1 of element strides (1, 128)): 32 per 16-byte unit, 4
        // threads, dimension 0's stride the unit, dimension 1's halved; element offset 64 is byte 32.
        {"uint4 100", side(KLNTensorDataTypeUInt4, {1, 128}, {0, 0}, {100, 1}, 0x30000, 64),
         side(KLNTensorDataTypeUInt4, {1, 128}, {0, 0}, {100, 1}, 0x40000, 0),
         {{{256, 16}, {264, 64}, {512, 4}, {520, 4}, {384, 16}, {392, 64}, {640, 4}, {648, 4}},
          16, 2, 2, 2, 4, 0x30000 + 32, 0x40000}},
        // Scalars copied with rank-0 slices: one thread, ranks written as 1.
        {"scalar", side(KLNTensorDataTypeFloat16, {}, {}, {}, 0x50000, 3), side(KLNTensorDataTypeFloat16, {}, {}, {}, 0x60000, 0),
         {{{0, 0}, {256, 1}, {512, 1}, {128, 0}, {384, 1}, {640, 1}}, 2, 1, 1, 1, 1, 0x50000 + 6, 0x60000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE filler tells a slot that was never written from one where zero was written.
        std::vector<uint8_t> record(Tarn::TensorBlitArgumentsLayout::kSize, 0xEE);
        Tarn::TensorBlitPlan plan;
        ASSERT_TRUE(Tarn::planTensorBlit(c.source, c.destination, record, &plan));
        for (const auto& [offset, value] : c.expect.u64s) EXPECT_EQ(u64(record, offset), value) << "offset " << offset;
        EXPECT_EQ(u32(record, 768), c.expect.elementSize);
        EXPECT_EQ(u32(record, 772), c.expect.rank);
        EXPECT_EQ(u32(record, 776), c.expect.sourceRank);
        EXPECT_EQ(u32(record, 780), c.expect.destinationRank);
        EXPECT_EQ(plan.threads, c.expect.threads);
        EXPECT_EQ(plan.sourceAddress, c.expect.sourceAddress);
        EXPECT_EQ(plan.destinationAddress, c.expect.destinationAddress);
        // Dimensions past the slices are never written.
        EXPECT_EQ(u64(record, 16 * 8 - 8), 0xEEEEEEEEEEEEEEEEull);
    }
}

TEST(TensorBlitPlan, ZeroDimensionsAreSkippedAndUnfitSlicesEncodeNothing)
{
    std::vector<uint8_t> record(Tarn::TensorBlitArgumentsLayout::kSize, 0xEE);
    Tarn::TensorBlitPlan plan;
    // Dimension 1 of a 4 x 0 x 3 slice writes nothing and does not count.
    const TensorBlitSide s = side(KLNTensorDataTypeInt8, {1, 4, 16}, {}, {4, 0, 3}, 0, 0);
    // The same side serves as source and destination, which also shows that s is accepted before
    // the refusals below rely on it.
    ASSERT_TRUE(Tarn::planTensorBlit(s, s, record, &plan));
    EXPECT_EQ(plan.threads, 12u);
    EXPECT_EQ(u64(record, 512), 4u);
    // The skipped dimension keeps its slot: dimension 1's running size at 520 stays filler, and
    // dimension 2 still goes to 528 with 4 * 3 = 12 instead of moving down.
    EXPECT_EQ(u64(record, 520), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(u64(record, 528), 12u);

    struct Refused {
        const char* name;
        TensorBlitSide source, destination;
    };
    // The slice rank is overwritten after the side is built, so only the count is out of range;
    // the tensor stays rank 1 with one real dimension.
    TensorBlitSide deep = side(KLNTensorDataTypeInt8, {1}, {}, {1}, 0, 0);
    deep.sliceRank = 17;  // one more than the record holds
    // Each row pairs one bad side with s, so the refusal can only come from the bad side, and both
    // positions are covered.
    const std::vector<Refused> refused = {
        {"rank-0 slice of a matrix", side(KLNTensorDataTypeInt8, {1, 4}, {}, {}, 0, 0), s},
        {"rank-0 destination slice of a matrix", s, side(KLNTensorDataTypeInt8, {1, 4}, {}, {}, 0, 0)},
        {"17 source dimensions", deep, s},
        {"17 destination dimensions", s, deep},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> untouched(Tarn::TensorBlitArgumentsLayout::kSize, 0xEE);
        std::vector<uint8_t> out = untouched;
        EXPECT_FALSE(Tarn::planTensorBlit(r.source, r.destination, out, &plan));
        // Only the rows with too many dimensions require the record to be left as it was. The
        // rank-0 rows check the return value alone.
        if (std::string(r.name).starts_with("17")) {
            EXPECT_EQ(out, untouched);
        }
    }
}

// Runs copies through the real encoder, with a canned kernel standing for the tensor copy program.
class TensorCopyTest : public KernelBlitDispatchTest {
protected:
    void SetUp() override
    {
        KernelBlitDispatchTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before service is used.
        if (HasFatalFailure()) return;
        // The 8 given to the canned kernel is the threadsX that the launch is later expected to
        // carry.
        service->registerProgram(TKCStreamTokenTensorBlitProgram, cannedBlitKernel(8));
    }
    Ref<TarnSorrelFamilyTensor> tensor(std::vector<int64_t> dims)
    {
        KLNTensorDescriptor d;
        d.dimensions = KLNTensorExtents::initWithRank_extents(dims.size(), dims.data());
        d.dataType = KLNTensorDataTypeFloat32;
        Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(d, nullptr);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(t);
        return t;
    }
    // Origin and dimensions each take their rank from their own vector, so callers must pass equal
    // lengths for a well-formed slice.
    static KLNTensorSlice slice(std::vector<int64_t> origin, std::vector<int64_t> dims)
    {
        return {KLNTensorExtents::initWithRank_extents(origin.size(), origin.data()),
                KLNTensorExtents::initWithRank_extents(dims.size(), dims.data())};
    }
};

TEST_F(TensorCopyTest, ACopyIsOneLaunchOverItsArgumentRecord)
{
    // The 4 x 3 slice at (2, 1) ends at 6 of 8 and at 4 of 4, so it touches the source's edge in
    // dimension 1; it fills the destination exactly.
    const Ref<TarnSorrelFamilyTensor> from = tensor({8, 4}), to = tensor({4, 3});
    encoder->copyFromTensor_sourceSlice_toTensor_destinationSlice(from.get(), slice({2, 1}, {4, 3}), to.get(),
                                                                 slice({0, 0}, {4, 3}));
    EXPECT_TRUE(reportedMessages().empty());
    // Slots 0 and 1 hold the tensors' addresses, slot 2 the record.
    EXPECT_EQ(c->userTable.bufferAddress[0], from->impl()->gpuAddress());
    EXPECT_EQ(c->userTable.bufferAddress[1], to->impl()->gpuAddress());
    const auto* record = reinterpret_cast<const uint8_t*>(c->userTable.bufferCpuAddress[2]);
    ASSERT_NE(record, nullptr);
    std::vector<uint8_t> r(record, record + Tarn::TensorBlitArgumentsLayout::kSize);
    // The slice's origin travels in the record, while the bound addresses above remain the
    // tensors' own.
    EXPECT_EQ(u64(r, 0), 2u);
    EXPECT_EQ(u64(r, 8), 1u);
    EXPECT_EQ(u64(r, 264), 32u);  // the source's dimension-1 stride: 8 elements of 4 bytes
    // The last running size, 4 * 3, is also the number of threads launched.
    EXPECT_EQ(u64(r, 520), 12u);
    EXPECT_EQ(u32(r, 772), 2u);
    // 12 threads in threadgroups of the kernel's 8.
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    encoder = nullptr;
    // The kick's stage word carries the compute stage (bit value 2).
    size_t computeKicks = 0;
    for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand)) {
        // Driver command records of other kinds are passed over; the kind is the word at byte 168.
        if (u32At(r, 168) != kDockyardKickCompute) continue;
        ++computeKicks;
        // Masked, so other stage bits may be set as well.
        EXPECT_EQ(u64At(r, 188) & 2, 2u);
    }
    // Without this count the loop would also pass if no compute kick had been submitted.
    EXPECT_EQ(computeKicks, 1u);
    size_t launches = 0;
    for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
        // A dump that failed to decode is skipped here, but its launch is then missing from the
        // count below.
        if (k.dump.kind != kDockyardKickCompute || !k.dump.ok()) continue;
        for (const DockyardDecodedToken& t : k.dump.tokens) {
            if (t.name != std::string("cdm.instanceDirect")) continue;
            ++launches;
            for (const SysRecordFieldValue& f : t.fields) {
                if (f.name == std::string("gridX")) {
                    // The grid counts threads, not threadgroups: 12 need not be a multiple of 8.
                    EXPECT_EQ(f.value, 12u);
                }
                if (f.name == std::string("threadsX")) {
                    EXPECT_EQ(f.value, 8u);
                }
            }
        }
    }
    EXPECT_EQ(launches, 1u);
}

TEST_F(TensorCopyTest, ResourcesThatAreNotTensorsAreReported)
{
    encoder->copyFromTensor_sourceSlice_toTensor_destinationSlice(a.get(), {}, d.get(), {});
    // Comparing the whole list demands exactly one message, although both resources are wrong and
    // both slices are empty.
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"The source and the destination of a tensor copy must be tensors"});
    EXPECT_EQ(finish(), "");
}

}  // namespace
}  // namespace TarnTest
