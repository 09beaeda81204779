#include "memory/tarna_tensor.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"

namespace Tarn {

namespace TensorStateFields {
const uint8_t kTensorDataTypeBitSize[kTensorDataTypeCodeCount] = {64, 32, 32, 16, 16, 8, 8, 8, 8,  8,  8, 2, 2,
                                                                  3,  3,  4,  4,  8, 8, 16, 16, 32, 32, 8, 8};
const uint8_t kTensorDataTypeSize[kTensorDataTypeCodeCount] = {8, 4, 4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1,
                                                               1, 1, 1, 1, 1, 1, 2, 2, 4, 4, 1, 1};
const uint8_t kTensorDataTypeAlignment[kTensorDataTypeCodeCount] = {8,  4,  4, 2, 2, 1, 1, 1, 1, 1, 1, 16, 16,
                                                                    24, 24, 16, 16, 1, 1, 2, 2, 4, 4, 1, 1};
}  // namespace TensorStateFields

namespace {

struct ApiCode {
    uint64_t api;
    TarnTensorDataType code;
};
constexpr ApiCode kApiCodes[] = {{3, 1},   {121, 3}, {16, 4},  {144, 15}, {143, 16}, {49, 17},
                                 {45, 18}, {41, 19}, {37, 20}, {33, 21},  {29, 22}};

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b ? 1 : 0); }
uint64_t roundUp(uint64_t a, uint64_t b) { return ceilDiv(a, b) * b; }

}  // namespace

TarnTensorDataType tensorDataTypeCode(uint64_t apiDataType)
{
    for (const ApiCode& c : kApiCodes)
        if (c.api == apiDataType) return c.code;
    return kTensorDataTypeUnsupported;
}

uint64_t dataType(TarnTensorDataType code)
{
    for (const ApiCode& c : kApiCodes)
        if (c.code == code) return c.api;
    return 0;
}

bool isPackedTensorDataType(TarnTensorDataType code)
{
    return (code >= 7 && code <= 16 && code != 10);
}

uint32_t packedTensorDataTypeBits(TarnTensorDataType code)
{
    static constexpr uint8_t bits[] = {6, 6, 4, 8, 2, 2, 3, 3, 4, 4};  // codes 7 to 16
    return code >= 7 && code <= 16 ? bits[code - 7] : 0;
}

// ---- hardware descriptor ---------------------------------------------------------------------------

TensorDescriptorRecord TensorDescriptor::pack() const
{
    using L = TensorDescriptorLayout;
    TensorDescriptorRecord b;
    const uint32_t r = std::min(rank, kTensorMaxDescribedRank);
    b.set(L::address, gpuAddress);
    for (uint32_t k = 0; k < r; ++k) {
        b.set(L::extentLow(k), extents[k] & 0xFFFFFFFF);
        b.set(L::extentHigh(k), (extents[k] >> 32) & 0xFFFF);
    }
    for (uint32_t k = 1; k < r; ++k) {
        b.set(L::strideLow(k), byteStrides[k] & 0xFFFFFFFF);
        b.set(L::strideHigh(k), (byteStrides[k] >> 32) & 0xFFFF);
    }
    b.set(L::typeCode, typeCode & 31u);
    if (r) b.set(L::stride0, byteStrides[0]);
    b.set(L::rank, rank & 0xFFu);
    b.set(L::bytesPerElement, bytesPerElement);
    return b;
}

TensorDescriptor TensorDescriptor::unpack(const TensorDescriptorRecord& b)
{
    using L = TensorDescriptorLayout;
    TensorDescriptor d;
    d.gpuAddress = b.get(L::address);
    d.rank = static_cast<uint32_t>(b.get(L::rank));
    d.typeCode = static_cast<TarnTensorDataType>(b.get(L::typeCode));
    d.bytesPerElement = static_cast<uint8_t>(b.get(L::bytesPerElement));
    const uint32_t r = std::min(d.rank, kTensorMaxDescribedRank);
    for (uint32_t k = 0; k < r; ++k) d.extents[k] = b.get(L::extentLow(k)) | b.get(L::extentHigh(k)) << 32;
    for (uint32_t k = 1; k < r; ++k) d.byteStrides[k] = b.get(L::strideLow(k)) | b.get(L::strideHigh(k)) << 32;
    if (r) d.byteStrides[0] = b.get(L::stride0);
    return d;
}

