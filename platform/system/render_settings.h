// Render settings of the process: the clustered anisotropy of the vertex and the pixel data masters,
// which the kick-slot control flags of every render kick are made from. Each is taken from the
// preferences ("clustered_vdm_aniso", "clustered_pdm_aniso" in the system settings domain) the first
// time it is asked for and kept for the process; without a valid preference it is its default.
#pragma once

#include <cstdint>
#include <optional>

inline constexpr const char* kSysRenderSettingsDomain = "com.sorrel.render";
inline constexpr uint32_t clustered_vdm_aniso_defaults = 3;
inline constexpr uint32_t clustered_pdm_aniso_defaults = 3;
// Largest value taken from the preferences (the kick-slot flags keep it in bits 3-7).
inline constexpr uint32_t kSysClusteredAnisoMax = 31;

uint32_t clustered_vdm_aniso();
uint32_t clustered_pdm_aniso();
// Tests: forget the kept values so that the next read takes the preferences again.
void SysRenderSettingsResetForTesting();
