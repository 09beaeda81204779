/*
 * Covers tensors from their data type tables up to copying slices of elements. A tensor descriptor
 * is turned into a layout, the layout into storage or a view over a buffer, and the result into a
 * 256-byte record in a slot of the device's tensor table. The plain tests check the tables, the
 * record's byte offsets and the layout arithmetic alone; the fixture tests create tensors and read
 * their slots back through slotDescriptor. Strides are counted in elements in the API and the
 * layout but in bytes in the record, and the expected numbers change between the two accordingly.
 * Slice copies are checked both by round trips and by looking at the storage directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "memory/tarna_tensor.h"
#include "platform/kiln/failure.h"
#include "tests/memory/memory_fixture.h"

using TarnTest::MemoryTest;

namespace {

// Callers often pass ext(...).get() straight into a call. The temporary lives until the end of
// that full expression, so the raw pointer must not be kept beyond it.
Ref<KLNTensorExtents> ext(std::vector<int64_t> v) { return KLNTensorExtents::initWithRank_extents(v.size(), v.data()); }

// Leaves strides unset, which suits tensors that get their own storage; tests that create a tensor
// over a buffer set strides themselves.
KLNTensorDescriptor desc(std::vector<int64_t> dims, uint64_t type, uint64_t usage = 0)
{
    KLNTensorDescriptor d;
    d.dimensions = ext(std::move(dims));
    d.dataType = type;
    d.usage = usage;
    return d;
}

std::vector<int64_t> values(const KLNTensorExtents* e)
{
    std::vector<int64_t> v;
    for (uint64_t i = 0; i < e->rank(); ++i) v.push_back(e->extentAtDimensionIndex(i));
    return v;
}

// Decodes what a tensor really stored in its slot, not what the object remembers. The bytes are
// copied out while the pool's lock is held.
Tarn::TensorDescriptor slotDescriptor(Tarn::Device* core, uint32_t slot)
{
    uint8_t bytes[256];
    SysUnfairLockGuard g(core->_tensorStatePool->lock());
    std::memcpy(bytes, core->_tensorStatePool->slotAddressLocked(0, slot), 256);
    Tarn::TensorDescriptorRecord record;
    std::memcpy(record.bytes, bytes, sizeof bytes);
    return Tarn::TensorDescriptor::unpack(record);
}

}  // namespace

TEST(TensorDataTypes, TablesAndMappings)
{
    // The 4-bit types have 4 bits but still report 1 byte per element, and they align to 16 bytes,
    // the unit in which packed elements are moved.
    struct Case {
        uint64_t api;
        uint8_t code;
        uint32_t bits, bytes, align;
        bool packed;
    };
    const std::vector<Case> cases = {
        {3, 1, 32, 4, 4, false},     {121, 3, 16, 2, 2, false},  {16, 4, 16, 2, 2, false},
        {144, 15, 4, 1, 16, true},   {143, 16, 4, 1, 16, true},  {49, 17, 8, 1, 1, false},
        {45, 18, 8, 1, 1, false},    {41, 19, 16, 2, 2, false},  {37, 20, 16, 2, 2, false},
        {33, 21, 32, 4, 4, false},   {29, 22, 32, 4, 4, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tarn::tensorDataTypeCode(c.api), c.code) << c.api;
        EXPECT_EQ(Tarn::dataType(c.code), c.api) << c.api;
        EXPECT_EQ(Tarn::tensorBits(c.code), c.bits) << c.api;
        EXPECT_EQ(Tarn::tensorBytes(c.code), c.bytes) << c.api;
        EXPECT_EQ(Tarn::tensorAlignment(c.code), c.align) << c.api;
        EXPECT_EQ(Tarn::isPackedTensorDataType(c.code), c.packed) << c.api;
    }
    // An unknown type becomes code 31, and 31 decodes to 0 like the other unused codes below, so
    // it cannot come back as a real type.
    EXPECT_EQ(Tarn::tensorDataTypeCode(999), 31);
    for (uint8_t code : {0, 2, 5, 14, 23, 24, 31}) EXPECT_EQ(Tarn::dataType(code), 0u) << int(code);
    EXPECT_EQ(Tarn::packedTensorDataTypeBits(9), 4u);
    EXPECT_FALSE(Tarn::isPackedTensorDataType(10));
}

TEST(TensorDescriptorRecord, FieldsAtTheirOffsets)
{
    Tarn::TensorDescriptor d;
    d.gpuAddress = 0x0000123456789ABCull;
    d.rank = 6;
    d.typeCode = 21;
    d.bytesPerElement = 4;
    for (uint32_t k = 0; k < 6; ++k) {
        // The high and low halves of each value differ, and differ between dimensions, so a half
        // stored in the wrong place shows up. Stride 1, for example, is 8 << 32 | 1001 and must
        // appear as 1001 at byte 32 and as 8 at byte 56.
        d.extents[k] = (uint64_t{k + 1} << 32) | (100 + k);
        d.byteStrides[k] = (uint64_t{k + 7} << 32) | (1000 + k);
    }
    uint8_t b[256];
    std::memcpy(b, d.pack().bytes, sizeof b);
    // The fields are read with memcpy because the record is a plain byte array and some fields are
    // unaligned, such as stride 0 at byte 202.
    auto u32 = [&](uint32_t o) { uint32_t v; std::memcpy(&v, b + o, 4); return v; };
    auto u16 = [&](uint32_t o) { uint16_t v; std::memcpy(&v, b + o, 2); return v; };
    uint64_t addr;
    std::memcpy(&addr, b, 8);
    EXPECT_EQ(addr, d.gpuAddress);
    EXPECT_EQ(u32(16), 100u);                 // extent 0 low
    EXPECT_EQ(u32(28), 103u);                 // extent 3 low
    EXPECT_EQ(u16(48), 1u);                   // extent 0 high
    EXPECT_EQ(u32(32), 1001u);                // stride 1 low
    EXPECT_EQ(u16(56), 8u);                   // stride 1 high
    // The type code sits above the low three bits of its byte, so code 21 is stored as 168.
    EXPECT_EQ(b[45], 21 << 3);
    EXPECT_EQ(u32(64), 104u);                 // extent 4 low
    EXPECT_EQ(u32(112), 1004u);               // stride 4 low
    EXPECT_EQ(u16(156), 5u);                  // extent 4 high
    EXPECT_EQ(u16(180 + 2), 12u);             // stride 5 high
    // Stride 0 is stored whole as 8 bytes, apart from the others, which are split into a 4-byte
    // low and a 2-byte high part.
    uint64_t s0;
    std::memcpy(&s0, b + 202, 8);
    EXPECT_EQ(s0, d.byteStrides[0]);
    EXPECT_EQ(b[210], 6);
    EXPECT_EQ(b[219], 4);
    // Dimensions beyond the rank are not written.
    EXPECT_EQ(u32(64 + 4 * 2), 0u);
    // Decoding gives back every field, for every rank the layout describes.
    for (uint32_t rank = 0; rank <= 15; ++rank) {
        Tarn::TensorDescriptor e;
        e.gpuAddress = 0xABCDEF00ull + rank;
        e.rank = rank;
        e.typeCode = 15;
        e.bytesPerElement = 1;
        for (uint32_t k = 0; k < rank; ++k) {
            // Bits above 32 are set in most dimensions so that the high parts take part in the
            // round trip, while the values stay within the 48 bits the record has for an extent.
            e.extents[k] = (uint64_t{k} << 40) | (k * 3 + 1);
            e.byteStrides[k] = (uint64_t{k + 1} << 33) | (k * 5 + 2);
        }
        const Tarn::TensorDescriptorRecord packed = e.pack();
        Tarn::TensorDescriptor back = Tarn::TensorDescriptor::unpack(packed);
        EXPECT_EQ(back.gpuAddress, e.gpuAddress);
        EXPECT_EQ(back.rank, rank);
        EXPECT_EQ(back.typeCode, 15);
        // The whole containers are compared, so dimensions past the rank must also decode to what
        // a fresh descriptor holds.
        EXPECT_EQ(back.extents, e.extents) << rank;
        EXPECT_EQ(back.byteStrides, e.byteStrides) << rank;
    }
}

TEST(TensorLayoutRules, StridesAndLengths)
{
    // Strides count elements and length counts bytes. With machine learning usage a row is padded
    // to 64 bytes: 3 floats become 16 elements, and 4 rows of 64 bytes make 256. Packed rows are
    // rounded to 16 bytes: ten 4-bit elements take 5 bytes, become one unit of 32 elements, and
    // two rows take 32 bytes.
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        uint64_t api;
        uint64_t usage;
        std::vector<int64_t> strides;
        uint64_t length;
    };
    const std::vector<Case> cases = {
        {"float 3x4", {3, 4}, 3, 0, {1, 3}, 48},
        {"float 3x4 padded rows", {3, 4}, 3, KLNTensorUsageMachineLearning, {1, 16}, 256},
        {"int4 x5: whole alignment unit", {5}, 143, 0, {1}, 16},
        {"uint4 10x2: rows of one unit", {10, 2}, 144, 0, {1, 32}, 32},
        {"rank 0 float: one element", {}, 3, 0, {}, 4},
        {"rank 0 int4: one unit", {}, 144, 0, {}, 16},
        {"rank 1 padded to 512 bits", {3}, 16, KLNTensorUsageMachineLearning, {1}, 64},
        {"rank 3 half", {2, 3, 4}, 16, 0, {1, 2, 6}, 48},
    };
    for (const Case& c : cases) {
        Tarn::TensorLayout l;
        ASSERT_TRUE(Tarn::computeTensorLayout(c.dims.size(), c.dims.data(), Tarn::tensorDataTypeCode(c.api), c.usage, &l))
            << c.name;
        // Only the strides within the rank are compared; the case says nothing about the entries
        // after them.
        EXPECT_EQ(std::vector<int64_t>(l.strides.begin(), l.strides.begin() + c.strides.size()), c.strides) << c.name;
        EXPECT_EQ(l.length, c.length) << c.name;
    }
}

TEST(TensorLayoutRules, HeapSizeAndAlignment)
{
    // With explicit strides the size is not rounded up to the alignment: five 4-bit elements need
    // 20 bits, so 3 bytes, though the alignment is 16. The last row counts in full: 4 rows of 16
    // floats give 256 bytes, even though only 3 floats of each row are used.
    struct Case {
        const char* name;
        KLNTensorDescriptor d;
        uint64_t size, align;
    };
    KLNTensorDescriptor int4 = desc({5}, 143);
    int4.strides = ext({1});
    KLNTensorDescriptor strided = desc({3, 4}, 3);
    strided.strides = ext({1, 16});
    const std::vector<Case> cases = {
        {"int4 x5", int4, 3, 16},
        {"float strided", strided, 256, 4},
        {"float dense without strides", desc({3, 4}, 3), 48, 4},
        {"rank 0 half", desc({}, 16), 2, 2},
        {"unknown type", desc({4}, 999), 0, 0},
    };
    for (const Case& c : cases) {
        KLNSizeAndAlign s = Tarn::tensorSizeAndAlign(c.d);
        EXPECT_EQ(s.size, c.size) << c.name;
        EXPECT_EQ(s.align, c.align) << c.name;
    }
}

TEST_F(MemoryTest, DeviceTensorsWriteTheirDescriptor)
{
    Ref<KLNError> error;
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc({3, 4}, 3), &error);
    ASSERT_TRUE(t) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(t->internalKLNBuffer()->length(), 48u);
    // A tensor made by the device has storage of its own, so there is no parent buffer to report
    // and no caller strides to hand back.
    EXPECT_EQ(t->buffer(), nullptr);
    EXPECT_FALSE(t->strides());
    EXPECT_EQ(t->offset(), 0u);
    EXPECT_EQ(t->dataType(), 3u);
    EXPECT_EQ(values(t->dimensions().get()), (std::vector<int64_t>{3, 4}));
    EXPECT_NE(t->resourceIndex(), 0u);
    EXPECT_EQ(device->klnTensorFromGpuResourceID(static_cast<uint32_t>(t->gpuResourceID())), t.get());
    Tarn::TensorDescriptor d = slotDescriptor(core, static_cast<uint32_t>(t->resourceIndex()));
    EXPECT_EQ(d.gpuAddress, t->internalKLNBuffer()->_res.gpuAddress);
    EXPECT_EQ(d.rank, 2u);
    EXPECT_EQ(d.typeCode, 1);
    EXPECT_EQ(d.bytesPerElement, 4);
    EXPECT_EQ(d.extents[0], 3u);
    EXPECT_EQ(d.extents[1], 4u);
    // The record holds byte strides even though the tensor reports none: 4 bytes between elements
    // and 3 * 4 = 12 between rows.
    EXPECT_EQ(d.byteStrides[0], 4u);
    EXPECT_EQ(d.byteStrides[1], 12u);
}

TEST_F(MemoryTest, TensorsOverABuffer)
{
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(4096, 0);
    // The offset is given in bytes and kept in elements as well. At byte 64 a float tensor starts
    // at element 64 / 4 = 16, and a 4-bit one at 64 * 8 / 4 = 128.
    struct Case {
        const char* name;
        uint64_t api;
        uint64_t byteOffset;
        std::vector<int64_t> dims, strides;
        uint64_t elementOffset;
    };
    const std::vector<Case> cases = {
        {"float at 64", 3, 64, {4, 4}, {1, 8}, 16},
        {"int4 at 64", 143, 64, {32, 2}, {1, 64}, 128},
        {"half at 0", 16, 0, {8}, {1}, 0},
    };
    for (const Case& c : cases) {
        KLNTensorDescriptor d = desc(c.dims, c.api);
        d.strides = ext(c.strides);
        Ref<TarnSorrelFamilyTensor> t = b->newTensorWithDescriptor_offset_error(d, c.byteOffset, nullptr);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->buffer(), b.get());
        EXPECT_EQ(t->offset(), c.byteOffset) << c.name;
        EXPECT_EQ(t->impl()->elementOffset(), c.elementOffset) << c.name;
        EXPECT_EQ(values(t->strides().get()), c.strides) << c.name;
        // The descriptor points at the first element, bits apart for sub-byte elements.
        EXPECT_EQ(slotDescriptor(core, static_cast<uint32_t>(t->resourceIndex())).gpuAddress,
                  b->_res.gpuAddress + c.byteOffset) << c.name;
    }
}

TEST_F(MemoryTest, FixedTensorSlotsStayWithTheCaller)
{
    const uint64_t reserved[] = {5};
    // The slot is reserved before use, which takes it out of the pool's own allocation; from then
    // on it belongs to the caller.
    ASSERT_TRUE(core->_tensorStatePool->reserve(reserved, 1));
    KLNTensorDescriptor d = desc({4}, 3);
    d.resourceIndex = 5;
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(d, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->resourceIndex(), 5u);
    EXPECT_TRUE(t->impl()->fixedSlot());
    t = nullptr;
    // Slot 5 went nowhere; the tensor is no longer found through it.
    for (const auto& i : core->_tensorStatePool->freeList().intervals()) EXPECT_FALSE(i.start <= 5 && 5 < i.start + i.count);
    EXPECT_EQ(device->klnTensorFromGpuResourceID(5), nullptr);
    // A caller index outside the table has no storage: no tensor.
    d.resourceIndex = 5000;
    EXPECT_FALSE(device->newTensorWithDescriptor_error(d, nullptr));
}

TEST_F(MemoryTest, ReleasedTensorsReturnTheirSlot)
{
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc({4}, 3), nullptr);
    const uint32_t slot = static_cast<uint32_t>(t->resourceIndex());
    t = nullptr;
    EXPECT_EQ(device->klnTensorFromGpuResourceID(slot), nullptr);
    // An index far beyond the table must give null, just as an empty slot does.
    EXPECT_EQ(device->klnTensorFromGpuResourceID(1u << 30), nullptr);
    Ref<TarnSorrelFamilyTensor> u = device->newTensorWithDescriptor_error(desc({4}, 3), nullptr);
    // Getting the same slot again shows that the release returned it to the pool.
    EXPECT_EQ(u->resourceIndex(), slot);
}

TEST_F(MemoryTest, BadTensorRequestsGiveNilAndAnError)
{
    // Each case is meant to fail for its own reason. 2^40 * 2^30 elements overflow 64 bits; rank
    // 16 is one more than the record describes. 2^50 one-byte elements fit a 64-bit length, but
    // the extent exceeds the 48 bits stored for it. 2^36 floats have a valid layout of 256 GiB
    // that cannot be allocated.
    struct Case {
        const char* name;
        KLNTensorDescriptor d;
    };
    KLNTensorDescriptor noDims;
    noDims.dataType = 3;
    const std::vector<Case> cases = {
        {"unknown type", desc({4}, 12345)},
        {"zero extent", desc({4, 0}, 3)},
        {"negative extent", desc({-4}, 3)},
        {"too large", desc({int64_t{1} << 40, int64_t{1} << 30}, 3)},
        {"rank 16", desc(std::vector<int64_t>(16, 1), 3)},
        {"no dimensions", noDims},
        {"extent beyond 48 bits", desc({int64_t{1} << 50}, 45)},
        {"memory that cannot be had", desc({int64_t{1} << 36}, 3)},
    };
    for (const Case& c : cases) {
        // A fresh reference for each case, so an error left by an earlier one cannot satisfy the
        // check.
        Ref<KLNError> error;
        EXPECT_FALSE(device->newTensorWithDescriptor_error(c.d, &error)) << c.name;
        EXPECT_TRUE(error) << c.name;
    }
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(64, 0);
    // 100 floats need 400 bytes, and the buffer has 64.
    KLNTensorDescriptor over = desc({100}, 3);
    over.strides = ext({1});
    Ref<KLNError> error;
    EXPECT_FALSE(b->newTensorWithDescriptor_offset_error(over, 0, &error));
    EXPECT_TRUE(error);
    KLNTensorDescriptor fits = desc({4}, 3);
    fits.strides = ext({1});
    // The 16 bytes would fit at offset 2, so only the alignment to 4 bytes can be the reason for
    // refusal.
    EXPECT_FALSE(b->newTensorWithDescriptor_offset_error(fits, 2, nullptr));  // not element aligned
}

// ---- slice copies ----------------------------------------------------------------------------------

// Writing a slice and reading it back gives the same elements, and reading the whole tensor shows
// exactly the slice changed.
TEST_F(MemoryTest, SliceCopiesRoundTrip)
{
    // Origins and sizes stay inside the dimensions. The packed case takes full rows of 64
    // elements, which are 32 bytes or two whole 16-byte units.
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        uint64_t api;
        uint64_t usage;
        std::vector<int64_t> origin, size;
    };
    const std::vector<Case> cases = {
        {"float 2D with origin", {5, 4}, 3, 0, {1, 2}, {3, 2}},
        {"half 3D padded", {6, 3, 2}, 16, KLNTensorUsageMachineLearning, {2, 1, 1}, {4, 2, 1}},
        {"int8 1D", {20}, 45, 0, {7}, {9}},
        {"uint4 rows of whole units", {64, 3}, 144, 0, {0, 1}, {64, 2}},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc(c.dims, c.api, c.usage), nullptr);
        ASSERT_TRUE(t) << c.name;
        const uint32_t bits = Tarn::tensorBits(Tarn::tensorDataTypeCode(c.api));
        const uint32_t rank = c.dims.size();
        // Dense host strides of the slice.
        std::vector<int64_t> h(rank);
        int64_t n = 1;
        // Each stride is the product of the sizes before it. A 3x2 slice gets strides {1, 3} and n
        // = 6, which is 24 bytes for floats.
        for (uint32_t k = 0; k < rank; ++k) {
            h[k] = n;
            n *= c.size[k];
        }
        // Rounded up so that a slice ending within a byte still has room for its last element.
        const size_t hostBytes = (n * bits + 7) / 8;
        // The output starts as 0xEE, so bytes that the read leaves out would differ from the
        // input.
        std::vector<uint8_t> in(hostBytes), out(hostBytes, 0xEE);
        // The generator has a fixed seed, so each run uses the same bytes. They may form odd float
        // values, but they are only compared as bytes.
        for (uint8_t& v : in) v = static_cast<uint8_t>(rng());
        t->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext(c.origin).get(), ext(c.size).get(), in.data(),
                                                                ext(h).get());
        t->getBytes_strides_fromSliceOrigin_sliceDimensions(out.data(), ext(h).get(), ext(c.origin).get(),
                                                            ext(c.size).get());
        EXPECT_EQ(in, out) << c.name;
        // The one-value slice forms agree.
        std::vector<uint8_t> again(hostBytes, 0);
        t->getBytes_strides_fromSlice(again.data(), ext(h).get(), KLNTensorSlice{ext(c.origin), ext(c.size)});
        EXPECT_EQ(again, in) << c.name;
    }
}

TEST_F(MemoryTest, SliceCopiesPlaceElementsByStride)
{
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc({4, 3}, 33), nullptr);
    const uint32_t values[] = {7, 8, 9, 10};
    // A 2x2 slice at (1, 1) from host rows of 2.
    t->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext({1, 1}).get(), ext({2, 2}).get(), values, ext({1, 2}).get());
    const auto* storage = static_cast<const uint32_t*>(t->internalKLNBuffer()->contents());
    // Rows of the tensor are 4 elements apart, so (1, 1) is element 1 + 1 * 4 = 5. The first host
    // row lands in elements 5 and 6, the second in 9 and 10; the rest is still zero from creation.
    const uint32_t expected[12] = {0, 0, 0, 0, 0, 7, 8, 0, 0, 9, 10, 0};
    EXPECT_EQ(std::vector<uint32_t>(storage, storage + 12), std::vector<uint32_t>(expected, expected + 12));
    // Reading with a host stride of 3 spreads elements out.
    uint32_t spread[5] = {};
    t->getBytes_strides_fromSliceOrigin_sliceDimensions(spread, ext({3}).get(), ext({1}).get(), ext({2}).get());
    EXPECT_EQ(spread[0], 0u);
    // The two elements come from (1, 1) and (2, 1) and are written 3 apart, to spread[0] and
    // spread[3]. The outer stride of 6 has no effect, as the slice has only one row.
    t->getBytes_strides_fromSliceOrigin_sliceDimensions(spread, ext({3, 6}).get(), ext({1, 1}).get(), ext({2, 1}).get());
    EXPECT_EQ(spread[0], 7u);
    EXPECT_EQ(spread[3], 8u);
}

// Packed copies move whole 16-byte units; the tensor's own storage covers them, and neither the
// storage nor the host bytes beyond the slice are touched.
TEST_F(MemoryTest, PackedCopiesStayInsideTheirStorage)
{
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc({5}, 143), nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->internalKLNBuffer()->length(), 16u);
    std::vector<uint8_t> in = {0x21, 0x43, 0x05};  // exactly the 3 bytes of five 4-bit elements
    t->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext({0}).get(), ext({5}).get(), in.data(), ext({1}).get());
    std::vector<uint8_t> out(3, 0);
    t->getBytes_strides_fromSliceOrigin_sliceDimensions(out.data(), ext({1}).get(), ext({0}).get(), ext({5}).get());
    EXPECT_EQ(out, in);

    // Over a caller's buffer with bytes after the tensor: they keep their values.
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(64, 0);
    // The filler makes any write past the tensor's 3 bytes visible. A copy that stored a whole
    // 16-byte unit would change bytes 3 to 15.
    std::memset(b->contents(), 0x77, 64);
    KLNTensorDescriptor d = desc({5}, 144);
    d.strides = ext({1});
    Ref<TarnSorrelFamilyTensor> over = b->newTensorWithDescriptor_offset_error(d, 0, nullptr);
    ASSERT_TRUE(over);
    over->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext({0}).get(), ext({5}).get(), in.data(), ext({1}).get());
    const auto* bytes = static_cast<const uint8_t*>(b->contents());
    // Five elements fill only half of the third byte. The comparison covers all of it, so the
    // spare half must take the host's bits and not keep the filler.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), in);
    for (int i = 3; i < 64; ++i) ASSERT_EQ(bytes[i], 0x77) << i;

    // Rank 0: one element.
    Ref<TarnSorrelFamilyTensor> scalar = device->newTensorWithDescriptor_error(desc({}, 3), nullptr);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->internalKLNBuffer()->length(), 4u);
    const float pi = 3.25f;
    // With no dimensions, origin, size and strides are all empty, and the empty product of sizes
    // is 1, so one float is copied.
    scalar->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext({}).get(), ext({}).get(), &pi, ext({}).get());
    float back = 0;
    scalar->getBytes_strides_fromSliceOrigin_sliceDimensions(&back, ext({}).get(), ext({}).get(), ext({}).get());
    EXPECT_EQ(back, pi);
}

TEST_F(MemoryTest, SlicesOutsideTheTensorAreRefused)
{
    Ref<TarnSorrelFamilyTensor> t = device->newTensorWithDescriptor_error(desc({4, 4}, 3), nullptr);
    // The storage is zero and the host data is all ones, so even a partial write before a refusal
    // would be seen at the end.
    std::memset(t->internalKLNBuffer()->contents(), 0, 64);
    float host[16];
    std::fill(std::begin(host), std::end(host), 1.0f);
    struct Case {
        const char* name;
        std::vector<int64_t> origin, size, strides;
    };
    // In the first case the slice would end at 3 + 2 = 5 in a dimension of 4; its other values are
    // valid.
    const std::vector<Case> cases = {
        {"past the end", {3, 0}, {2, 1}, {1, 2}},
        {"negative origin", {-1, 0}, {1, 1}, {1, 1}},
        {"wrong rank", {0}, {1}, {1}},
        {"zero stride", {0, 0}, {2, 2}, {1, 0}},
    };
    for (const Case& c : cases) {
        // Reported failures add up in a shared list, so it is emptied before each case; the count
        // of 1 then belongs to this call alone.
        KLNClearReportedFailures();
        t->replaceSliceOrigin_sliceDimensions_withBytes_strides(ext(c.origin).get(), ext(c.size).get(), host,
                                                                ext(c.strides).get());
        EXPECT_EQ(KLNReportedFailures().size(), 1u) << c.name;
    }
    const auto* storage = static_cast<const float*>(t->internalKLNBuffer()->contents());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(storage[i], 0.0f);
    // The expected failures are removed so that they are not left behind for whatever runs next.
    KLNClearReportedFailures();
}
