// A compiled API function, as far as pipelines link it and compile requests read it: its identity is the
// hash of its bit code; its name, label and type travel with compile requests and archive lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/uint256.h"

// Function types as compile requests and archive lookups carry them.
enum KLNFunctionType : uint64_t {
    KLNFunctionTypeVertex = 1,
    KLNFunctionTypeFragment = 2,
    KLNFunctionTypeKernel = 3,  // also tile functions
    KLNFunctionTypeVisible = 5,
    KLNFunctionTypeIntersection = 6,
    KLNFunctionTypeMesh = 7,
    KLNFunctionTypeObject = 8,
};

// A relocation a function carries, naming the variable it sets. The linker applies the two kinds below
// and skips any other.
class KLNFunctionRelocation : public KLNObject {
    KLN_PROPERTY(std::string, symbolName, setSymbolName, {})
};

// The named variable gets a buffer's GPU address plus an offset.
class KLNBufferRelocation final : public KLNFunctionRelocation {
    KLN_PROPERTY(uint64_t, bufferGPUAddress, setBufferGPUAddress, 0)
    KLN_PROPERTY(uint64_t, offset, setOffset, 0)
};

// The named variable gets constant bytes.
class KLNConstantRelocation final : public KLNFunctionRelocation {
    KLN_PROPERTY(Ref<KLNData>, data, setData, nullptr)
};

class KLNFunction final : public KLNObject {
    KLN_PROPERTY(KLNUINT256_t, bitCodeHash, setBitCodeHash, {})
    KLN_PROPERTY(std::string, name, setName, {})
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(KLNFunctionType, functionType, setFunctionType, KLNFunctionTypeKernel)
    // The options of the descriptor the function was made with (bit 0: compiled to a binary).
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
    // The driver's object attached to the function (its compiled form).
    KLN_PROPERTY(Ref<KLNObject>, vendorPrivate, setVendorPrivate, nullptr)
    KLN_PROPERTY(Ref<KLNData>, precompiledOutput, setPrecompiledOutput, nullptr)
    KLN_PROPERTY(Ref<KLNDebugInstrumentationData>, debugInstrumentationData, setDebugInstrumentationData, nullptr)
    KLN_PROPERTY(std::vector<Ref<KLNFunctionRelocation>>, relocations, setRelocations, {})
    // The dynamic libraries the function imports, as its library was built against them.
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, importedDynamicLibraries, setImportedDynamicLibraries, {})
};