// ---- layout ----------------------------------------------------------------------------------------

bool computeTensorLayout(uint32_t rank, const int64_t* e, TarnTensorDataType type, uint64_t usage, TensorLayout* out)
{
    const uint64_t b = tensorBits(type);
    if (!b || rank > 16 || !out) return false;
    const bool packed = isPackedTensorDataType(type) && b < 8;
    const uint64_t align = tensorAlignment(type);
    TensorLayout l;
    if (rank == 0) {
        // One element: its bytes (a packed element's whole alignment unit, which a copy moves).
        l.length = packed ? roundUp(ceilDiv(b, 8), align) : ceilDiv(b, 8);
        *out = l;
        return true;
    }
    l.strides[0] = 1;
    for (uint32_t k = 1; k < rank; ++k) {
        unsigned __int128 s = static_cast<unsigned __int128>(l.strides[k - 1]) * static_cast<uint64_t>(e[k - 1]);
        if (k == 1) {
            if (usage & KLNTensorUsageMachineLearning) s = roundUp(static_cast<uint64_t>(e[0]) * b, 512) / b;
            if (type == 15 || type == 16) s = roundUp(static_cast<uint64_t>(s) * b, align * 8) / b;
        }
        if (s >> 62) return false;
        l.strides[k] = static_cast<int64_t>(s);
    }
    unsigned __int128 bits = static_cast<unsigned __int128>(b) * static_cast<uint64_t>(l.strides[rank - 1]) *
                             static_cast<uint64_t>(e[rank - 1]);
    if (bits >> 64) return false;
    uint64_t bits64 = static_cast<uint64_t>(bits);
    if (rank == 1 && (usage & KLNTensorUsageMachineLearning)) bits64 = roundUp(bits64, 512);
    // Whole bytes, and for packed types whole alignment units: slice copies move whole units.
    l.length = ceilDiv(bits64, 8);
    if (packed) l.length = roundUp(l.length, align);
    *out = l;
    return true;
}

KLNSizeAndAlign tensorSizeAndAlign(const KLNTensorDescriptor& d)
{
    const TarnTensorDataType code = tensorDataTypeCode(d.dataType);
    const uint64_t b = tensorBits(code);
    if (!b || !d.dimensions) return {};
    const uint64_t r = d.dimensions->rank();
    KLNSizeAndAlign s;
    s.align = tensorAlignment(code);
    if (r == 0) {
        s.size = ceilDiv(b, 8);
        return s;
    }
    int64_t stride;
    if (d.strides && d.strides->rank() == r) {
        stride = d.strides->extentAtDimensionIndex(r - 1);
    } else {
        // Without strides of its own the tensor is dense.
        stride = 1;
        for (uint64_t k = 0; k + 1 < r; ++k) stride *= d.dimensions->extentAtDimensionIndex(k);
    }
    s.size = ceilDiv(static_cast<uint64_t>(d.dimensions->extentAtDimensionIndex(r - 1)) * static_cast<uint64_t>(stride) * b, 8);
    return s;
}

// ---- core object -----------------------------------------------------------------------------------

