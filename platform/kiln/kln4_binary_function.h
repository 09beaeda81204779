// The newer API's binary functions: a visible or intersection function compiled once, ahead of the
// pipelines that link it; its descriptor; and the options of a compile request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/function.h"
#include "platform/kiln/kln4_archive.h"
#include "platform/kiln/kln4_function_descriptors.h"
#include "platform/kiln/kln4_pipeline_options.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

// The framework's part of a binary function: the relocations the application gives it.
class _KLN4BinaryFunction : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<KLNFunctionRelocation>>, relocations, setRelocations, {})

protected:
    _KLN4BinaryFunction() = default;
    ~_KLN4BinaryFunction() override = default;
};

// Option bits of a binary-function descriptor.
inline constexpr uint64_t KLN4BinaryFunctionOptionPipelineIndependent = 1ull << 1;

class KLN4BinaryFunctionDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, name, setName, {})
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, functionDescriptor, setFunctionDescriptor, nullptr)
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
    KLN_PROPERTY(Ref<KLN4PipelineOptions>, pipelineOptions, setPipelineOptions, nullptr)
};

// What a compile request may ask besides its descriptor: the archives to look compiled code up in.
class KLN4CompilerTaskOptions final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<_KLN4Archive>>, lookupArchives, setLookupArchives, {})
};
