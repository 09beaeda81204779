// A classic function descriptor: names a function of a library and the archives to look it up in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/function_constant_values.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNFunctionDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, name, setName, {})
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
    KLN_PROPERTY(uint64_t, pipelineOptions, setPipelineOptions, 0)
    // A specialised function: its constant values and the name it gets.
    KLN_PROPERTY(Ref<KLNFunctionConstantValues>, constantValues, setConstantValues, nullptr)
    KLN_PROPERTY(std::string, specializedName, setSpecializedName, {})

public:
    static Ref<KLNFunctionDescriptor> functionDescriptor() { return makeRef<KLNFunctionDescriptor>(); }
};

// Option bits of a classic function descriptor.
inline constexpr uint64_t KLNFunctionOptionCompileToBinary = 1;
inline constexpr uint64_t KLNFunctionOptionFailOnBinaryArchiveMiss = 4;
inline constexpr uint64_t KLNFunctionOptionPipelineIndependent = 8;
