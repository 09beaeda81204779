// Reflection of a compiled function, as the framework builds it from the compiler's reflection data:
// the function's arguments with, for buffers, the struct type of their element. Also the struct types
// that argument-buffer layouts are made from, and the relocations a function carries (buffer addresses
// and constant bytes the framework asks the driver to write into the compiled code).
//
// The reflection data format of this platform is text, one record per line; lines that are not
// argument records are ignored:
//   arg <index> <type> <isIndirectArgumentBuffer 0|1> <member count> (<id> <offset> <data type>)*
// Numbers are decimal. A malformed record ends the parse; the arguments read so far are kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNStructType;
class KLNArrayType;
class KLNArgument;

// One member of a struct type: its argument index ("id"), byte offset and data type.
struct KLNStructMember {
    uint32_t argumentIndex = 0;
    uint64_t offset = 0;
    uint32_t dataType = 0;
    // Argument-buffer members: the nested struct (data type 1) or array (data type 2), or the indirect
    // argument a resource or inline-constant member describes (null: none given).
    Ref<KLNStructType> structType;
    Ref<KLNArrayType> arrayType;
    Ref<KLNArgument> indirectArgumentType;
    friend bool operator==(const KLNStructMember&, const KLNStructMember&) = default;
};

class KLNStructType final : public KLNObject {
    KLN_PROPERTY(std::vector<KLNStructMember>, members, setMembers, {})
};

enum KLNArgumentType : uint32_t {
    KLNArgumentTypeBuffer = 0,
};

class KLNArgument final : public KLNObject {
    KLN_PROPERTY(uint32_t, index, setIndex, 0)
    KLN_PROPERTY(uint32_t, type, setType, KLNArgumentTypeBuffer)
    // The buffer's data type description says its element is an indirect argument buffer.
    KLN_PROPERTY(bool, bufferElementIsIndirectArgumentBuffer, setBufferElementIsIndirectArgumentBuffer, false)
    KLN_PROPERTY(Ref<KLNStructType>, bufferStructType, setBufferStructType, nullptr)
    // Argument-buffer layouts: an inline constant's data type, byte size and alignment.
    KLN_PROPERTY(uint32_t, indirectConstantDataType, setIndirectConstantDataType, 0)
    KLN_PROPERTY(uint64_t, indirectConstantDataSize, setIndirectConstantDataSize, 0)
    KLN_PROPERTY(uint64_t, indirectConstantAlignment, setIndirectConstantAlignment, 0)
};

// Argument-buffer layouts: an array member of a struct type, of `arrayLength` elements `stride` bytes
// apart; an element is a struct (element type 1), an array (2), a resource of one of the 8-byte slot
// types, or what its indirect argument describes.
class KLNArrayType final : public KLNObject {
    KLN_PROPERTY(uint64_t, arrayLength, setArrayLength, 0)
    KLN_PROPERTY(uint64_t, stride, setStride, 0)
    KLN_PROPERTY(uint32_t, elementType, setElementType, 0)
    KLN_PROPERTY(Ref<KLNStructType>, elementStructType, setElementStructType, nullptr)
    KLN_PROPERTY(Ref<KLNArrayType>, elementArrayType, setElementArrayType, nullptr)
    KLN_PROPERTY(Ref<KLNArgument>, elementIndirectArgumentType, setElementIndirectArgumentType, nullptr)
};

class KLNFunctionReflection final : public KLNObject {
public:
    // The reflection of a function of `functionType` built from the compiler's data (null data: none).
    static Ref<KLNFunctionReflection> newReflectionWithData_functionType_options(const KLNData* data,
                                                                               KLNFunctionType functionType,
                                                                               uint64_t options);
    // The data the compiler writes for these arguments (the inverse of the parse).
    static Ref<KLNData> dataForArguments(const std::vector<Ref<KLNArgument>>& arguments);

    KLN_PROPERTY(std::vector<Ref<KLNArgument>>, arguments, setArguments, {})
    KLN_PROPERTY(KLNFunctionType, functionType, setFunctionType, KLNFunctionTypeKernel)
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
};
