// Trace codes of user-stage compiles (class 0x80 of GantryDeviceTraceEvent): a start code when a stage's
// compile request is sent, the code after it when its reply is handled.
#pragma once

#include <cstdint>

inline constexpr uint32_t kGantryTraceClassCompile = 0x80;
inline constexpr uint32_t kGantryTraceVertexCompileStart = 0x80;
inline constexpr uint32_t kGantryTraceVertexCompileEnd = 0x81;
inline constexpr uint32_t kGantryTraceComputeCompileStart = 0x100;
inline constexpr uint32_t kGantryTraceComputeCompileEnd = 0x101;
inline constexpr uint32_t kGantryTraceFragmentCompileStart = 0xC0;
inline constexpr uint32_t kGantryTraceFragmentCompileEnd = 0xC1;
inline constexpr uint32_t kGantryTraceMeshCompileStart = 0x2C0;
inline constexpr uint32_t kGantryTraceMeshCompileEnd = 0x2C1;
inline constexpr uint32_t kGantryTraceObjectCompileStart = 0x280;
inline constexpr uint32_t kGantryTraceObjectCompileEnd = 0x281;
inline constexpr uint32_t kGantryTraceTileCompileStart = 0x1C0;
inline constexpr uint32_t kGantryTraceTileCompileEnd = 0x1C1;
