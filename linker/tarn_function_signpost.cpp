/*
 * Turns the details of a compiled function into one "FunctionCompiled" event on the ShaderTimeline
 * log. The public emitters differ in the choice and order of fields and in the separator; they
 * share one helper that builds signpost fields from an ordered list of tags and emits them.
 * Separately, a process-wide atomic flag lets one caller report the variant limit.
 */
#include "linker/tarn_function_signpost.h"

#include <atomic>
#include <initializer_list>
#include <vector>

#include "memory/tarn_resource_signpost.h"
#include "platform/system/signpost.h"

namespace Tarn {
namespace {

const SysSignpostLog* shaderTimelineLog()
{
    // Created on first use and then reused; a function-local static is initialized once even when
    // several threads emit at the same time.
    static const SysSignpostLog* log = SysSignpostLogCreate(kTarnSignpostSubsystem, "ShaderTimeline");
    return log;
}

}  // namespace

bool functionSignpostsEnabled()
{
    // The emitters below do not ask this themselves, so a caller that wants to spare the string
    // building checks it first.
    return SysSignpostsActive();
}

namespace {

enum class CompiledField { Name, Label, Type, RequestHash, ID, UniqueID, UniqueIDLow32, Addr, Size };

// The compiled event of `info` with the fields in the given order, each after the first preceded by `sep`.
void emitCompiledFields(const FunctionCompiledEventInfo& info, const char* sep, std::initializer_list<CompiledField> order)
{
    std::vector<SignpostField> fields;
    for (CompiledField f : order) {
        // There is no default case, so a new CompiledField value adds nothing to the event until
        // it gets a case here.
        switch (f) {
        case CompiledField::Name: fields.push_back(signpostString(sep, "Name", info.name)); break;
        case CompiledField::Label: fields.push_back(signpostString(sep, "Label", info.label)); break;
        case CompiledField::Type: fields.push_back(signpostString(sep, "Type", info.type)); break;
        case CompiledField::RequestHash: fields.push_back(signpostString(sep, "RequestHash", info.requestHash)); break;
        case CompiledField::ID: fields.push_back(signpostNumber(sep, "ID", info.identifier)); break;
        case CompiledField::UniqueID: fields.push_back(signpostNumber(sep, "UniqueID", info.uniqueIdentifier)); break;
        case CompiledField::UniqueIDLow32:
            // Same key as the full id, but cut to 32 bits: 0x100000005 is written as 5.
            fields.push_back(signpostNumber(sep, "UniqueID", info.uniqueIdentifier & 0xFFFFFFFFu));
            break;
        case CompiledField::Addr: fields.push_back(signpostNumber(sep, "Addr", info.codeAddress)); break;
        case CompiledField::Size: fields.push_back(signpostNumber(sep, "Size", info.codeSize)); break;
        }
    }
    SysSignpostEmitEvent(shaderTimelineLog(), "FunctionCompiled", formatSignpostFields(fields));
}

}  // namespace

void emitFunctionCompiledSignpost(const FunctionCompiledEventInfo& info)
{
    using F = CompiledField;
    emitCompiledFields(info, " ", {F::Name, F::Type, F::ID, F::UniqueIDLow32, F::RequestHash, F::Addr, F::Size});
}

void emitRegisteredFunctionSignpost(const FunctionCompiledEventInfo& info)
{
    using F = CompiledField;
    emitCompiledFields(info, " ", {F::Name, F::Label, F::Type, F::RequestHash, F::ID, F::UniqueID, F::Addr, F::Size});
}

void emitVariantCompiledSignpost(const FunctionCompiledEventInfo& info)
{
    using F = CompiledField;
    emitCompiledFields(info, kSignpostSepBuffer,
                       {F::Name, F::Label, F::Type, F::ID, F::UniqueID, F::RequestHash, F::Addr, F::Size});
}

namespace {
std::atomic<bool> limitReported{false};
}

// exchange returns the previous value, so of several threads racing here one gets true, until the
// flag is reset.
bool reportCompiledVariantsLimitOnce() { return !limitReported.exchange(true); }
void resetCompiledVariantsLimitReportForTesting() { limitReported = false; }

}  // namespace Tarn
