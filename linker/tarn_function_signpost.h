#pragma once
// The "FunctionCompiled" signpost of placed GPU code, on the driver's ShaderTimeline channel. The device
// keeps a registry of compiled functions it re-emits when tracing starts; until that registry exists,
// code placement emits through this seam.
#include <cstdint>
#include <string>

namespace Tarn {

struct FunctionCompiledEventInfo {
    std::string name;
    std::string label;
    std::string type;
    std::string requestHash;
    uint32_t identifier = 0;
    uint64_t uniqueIdentifier = 0;
    uint64_t codeAddress = 0;
    uint64_t codeSize = 0;
};

bool functionSignpostsEnabled();
// Name, Type, ID, UniqueID (low 32 bits), RequestHash, Addr and Size, as Key=value fields.
void emitFunctionCompiledSignpost(const FunctionCompiledEventInfo& info);

}  // namespace Tarn
