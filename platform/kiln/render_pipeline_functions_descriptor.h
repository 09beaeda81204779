// The functions an application adds to the stages of a render pipeline it derives: per stage, binary
// functions (classic function objects) and optional resource indices, one per function. The newer API's
// form names newer-generation binary functions instead.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kiln/function.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNRenderPipelineFunctionsDescriptor final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, vertexAdditionalBinaryFunctions, setVertexAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, fragmentAdditionalBinaryFunctions, setFragmentAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, tileAdditionalBinaryFunctions, setTileAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, meshAdditionalBinaryFunctions, setMeshAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, objectAdditionalBinaryFunctions, setObjectAdditionalBinaryFunctions, {})
    // Empty: no resource indices given for that stage.
    KLN_PROPERTY(std::vector<uint64_t>, vertexAdditionalBinaryFunctionResourceIndices,
                 setVertexAdditionalBinaryFunctionResourceIndices, {})
    KLN_PROPERTY(std::vector<uint64_t>, fragmentAdditionalBinaryFunctionResourceIndices,
                 setFragmentAdditionalBinaryFunctionResourceIndices, {})
    KLN_PROPERTY(std::vector<uint64_t>, tileAdditionalBinaryFunctionResourceIndices,
                 setTileAdditionalBinaryFunctionResourceIndices, {})
    KLN_PROPERTY(std::vector<uint64_t>, meshAdditionalBinaryFunctionResourceIndices,
                 setMeshAdditionalBinaryFunctionResourceIndices, {})
    KLN_PROPERTY(std::vector<uint64_t>, objectAdditionalBinaryFunctionResourceIndices,
                 setObjectAdditionalBinaryFunctionResourceIndices, {})
};

class KLN4RenderPipelineBinaryFunctionsDescriptor final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, vertexAdditionalBinaryFunctions, setVertexAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, fragmentAdditionalBinaryFunctions,
                 setFragmentAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, tileAdditionalBinaryFunctions, setTileAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, meshAdditionalBinaryFunctions, setMeshAdditionalBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, objectAdditionalBinaryFunctions,
                 setObjectAdditionalBinaryFunctions, {})
};