std::unique_ptr<Tensor> Tensor::create(TensorStateMempool& pool, uint64_t gpuAddress, uint8_t* cpuAddress,
                                       uint64_t length, uint32_t rank, const int64_t* extents,
                                       const int64_t* elementStrides, uint64_t elementOffset, TarnTensorDataType type,
                                       TarnSorrelFamilyTensor* apiTensor, uint32_t resourceIndex)
{
    if (rank > kTensorMaxDescribedRank || type >= kTensorDataTypeCodeCount) return nullptr;
    std::unique_ptr<Tensor> t(new Tensor);
    t->_gpuAddress = gpuAddress;
    t->_cpuAddress = cpuAddress;
    t->_length = length;
    t->_type = type;
    t->_elementOffset = elementOffset;
    t->_pool = &pool;
    t->_apiTensor = apiTensor;
    t->_slot = MempoolCore::RangeAllocation(pool, 1, resourceIndex);
    if (!t->_slot) return nullptr;

    const uint32_t bits = tensorBits(type);
    const uint32_t bytes = tensorBytes(type);
    TensorDescriptor& d = t->_descriptor;
    // The first element's address follows the copies' rule: sub-byte elements are bits, not bytes, apart.
    d.gpuAddress = gpuAddress + (bits < 8 ? elementOffset * bits / 8 : elementOffset * bytes);
    d.rank = rank;
    d.typeCode = type;
    d.bytesPerElement = static_cast<uint8_t>(bytes);
    for (uint32_t k = 0; k < rank; ++k) {
        d.extents[k] = static_cast<uint64_t>(extents[k]);
        d.byteStrides[k] = (uint64_t{bits} * static_cast<uint64_t>(elementStrides[k]) + 7) / 8;
    }
    const TensorDescriptorRecord packed = d.pack();
    {
        SysUnfairLockGuard g(pool.lock());
        uint8_t* slot = pool.slotAddressLocked(0, t->_slot.index());
        uint8_t* object = pool.hostSlotLocked(t->_slot.index());
        // A caller-chosen index outside the table's storage has nowhere to go.
        if (!slot || !object) return nullptr;
        std::memcpy(slot, packed.bytes, sizeof packed.bytes);
        std::memcpy(object, &apiTensor, sizeof apiTensor);
    }
    return t;
}

Tensor::~Tensor()
{
    if (_pool && _slot) {
        SysUnfairLockGuard g(_pool->lock());
        // Lookups by resource identifier must not find a tensor that is gone.
        if (uint8_t* object = _pool->hostSlotLocked(_slot.index())) {
            TarnSorrelFamilyTensor* current;
            std::memcpy(&current, object, sizeof current);
            if (current == _apiTensor) std::memset(object, 0, sizeof current);
        }
    }
}

uint64_t Tensor::elementStride(uint32_t k) const
{
    const bool packed = isPackedTensorDataType(_type);
    const uint32_t bytes = std::max<uint32_t>(_descriptor.bytesPerElement, 1);
    if (k == 0) return packed ? 1 : _descriptor.byteStrides[0] / bytes;
    if (k >= _descriptor.rank) return 0;
    return packed ? _descriptor.byteStrides[k] * 8 / std::max<uint32_t>(packedTensorDataTypeBits(_type), 1)
                  : _descriptor.byteStrides[k] / bytes;
}

