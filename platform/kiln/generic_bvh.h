// The framework's request objects of the generic BVH export: a versioned sizes request that the driver
// fills with the byte size of each of the eight generic parts, and an export request naming the eight
// buffers (any may be nil) and the offsets the parts are written at.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/resource.h"

// Versions of the generic layout: 0x100 and up.
using KLNGenericBVHHeaderVersionSPI = uint64_t;
inline constexpr KLNGenericBVHHeaderVersionSPI KLNGenericBVHHeaderVersion1_0 = 0x100;

class KLNGenericBVHBufferSizesSPI final : public KLNObject {
public:
    KLN_PROPERTY(KLNGenericBVHHeaderVersionSPI, version, setVersion, 0)
    KLN_PROPERTY(uint64_t, headerBufferSize, setHeaderBufferSize, 0)
    KLN_PROPERTY(uint64_t, innerNodeBufferSize, setInnerNodeBufferSize, 0)
    KLN_PROPERTY(uint64_t, leafNodeBufferSize, setLeafNodeBufferSize, 0)
    KLN_PROPERTY(uint64_t, primitiveBufferSize, setPrimitiveBufferSize, 0)
    KLN_PROPERTY(uint64_t, geometryBufferSize, setGeometryBufferSize, 0)
    KLN_PROPERTY(uint64_t, instanceTransformBufferSize, setInstanceTransformBufferSize, 0)
    KLN_PROPERTY(uint64_t, perPrimitiveDataBufferSize, setPerPrimitiveDataBufferSize, 0)
    KLN_PROPERTY(uint64_t, controlPointBufferSize, setControlPointBufferSize, 0)
};

class KLNGenericBVHBuffersSPI final : public KLNObject {
public:
    KLN_PROPERTY(KLNGenericBVHHeaderVersionSPI, version, setVersion, 0)
    KLN_PROPERTY(Ref<KLNResource>, headerBuffer, setHeaderBuffer, nullptr)
    KLN_PROPERTY(uint64_t, headerBufferOffset, setHeaderBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, innerNodeBuffer, setInnerNodeBuffer, nullptr)
    KLN_PROPERTY(uint64_t, innerNodeBufferOffset, setInnerNodeBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, leafNodeBuffer, setLeafNodeBuffer, nullptr)
    KLN_PROPERTY(uint64_t, leafNodeBufferOffset, setLeafNodeBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, primitiveBuffer, setPrimitiveBuffer, nullptr)
    KLN_PROPERTY(uint64_t, primitiveBufferOffset, setPrimitiveBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, geometryBuffer, setGeometryBuffer, nullptr)
    KLN_PROPERTY(uint64_t, geometryBufferOffset, setGeometryBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, instanceTransformBuffer, setInstanceTransformBuffer, nullptr)
    KLN_PROPERTY(uint64_t, instanceTransformBufferOffset, setInstanceTransformBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, perPrimitiveDataBuffer, setPerPrimitiveDataBuffer, nullptr)
    KLN_PROPERTY(uint64_t, perPrimitiveDataBufferOffset, setPerPrimitiveDataBufferOffset, 0)
    KLN_PROPERTY(Ref<KLNResource>, controlPointBuffer, setControlPointBuffer, nullptr)
    KLN_PROPERTY(uint64_t, controlPointBufferOffset, setControlPointBufferOffset, 0)
};
