#include "memory/tarn_resource_signpost.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/gantry/resource.h"

namespace Tarn {

namespace {
struct SignpostSink {
    std::mutex lock;
    std::function<void(const std::string&, const std::string&)> sink;
};
SignpostSink& sinkState()
{
    static auto* s = new SignpostSink;  // lives for the process
    return *s;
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
    SignpostSink& s = sinkState();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<bool>(s.sink);
}

void emitResourceSignpost(const char* event, const std::string& message)
{
    std::function<void(const std::string&, const std::string&)> sink;
    {
        SignpostSink& s = sinkState();
        std::lock_guard<std::mutex> g(s.lock);
        sink = s.sink;
    }
    if (sink) sink(event, message);
}

void setResourceSignpostSinkForTesting(std::function<void(const std::string&, const std::string&)> sink)
{
    SignpostSink& s = sinkState();
    std::lock_guard<std::mutex> g(s.lock);
    s.sink = std::move(sink);
}

}  // namespace Tarn
