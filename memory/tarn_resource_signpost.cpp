#include "memory/tarn_resource_signpost.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/gantry/resource.h"
#include "platform/system/signpost.h"

namespace Tarn {

namespace {
// The driver's channel for resource allocation signposts.
const SysSignpostLog* resourceAllocationLog()
{
    static const SysSignpostLog* log = SysSignpostLogCreate(kTarnSignpostSubsystem, "ResourceAllocation");
    return log;
}
}  // namespace

std::string formatSignpostFields(const std::vector<SignpostField>& fields)
{
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        const SignpostField& f = fields[i];
        if (i) out += f.separator;
        out += f.key;
        out += '=';
        if (f.isString) {
            out += f.text;
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(f.number));
            out += buf;
        }
    }
    return out;
}

uint64_t signpostInfoPacked1(uint64_t registryID, const GantryAllocationRecord& record)
{
    return (registryID & 0xFFFFFFFFull) | (uint64_t{record.memoryPool} << 32) | (uint64_t{record.cacheMode} << 48);
}

bool resourceSignpostsEnabled()
{
    return SysSignpostsActive();
}

void emitResourceSignpost(const char* event, const std::string& message)
{
    SysSignpostEmitEvent(resourceAllocationLog(), event, message);
}

}  // namespace Tarn
