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
    bool reemitOnEverySystem = false;  // otherwise re-emitted only on internal builds
};

bool functionSignpostsEnabled();
// Name, Type, ID, UniqueID (low 32 bits), RequestHash, Addr and Size, as Key=value fields.
void emitFunctionCompiledSignpost(const FunctionCompiledEventInfo& info);
// The re-emission of a registered function: Name, Label, Type, RequestHash, ID, UniqueID, Addr and Size.
void emitRegisteredFunctionSignpost(const FunctionCompiledEventInfo& info);
// A program variant's compiled event: Name, Label, Type, ID, UniqueID, RequestHash, Addr and Size, each
// field after the first preceded by a space, eight tabs and two spaces.
void emitVariantCompiledSignpost(const FunctionCompiledEventInfo& info);
// Tests: the footprint-limit message is written once per process.
void resetCompiledVariantsLimitReportForTesting();
bool reportCompiledVariantsLimitOnce();

}  // namespace Tarn
