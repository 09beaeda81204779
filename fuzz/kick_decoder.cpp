// Decodes vertex and compute control streams, and a kick record, over a GPU address space of up to four
// input-chosen ranges of input bytes: the dump either covers the stream or reports where it stopped,
// never reading outside the ranges.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "platform/dockyard/kick_decoder.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    std::vector<uint8_t> bytes(size_t count)
    {
        const size_t take = std::min(count, n);
        std::vector<uint8_t> out(p, p + take);
        p += take;
        n -= take;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    // Ranges at small addresses (bits 32-39 from the input too), so that links and state updates in the
    // input can reach them.
    std::map<uint64_t, std::vector<uint8_t>> ranges;
    const unsigned count = 1 + r.byte() % 4;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t base = uint64_t(r.byte() & 0x3) << 32 | uint64_t(r.u32() & 0xFFFFFFFC);
        const size_t length = 4 * (1 + r.byte());
        ranges[base] = r.bytes(length);
    }
    const DockyardTranslate translate = [&](uint64_t a) -> const void* {
        auto it = ranges.upper_bound(a);
        if (it == ranges.begin()) return nullptr;
        --it;
        if (a - it->first >= it->second.size()) return nullptr;
        return it->second.data() + (a - it->first);
    };
    const uint64_t start = ranges.begin()->first;
    const DockyardKickDump vdm = DockyardDecodeVDMStream(start, translate);
    const DockyardKickDump cdm = DockyardDecodeCDMStream(start, translate);
    if (vdm.tokens.size() > kDockyardKickDumpMaxTokens || cdm.tokens.size() > kDockyardKickDumpMaxTokens) __builtin_trap();
    (void)vdm.text();
    (void)cdm.text();

    // A kick record of input length and kind whose stream starts at the first range.
    std::vector<uint8_t> record(r.byte() % 2 ? kDockyardComputeCommandSize : 210, 0);
    const uint32_t header[2] = {kDockyardRecordDriverCommand, static_cast<uint32_t>(record.size())};
    std::memcpy(record.data(), header, sizeof header);
    const uint32_t kind = r.byte() % 8;
    std::memcpy(record.data() + 168, &kind, 4);
    if (record.size() >= 208) std::memcpy(record.data() + 200, &start, 8);
    (void)DockyardDecodeKick(record, translate).text();
    return 0;
}