bool Tensor::copySlice(const int64_t* o, const int64_t* d, uint32_t sliceRank, void* hostPtr, const int64_t* h,
                       uint32_t hostRank, bool toTensor)
{
    const uint32_t rank = _descriptor.rank;
    if (sliceRank != rank || !hostPtr || !_cpuAddress || (rank && hostRank != rank)) return false;
    for (uint32_t k = 0; k < rank; ++k) {
        const uint64_t e = _descriptor.extents[k];
        if (o[k] < 0 || d[k] <= 0 || h[k] <= 0 || static_cast<uint64_t>(o[k]) > e ||
            static_cast<uint64_t>(d[k]) > e - static_cast<uint64_t>(o[k]))
            return false;
    }
    const uint64_t bits = tensorBits(_type);
    const uint64_t bytes = tensorBytes(_type);
    const uint64_t align = tensorAlignment(_type);
    const bool packed = isPackedTensorDataType(_type) && bits < 8;

    uint64_t t0 = _elementOffset;
    for (uint32_t k = 0; k < rank; ++k) t0 += static_cast<uint64_t>(o[k]) * elementStride(k);
    const uint64_t startByte = packed ? t0 * bits / 8 : t0 * bytes;
    if (startByte >= _length) return false;
    uint8_t* const start = _cpuAddress + startByte;
    uint8_t* const tensorEnd = _cpuAddress + _length;
    uint8_t* const host = static_cast<uint8_t*>(hostPtr);

    // The host region the slice describes; widened runs never reach past it.
    const uint64_t u = packed ? align * 8 / bits : 1;
    uint64_t hostElems = 1;
    if (rank) {
        const uint64_t d0 = static_cast<uint64_t>(d[0]);
        if (!packed) hostElems = 1 + (d0 - 1) * static_cast<uint64_t>(h[0]);
        else if (toTensor) hostElems = d0;
        else hostElems = (d0 - 1) / u * u * static_cast<uint64_t>(h[0]) + ((d0 - 1) % u + 1);
        for (uint32_t k = 1; k < rank; ++k) hostElems += static_cast<uint64_t>(d[k] - 1) * static_cast<uint64_t>(h[k]);
    }
    uint8_t* const hostEnd = host + (packed ? ceilDiv(hostElems * bits, 8) : hostElems * bytes);

    auto move = [&](uint8_t* hp, uint8_t* tp, uint64_t n) {
        if (hp >= hostEnd || tp >= tensorEnd) return;
        n = std::min<uint64_t>({n, static_cast<uint64_t>(hostEnd - hp), static_cast<uint64_t>(tensorEnd - tp)});
        if (toTensor) std::memcpy(tp, hp, n);
        else std::memcpy(hp, tp, n);
    };
    // Bytes of a run of m packed elements from element index i, widened to whole alignment units.
    auto runStart = [&](uint64_t i) {
        uint64_t s = i * bits / 8;
        return align >= 2 ? s / align * align : s;
    };
    auto runEnd = [&](uint64_t i, uint64_t m) {
        uint64_t e = ceilDiv((i + m) * bits, 8);
        return align >= 2 ? roundUp(e, align) : e;
    };

    if (rank == 0) {
        move(host, start, packed ? runEnd(0, u) : bytes);
        return true;
    }
    const uint64_t s0 = packed ? 1 : elementStride(0);
    auto dim0 = [&](uint64_t hostIdx, uint64_t tensIdx) {
        const uint64_t n = static_cast<uint64_t>(d[0]);
        if (!packed) {
            for (uint64_t i = 0; i < n; ++i)
                move(host + (hostIdx + i * static_cast<uint64_t>(h[0])) * bytes, start + (tensIdx + i * s0) * bytes, bytes);
            return;
        }
        for (uint64_t done = 0; done < n;) {
            const uint64_t m = std::min(u, n - done);
            const uint64_t te = tensIdx + done;
            const uint64_t he = toTensor ? hostIdx + done : hostIdx + done * static_cast<uint64_t>(h[0]);
            const uint64_t ts = runStart(te);
            move(host + runStart(he), start + ts, runEnd(te, m) - ts);
            done += m;
        }
    };
    auto walk = [&](auto& self, uint32_t k, uint64_t hostIdx, uint64_t tensIdx) -> void {
        if (k == 0) {
            dim0(hostIdx, tensIdx);
            return;
        }
        const uint64_t ts = k < rank ? elementStride(k) : 0;
        for (int64_t i = 0; i < d[k]; ++i)
            self(self, k - 1, hostIdx + static_cast<uint64_t>(i) * static_cast<uint64_t>(h[k]),
                 tensIdx + static_cast<uint64_t>(i) * ts);
    };
    walk(walk, rank - 1, 0, 0);
    return true;
}

}  // namespace Tarn

// ---- API tensor ------------------------------------------------------------------------------------

