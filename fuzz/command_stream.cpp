// Hands arbitrary kernel command streams to the stand-in kernel's submission sink: every record it
// keeps lies inside the stream, follows the previous one exactly, and a refused stream is not kept.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/dockyard/dockyard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    const std::vector<uint8_t> stream(data, data + size);
    uint64_t id = 0;
    const size_t before = kernel->submissions().size();
    const DockyardReturn r = kernel->submit(stream, {}, nullptr, &id);
    const size_t after = kernel->submissions().size();
    if (r != kDockyardSuccess) {
        if (after != before) std::abort();
        return 0;
    }
    std::optional<DockyardSubmission> s = kernel->submission(id);
    if (!s || s->stream != stream) std::abort();
    size_t at = 0;
    for (const DockyardCommandRecord& rec : s->records) {
        if (rec.offset != at || rec.size < kDockyardCommandRecordHeaderSize || rec.size > size - at) std::abort();
        at += rec.size;
    }
    if (at != size) std::abort();
    kernel->clearSubmissions();
    return 0;
}
