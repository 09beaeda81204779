// Keys of the framework's compile-time statistics and pipeline performance dictionaries, and the
// framework function that adds the compiler service's own figures.
#pragma once

#include "platform/kiln/data.h"
#include "platform/kiln/mutable_dictionary.h"

#include <string>
#include <vector>

inline constexpr const char* KLNCompileTimeStatisticsKeyFunctionName = "FunctionName";
inline constexpr const char* KLNCompileTimeStatisticsKeyOptimization = "Optimization";
inline constexpr const char* KLNCompileTimeStatisticsKeyCachedFunction = "CachedFunction";
inline constexpr const char* KLNCompileTimeStatisticsKeyCompilerTotal = "CompilerTotal";
inline constexpr const char* KLNCompileTimeStatisticsKeyTranslator = "Translator";
inline constexpr const char* KLNCompileTimeStatisticsKeyDriverTotal = "DriverTotal";
inline constexpr const char* KLNCompileTimeStatisticsKeyBackend = "Backend";
inline constexpr const char* KLNCompileTimeStatisticsKeyKLNCompilerService = "KLNCompilerService";
// Added by _KLNAddCompilerServiceCompileTimeStats.
inline constexpr const char* KLNCompileTimeStatisticsKeyServiceQueued = "ServiceQueued";
inline constexpr const char* KLNCompileTimeStatisticsKeyServiceServing = "ServiceServing";

// Keys of the pipeline-level dictionaries: total time, the per-kind collections, the per-stage entries.
inline constexpr const char* KLNCompileTimeStatisticsKeyPipelineTotal = "PipelineTotal";
inline constexpr const char* KLNCompileTimeStatisticsKeyPipelinesRender = "PipelinesRender";
inline constexpr const char* KLNCompileTimeStatisticsKeyPipelinesCompute = "PipelinesCompute";
inline constexpr const char* KLNPipelinePerformanceKeyVertexShader = "VertexShader";
inline constexpr const char* KLNPipelinePerformanceKeyFragmentShader = "FragmentShader";
inline constexpr const char* KLNPipelinePerformanceKeyCompileTimeStatistics = "CompileTimeStatistics";

inline constexpr const char* KLNPipelinePerformanceKeyCompilationTime = "CompilationTime";
inline constexpr const char* KLNPipelinePerformanceKeyTemporaryRegisterCount = "TemporaryRegisterCount";
inline constexpr const char* KLNPipelinePerformanceKeyInstructionCount = "InstructionCount";
inline constexpr const char* KLNPipelinePerformanceKeyUniformRegisterCount = "UniformRegisterCount";
inline constexpr const char* KLNPipelinePerformanceKeyALUCount = "ALUCount";
inline constexpr const char* KLNPipelinePerformanceKeyThreadgroupAtomicCount = "ThreadgroupAtomicCount";
inline constexpr const char* KLNPipelinePerformanceKeyThreadgroupLoadCount = "ThreadgroupLoadCount";
inline constexpr const char* KLNPipelinePerformanceKeyThreadgroupStoreCount = "ThreadgroupStoreCount";
inline constexpr const char* KLNPipelinePerformanceKeyDeviceAtomicCount = "DeviceAtomicCount";
inline constexpr const char* KLNPipelinePerformanceKeyDeviceLoadCount = "DeviceLoadCount";
inline constexpr const char* KLNPipelinePerformanceKeyDeviceStoreCount = "DeviceStoreCount";
inline constexpr const char* KLNPipelinePerformanceKeyBranchCount = "BranchCount";
inline constexpr const char* KLNPipelinePerformanceKeyTextureReadCount = "TextureReadCount";
inline constexpr const char* KLNPipelinePerformanceKeyTextureWriteCount = "TextureWriteCount";
inline constexpr const char* KLNPipelinePerformanceKeySpillsCount = "SpillsCount";
inline constexpr const char* KLNPipelinePerformanceKeyThreadInvariantSpillsCount = "ThreadInvariantSpillsCount";
inline constexpr const char* KLNPipelinePerformanceKeyWaitCount = "WaitCount";
inline constexpr const char* KLNPipelinePerformanceKeyThreadgroupMemory = "ThreadgroupMemory";
inline constexpr const char* KLNPipelinePerformanceKeyFP16InstructionCount = "FP16InstructionCount";
inline constexpr const char* KLNPipelinePerformanceKeyFP32InstructionCount = "FP32InstructionCount";
inline constexpr const char* KLNPipelinePerformanceKeyINT16InstructionCount = "INT16InstructionCount";
inline constexpr const char* KLNPipelinePerformanceKeyINT32InstructionCount = "INT32InstructionCount";

// Adds the compiler service's figures of one compile (time queued and serving, unsigned 64-bit numbers)
// to the dictionary. Data that is null or shorter than the service's record adds nothing.
void _KLNAddCompilerServiceCompileTimeStats(KLNMutableDictionary* dictionary, const KLNData* serviceStatistics);

// Whether the framework collects compile performance statistics (off unless a test or tool turns it on).
bool KLNCompilePerformanceStatisticsEnabled();
void KLNSetCompilePerformanceStatisticsEnabled(bool enabled);

// Hands one pipeline's statistics dictionary to the framework's collection under the kind's key
// (KLNCompileTimeStatisticsKeyPipelinesRender or ...PipelinesCompute). The collection keeps a reference.
void _KLNAddCompilePipelinePerformanceStatistics(KLNMutableDictionary* statistics, const char* kindKey);
// The collection in the order added: (kind key, dictionary). Clearing it is for tests.
struct KLNCollectedPipelineStatistics {
    std::string kindKey;
    Ref<KLNMutableDictionary> statistics;
};
std::vector<KLNCollectedPipelineStatistics> KLNCollectedCompilePipelinePerformanceStatistics();
void KLNClearCollectedCompilePipelinePerformanceStatistics();
