// Stitched libraries: a function graph names the function it makes from other functions; the device
// makes a library holding one function per graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNFunctionStitchingGraph final : public KLNObject {
    KLN_PROPERTY(std::string, functionName, setFunctionName, {})

public:
    bool isEqual(const KLNFunctionStitchingGraph* other) const { return other && other->_functionName == _functionName; }
};

// Fail the stitching when a function is missing from every binary archive given.
inline constexpr uint64_t KLNStitchedLibraryOptionFailOnBinaryArchiveMiss = 1;

class KLNStitchedLibraryDescriptor final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<KLNFunctionStitchingGraph>>, functionGraphs, setFunctionGraphs, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, functions, setFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
};
