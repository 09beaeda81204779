// Feeds structure images and serialized headers to the CPU encoder's byte operations: images of varied
// lengths whose size field is overwritten from the input (often near the image's length or the header's),
// and outputs sized exactly from the input. A write past an output, or a read past the image or the
// serialized bytes, shows up under the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "raytracing/acceleration_structure_image.h"
#include "raytracing/tarna_cpu_acceleration_structure_builder.h"

namespace {

using namespace Tarn;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    uint64_t small(uint64_t limit) { return limit ? word() % limit : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    const uint8_t mode = in.byte();
    std::vector<uint8_t> image(in.small(4096));
    for (uint8_t& b : image) b = in.byte();
    // The size field: near the image's end, near the header's, or anything.
    const uint64_t sizes[] = {image.size() - in.small(4) + in.small(4), BvhImageHeaderLayout::kSize - 2 + in.small(4),
                              uint64_t{in.word()} << 32 | in.word()};
    if (image.size() >= BvhImageHeaderLayout::kSize) sysRecordSet(image, BvhImageHeaderLayout::structureSize, sizes[mode % 3]);

    // Outputs around what a correct operation writes.
    const uint64_t wanted = image.size() >= BvhImageHeaderLayout::kSize
                                ? sysRecordGet(image, BvhImageHeaderLayout::structureSize).value_or(0)
                                : 0;
    const uint64_t around = wanted < (1u << 16) ? wanted : 0;
    std::vector<uint8_t> serialized(around + SerializedBvhHeaderLayout::kSize - 2 + in.small(5));
    const uint64_t destinationSize = around + in.small(5);
    std::vector<uint8_t> destination(destinationSize >= 2 ? destinationSize - 2 : destinationSize);
    std::vector<uint8_t> word(in.small(10));

    cpuSerializeBvhImage(image, 0x53524C42, serialized);
    cpuCompactBvhImage(image, destination, 0x1234);
    cpuWriteBvhCompactedSize(image, word);
    cpuWriteBvhSerializedSize(image, word);
    cpuWriteBvhDeserializedSize(serialized, word);
    const std::vector<uint8_t> raw(in.p, in.p + in.n);
    cpuWriteBvhDeserializedSize(raw, word);
    return 0;
}