bool TarnSorrelFamilyTensor::attachStorage(TarnSorrelFamilyBuffer* buffer, TarnSorrelFamilyDevice* device, uint32_t rank,
                                           const int64_t* dims, const int64_t* strides, uint64_t offset,
                                           Tarn::TarnTensorDataType dataType, uint64_t usage, uint32_t resourceIndex)
{
    // initWithBuffer releases this object itself when it fails.
    if (!initWithBuffer(buffer)) return false;
    std::unique_ptr<Tarn::Tensor> impl = Tarn::Tensor::create(
        *device->_impl->_tensorStatePool, buffer->_res.gpuAddress, static_cast<uint8_t*>(buffer->_res.cpuAddress),
        buffer->length(), rank, dims, strides, offset, dataType, this, resourceIndex);
    if (!impl) {
        release();
        return false;
    }
    _impl = std::move(impl);
    _usage = usage;
    return true;
}

TarnSorrelFamilyTensor* TarnSorrelFamilyTensor::initWithDevice_length_rank_dims_strides_offset_dataType_usage(
    TarnSorrelFamilyDevice* device, uint64_t length, uint32_t rank, const int64_t* dims, const int64_t* strides,
    uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage)
{
    return initWithDevice_length_rank_dims_strides_offset_dataType_usage_resourceIndex_storageMode_resourceOptions(
        device, length, rank, dims, strides, offset, dataType, usage, 0, 0, 0);
}

TarnSorrelFamilyTensor* TarnSorrelFamilyTensor::initWithDevice_length_rank_dims_strides_offset_dataType_usage_resourceIndex_storageMode_resourceOptions(
    TarnSorrelFamilyDevice* device, uint64_t length, uint32_t rank, const int64_t* dims, const int64_t* strides,
    uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage, uint32_t resourceIndex, uint64_t storageMode,
    uint64_t resourceOptions)
{
    Ref<TarnSorrelFamilyBuffer> buffer;
    if (device && device->_impl) {
        KLNBufferDescriptor bd;
        bd.length = length;
        bd.resourceOptions = resourceOptions | ((storageMode << 4) & 0xFF);
        buffer = device->newBufferWithDescriptor(bd);
    }
    if (!buffer) {
        release();
        return nullptr;
    }
    if (!attachStorage(buffer.get(), device, rank, dims, strides, offset, dataType, usage, resourceIndex)) return nullptr;
    _internalKLNBuffer = std::move(buffer);
    return this;
}

TarnSorrelFamilyTensor* TarnSorrelFamilyTensor::initWithBuffer_device_rank_dims_strides_offset_dataType_usage_resourceIndex(
    TarnSorrelFamilyBuffer* buffer, TarnSorrelFamilyDevice* device, uint32_t rank, const int64_t* dims,
    const int64_t* strides, uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage, uint32_t resourceIndex)
{
    if (!buffer || !device || !device->_impl) {
        release();
        return nullptr;
    }
    if (!attachStorage(buffer, device, rank, dims, strides, offset, dataType, usage, resourceIndex)) return nullptr;
    _buffer = Ref<TarnSorrelFamilyBuffer>(buffer);
    return this;
}

void TarnSorrelFamilyTensor::copy(const KLNTensorExtents* origin, const KLNTensorExtents* dims, void* bytes,
                                  const KLNTensorExtents* strides, bool toTensor, const char* method)
{
    const uint32_t rank = _impl ? _impl->descriptor().rank : 0;
    bool ok = _impl && origin && dims && origin->rank() == rank && dims->rank() == rank && (rank == 0 || strides);
    if (ok) {
        int64_t o[16], d[16], h[16];
        for (uint32_t k = 0; k < rank; ++k) {
            o[k] = origin->extentAtDimensionIndex(k);
            d[k] = dims->extentAtDimensionIndex(k);
            h[k] = strides->extentAtDimensionIndex(k);
        }
        ok = _impl->copySlice(o, d, rank, bytes, h, strides ? static_cast<uint32_t>(strides->rank()) : 0, toTensor);
    }
    if (!ok) KLNReportFailure(method, __LINE__, "slice lies outside the tensor or does not match its rank");
}

