// The newer API's pipeline options: what a Kiln4 pipeline descriptor asks of the compile (reflection,
// validation, instrumentation, a register limit, plug-in data).
#pragma once

#include <cstdint>

#include "platform/kiln/data.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

// Bits of `shaderReflection`.
enum KLN4ShaderReflection : uint64_t {
    // The empty mask: test for it with ==, since a bitwise and with 0 is always 0.
    KLN4ShaderReflectionNone = 0,
    // These are flags to combine: asking for both kinds of information gives 1 | 2 = 3.
    KLN4ShaderReflectionBindingInfo = 1 << 0,
    KLN4ShaderReflectionBufferTypeInfo = 1 << 1,
};

// Values of `shaderValidation`.
enum KLN4ShaderValidation : int64_t {
    // Exclusive values, not bits to combine.
    KLN4ShaderValidationDefault = 0,
    KLN4ShaderValidationEnabled = 1,
    // Nonzero although it means off, so a truth test cannot replace a comparison.
    KLN4ShaderValidationDisabled = 2,
};

// Which checks shader validation makes.
class KLN4ShaderValidationConfig final : public KLNObject {
    // Every check starts off, so attaching a fresh config asks for none of them, which differs
    // from leaving the config null in the options.
    KLN_PROPERTY(bool, enableBoundsChecking, setEnableBoundsChecking, false)
    KLN_PROPERTY(bool, enableThreadgroupMemoryChecks, setEnableThreadgroupMemoryChecks, false)
    KLN_PROPERTY(bool, enableTextureChecks, setEnableTextureChecks, false)
    KLN_PROPERTY(bool, enableResourceUsageValidation, setEnableResourceUsageValidation, false)
    KLN_PROPERTY(bool, enableStackOverflow, setEnableStackOverflow, false)
};

// A pipeline descriptor starts with one of these, a binary function descriptor with null.
class KLN4PipelineOptions final : public KLNObject {
    // Buffer index 0 is the default and also a possible index, so enablePostVertexDump, not the
    // index, tells whether a dump is wanted.
    KLN_PROPERTY(uint64_t, shaderReflection, setShaderReflection, KLN4ShaderReflectionNone)
    KLN_PROPERTY(int64_t, shaderValidation, setShaderValidation, KLN4ShaderValidationDefault)
    KLN_PROPERTY(bool, enablePerformanceStatistics, setEnablePerformanceStatistics, false)
    KLN_PROPERTY(bool, enablePostVertexDump, setEnablePostVertexDump, false)
    KLN_PROPERTY(uint64_t, postVertexDumpBufferIndex, setPostVertexDumpBufferIndex, 0)
    KLN_PROPERTY(bool, enablePostMeshDump, setEnablePostMeshDump, false)
    KLN_PROPERTY(bool, enableAccelerationStructureViewerInstrumentation,
                 setEnableAccelerationStructureViewerInstrumentation, false)
    // Null: validation checks as the environment says.
    KLN_PROPERTY(Ref<KLN4ShaderValidationConfig>, shaderValidationConfig, setShaderValidationConfig, nullptr)
    KLN_PROPERTY(bool, enableResourcePatchingInstrumentation, setEnableResourcePatchingInstrumentation, false)
    KLN_PROPERTY(bool, enableResourceUsageInstrumentation, setEnableResourceUsageInstrumentation, false)
    // 0: no limit.
    KLN_PROPERTY(uint64_t, maxNumRegisters, setMaxNumRegisters, 0)
    KLN_PROPERTY(Ref<KLNData>, pluginData, setPluginData, nullptr)
};
