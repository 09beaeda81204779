#include "linker/tarn_function_signpost.h"

#include <atomic>

#include "memory/tarn_resource_signpost.h"
#include "platform/system/signpost.h"

namespace Tarn {
namespace {

const SysSignpostLog* shaderTimelineLog()
{
    static const SysSignpostLog* log = SysSignpostLogCreate(kTarnSignpostSubsystem, "ShaderTimeline");
    return log;
}

}  // namespace

bool functionSignpostsEnabled()
{
    return SysSignpostsActive();
}

void emitFunctionCompiledSignpost(const FunctionCompiledEventInfo& info)
{
    constexpr const char* kSep = " ";
    const std::string message = formatSignpostFields({
        signpostString(kSep, "Name", info.name),
        signpostString(kSep, "Type", info.type),
        signpostNumber(kSep, "ID", info.identifier),
        signpostNumber(kSep, "UniqueID", info.uniqueIdentifier & 0xFFFFFFFFu),
        signpostString(kSep, "RequestHash", info.requestHash),
        signpostNumber(kSep, "Addr", info.codeAddress),
        signpostNumber(kSep, "Size", info.codeSize),
    });
    SysSignpostEmitEvent(shaderTimelineLog(), "FunctionCompiled", message);
}

void emitRegisteredFunctionSignpost(const FunctionCompiledEventInfo& info)
{
    constexpr const char* kSep = " ";
    const std::string message = formatSignpostFields({
        signpostString(kSep, "Name", info.name),
        signpostString(kSep, "Label", info.label),
        signpostString(kSep, "Type", info.type),
        signpostString(kSep, "RequestHash", info.requestHash),
        signpostNumber(kSep, "ID", info.identifier),
        signpostNumber(kSep, "UniqueID", info.uniqueIdentifier),
        signpostNumber(kSep, "Addr", info.codeAddress),
        signpostNumber(kSep, "Size", info.codeSize),
    });
    SysSignpostEmitEvent(shaderTimelineLog(), "FunctionCompiled", message);
}

void emitVariantCompiledSignpost(const FunctionCompiledEventInfo& info)
{
    const char* sep = kSignpostSepBuffer;
    const std::string message = formatSignpostFields({
        signpostString(sep, "Name", info.name),
        signpostString(sep, "Label", info.label),
        signpostString(sep, "Type", info.type),
        signpostNumber(sep, "ID", info.identifier),
        signpostNumber(sep, "UniqueID", info.uniqueIdentifier),
        signpostString(sep, "RequestHash", info.requestHash),
        signpostNumber(sep, "Addr", info.codeAddress),
        signpostNumber(sep, "Size", info.codeSize),
    });
    SysSignpostEmitEvent(shaderTimelineLog(), "FunctionCompiled", message);
}

namespace {
std::atomic<bool> limitReported{false};
}

bool reportCompiledVariantsLimitOnce() { return !limitReported.exchange(true); }
void resetCompiledVariantsLimitReportForTesting() { limitReported = false; }

}  // namespace Tarn