void TarnSorrelFamilyTensor::replaceSliceOrigin_sliceDimensions_withBytes_strides(const KLNTensorExtents* origin,
                                                                                const KLNTensorExtents* dims,
                                                                                const void* bytes,
                                                                                const KLNTensorExtents* strides)
{
    copy(origin, dims, const_cast<void*>(bytes), strides, true, "-[TarnSorrelFamilyTensor replaceSliceOrigin:sliceDimensions:withBytes:strides:]");
}

void TarnSorrelFamilyTensor::replaceSlice_withBytes_strides(const KLNTensorSlice& slice, const void* bytes,
                                                            const KLNTensorExtents* strides)
{
    copy(slice.origin.get(), slice.dimensions.get(), const_cast<void*>(bytes), strides, true,
         "-[TarnSorrelFamilyTensor replaceSlice:withBytes:strides:]");
}

void TarnSorrelFamilyTensor::getBytes_strides_fromSliceOrigin_sliceDimensions(void* bytes,
                                                                             const KLNTensorExtents* strides,
                                                                             const KLNTensorExtents* origin,
                                                                             const KLNTensorExtents* dims)
{
    copy(origin, dims, bytes, strides, false, "-[TarnSorrelFamilyTensor getBytes:strides:fromSliceOrigin:sliceDimensions:]");
}

void TarnSorrelFamilyTensor::getBytes_strides_fromSlice(void* bytes, const KLNTensorExtents* strides,
                                                        const KLNTensorSlice& slice)
{
    copy(slice.origin.get(), slice.dimensions.get(), bytes, strides, false,
         "-[TarnSorrelFamilyTensor getBytes:strides:fromSlice:]");
}

Ref<KLNTensorExtents> TarnSorrelFamilyTensor::dimensions() const
{
    if (!_impl) return nullptr;
    const Tarn::TensorDescriptor& d = _impl->descriptor();
    int64_t e[16];
    for (uint32_t k = 0; k < d.rank; ++k) e[k] = static_cast<int64_t>(d.extents[k]);
    return KLNTensorExtents::initWithRank_extents(d.rank, e);
}

Ref<KLNTensorExtents> TarnSorrelFamilyTensor::strides() const
{
    if (!_impl || _internalKLNBuffer) return nullptr;
    const uint32_t rank = _impl->descriptor().rank;
    int64_t s[16];
    for (uint32_t k = 0; k < rank; ++k) s[k] = static_cast<int64_t>(_impl->elementStride(k));
    return KLNTensorExtents::initWithRank_extents(rank, s);
}

uint64_t TarnSorrelFamilyTensor::offset() const
{
    if (!_impl || _internalKLNBuffer) return 0;
    const uint32_t bits = Tarn::tensorBits(_impl->typeCode());
    return bits >= 8 ? _impl->elementOffset() * Tarn::tensorBytes(_impl->typeCode()) : _impl->elementOffset() * bits / 8;
}

uint64_t TarnSorrelFamilyTensor::dataType() const
{
    return _impl ? Tarn::dataType(_impl->typeCode()) : 0;
}

TarnSorrelFamilyTensor::~TarnSorrelFamilyTensor()
{
    _internalKLNBuffer = nullptr;
    _impl.reset();
}

// ---- buffers' tensor views -------------------------------------------------------------------------

Ref<TarnSorrelFamilyTensor> TarnSorrelFamilyBuffer::newTensorWithDescriptor_offset_error(const KLNTensorDescriptor& d,
                                                                                        uint64_t offset,
                                                                                        Ref<KLNError>* error)
{
    auto* device = dynamic_cast<TarnSorrelFamilyDevice*>(this->device());
    if (!device) return nullptr;
    return device->newTensorWithBuffer_descriptor_offset_strides_error(this, d, offset, d.strides.get(), error);
}
