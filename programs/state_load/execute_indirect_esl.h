// What the stages use around the execute-indirect program of their state-load state
// (ProgramVariantESLState::setupExecuteIndirectESL, execute_indirect_esl.cpp): the stage-memory word of a
// load-shader header, the launch words of a placed execute-indirect program, and its re-placement after
// the header's figures changed.
//
// A stage calls, in its constructor and only when the pipeline supports indirect command buffers:
//   auto offsets = buildDriverEIOffsets(reply, stageTable);            // driver_ei_offset.h
//   if (offsets) state.setupExecuteIndirectESL<false>(reply, layouts, profile, *offsets, true, heaps, form);
// and afterwards reads `executeIndirect` (placed when its `programAllocation` is set). The program is
// placed in the indirect-command-buffer code heap; `executeIndirect.programAddress` is where indirect
// execution sees it (the allocation's GPU address + 2^36), the address an indirect command branches to.
#pragma once

#include <array>
#include <cstdint>

#include "programs/state_load/driver_ei_offset.h"

namespace Tarn {

class ESLStateLoadEncoderGen2;
class ProgramVariantESLState;

// The stage-memory part of a load-shader header's configuration (its SPECLM word): bit 0 set when
// `stageMemoryBytes` is not 0, the size in 64-byte units rounded up (10 bits), every other bit kept.
// Used on the main and on the execute-indirect encoder before they are finished.
void setLoadShaderStageMemory(ESLStateLoadEncoderGen2& encoder, uint32_t stageMemoryBytes);

// The four launch words of the placed execute-indirect program (`loadShaderLaunchWords` of its encoder's
// counts U and R and the stage's flag); all zero when no program is placed.
std::array<uint32_t, 4> executeIndirectLaunchWords(const ProgramVariantESLState& state, bool stageFlag);

// After a stage rewrote the execute-indirect encoder's register word and counts (finalize, runtime
// update): encodes its header again, copies the program to its block again and takes the encoder's
// load-shader records into `executeIndirect`. Does nothing (false) without a placed program.
bool publishExecuteIndirectProgram(ProgramVariantESLState& state);

}  // namespace Tarn
