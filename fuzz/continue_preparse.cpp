// Runs the continue pre-parse over kernel command streams built from the input (render, compute,
// platform and other records of sizes the input chooses, including ones too short for their kind) and
// over the raw input: it only ever writes bytes 805 and 806 of render records that hold every field
// the walk reads, and only the values 0 and 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "submission/tarna_continue_preparse.h"

namespace {

void check(const std::vector<uint8_t>& before, std::vector<uint8_t> after)
{
    Tarn::rqpContinuePreParse(after);
    size_t at = 0;
    std::vector<bool> writable(before.size(), false);
    while (before.size() - at >= 8) {
        uint32_t type, size, kind = 0;
        std::memcpy(&type, before.data() + at, 4);
        std::memcpy(&size, before.data() + at + 4, 4);
        if (size < 8 || size > before.size() - at) break;
        if (size >= 172) std::memcpy(&kind, before.data() + at + 168, 4);
        if (type == kDockyardRecordDriverCommand && kind == kDockyardKickRender && size >= 1848)
            writable[at + 805] = writable[at + 806] = true;
        at += size;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        if (!writable[i] || after[i] > 1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(std::vector<uint8_t>(data, data + size), std::vector<uint8_t>(data, data + size));
    // Structured: each record takes three input bytes (what it is, how long) and then its contents.
    std::vector<uint8_t> stream;
    size_t i = 0;
    while (i + 3 <= size && stream.size() < (1u << 20)) {
        const uint8_t what = data[i];
        uint32_t length = 8 + (uint32_t(data[i + 1]) | uint32_t(data[i + 2]) << 8) % 3000;
        i += 3;
        static const uint32_t types[] = {1, 5, kDockyardRecordDriverCommand, kDockyardRecordDriverCommand,
                                         kDockyardRecordResourceGroupDrop, 0x10009};
        const uint32_t type = types[what % 6];
        if (what & 0x80 && type == kDockyardRecordDriverCommand) length = kDockyardRenderCommandSize;
        const size_t at = stream.size();
        stream.resize(at + length, 0);
        for (size_t k = 8; k < length && i < size; k += 97) stream[at + k] = data[i++];
        std::memcpy(stream.data() + at, &type, 4);
        std::memcpy(stream.data() + at + 4, &length, 4);
        if (type == kDockyardRecordDriverCommand && length >= 172) {
            const uint32_t kind = (what >> 3) % 4 == 0 ? 3 : 1;
            std::memcpy(stream.data() + at + 168, &kind, 4);
            if (length >= 1848) {
                stream[at + 804] = (what >> 5) & 1;
                std::memset(stream.data() + at + 807, (what >> 6) & 1, 32);
            }
        }
    }
    check(stream, stream);
    return 0;
}
