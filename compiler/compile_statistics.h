// A program variant's compile statistics record: the figures the compiler reports for the compiled
// code, as the performance statistics dictionary reports them. A plain value: copies are deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarn {

struct CompileStatistics {
    uint32_t temporaryRegisterCount = 0;
    uint32_t instructionCount = 0;
    float compilationTimeMs = 0;
    uint32_t uniformRegisterCount = 0;
    uint32_t aluCount = 0;
    uint32_t threadgroupAtomicCount = 0;
    uint32_t threadgroupLoadCount = 0;
    uint32_t threadgroupStoreCount = 0;
    uint32_t deviceAtomicCount = 0;
    uint32_t deviceLoadCount = 0;
    uint32_t deviceStoreCount = 0;
    uint32_t branchCount = 0;
    uint32_t textureReadCount = 0;
    uint32_t textureWriteCount = 0;
    uint32_t waitCount = 0;
    uint32_t fp16InstructionCount = 0;
    uint32_t fp32InstructionCount = 0;
    uint32_t int16InstructionCount = 0;
    uint32_t int32InstructionCount = 0;
    uint32_t spillsCount = 0;
    uint32_t threadInvariantSpillsCount = 0;
    uint32_t threadgroupMemory = 0;
    uint32_t constantCalculationTemporaryRegisterCount = 0;
    bool constantCalculationPhasePresent = false;
    std::vector<std::string> telemetryNames;
    std::vector<uint32_t> telemetryValues;  // parallel to telemetryNames
    std::string remarks;
};

}  // namespace Tarn
