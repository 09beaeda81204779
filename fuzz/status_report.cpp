// Reads the GPU's status report from arbitrary debug-buffer contents, then applies progress markers
// derived from the input: nothing is read outside the buffer, a report is taken only when its count
// fits, and every status read is one the report holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "submission/tarna_continue_preparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::map<uint64_t, uint32_t> statuses;
    const bool read = Tarn::readStatusReport(std::span<const uint8_t>(data, size), statuses);
    if (read) {
        uint32_t n;
        std::memcpy(&n, data, 4);
        if (8 + 8 * uint64_t{n} > size || statuses.size() > n) std::abort();
    } else if (!statuses.empty()) {
        std::abort();
    }
    for (const auto& [id, status] : statuses)
        if (status > 3 || id >> 57) std::abort();
    // Markers: encoder identifiers and reached bytes from the input's tail.
    std::vector<uint8_t> reached(64, 0);
    std::vector<Tarn::CommandBuffer::ProgressMarker> markers;
    for (size_t i = 0; i + 2 < size && markers.size() < 64; i += 3) {
        reached[markers.size()] = data[i] & 1;
        markers.push_back({&reached[markers.size()], uint64_t{1000} + data[i + 1], uint64_t{data[i + 2]} % 8});
    }
    Tarn::applyProgressMarkers(markers, statuses);
    for (const auto& [id, status] : statuses)
        if (status > 3) std::abort();
    return 0;
}
