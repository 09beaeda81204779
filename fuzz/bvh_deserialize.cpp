// Feeds serialized acceleration structures to the CPU deserialisation: raw bytes, and well-formed
// instance images whose sizes, reference bounds, table offset, record offsets and primitive indices are
// overwritten from the input. Destinations are sized exactly, so any write outside the structure's
// memory or any read outside the bytes given shows up under the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "raytracing/acceleration_structure_image.h"

namespace {

using namespace Tarn;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    uint64_t small(uint64_t limit) { return limit ? word() % limit : 0; }
};

void put(std::vector<uint8_t>& bytes, const SysRecordField& f, size_t base, uint64_t value)
{
    if (base < bytes.size()) sysRecordSet(std::span<uint8_t>(bytes).subspan(base), f, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    const uint8_t mode = in.byte();
    const uint32_t generation = in.byte() % 7;
    std::vector<BvhPrimitiveTarget> primitives(in.byte() % 5);
    for (BvhPrimitiveTarget& p : primitives) p = {in.word(), uint64_t{in.word()} << 32 | in.word()};

    std::vector<uint8_t> serialized;
    if (mode & 1) {
        serialized.assign(in.p, in.p + in.n);
    } else {
        // A consistent instance image with a few references, then fields overwritten from the input.
        const size_t references = in.byte() % 6;
        const size_t imageBytes = 256 + references * 16 + references * 96;
        serialized.assign(SerializedBvhHeaderLayout::kSize + imageBytes, 0);
        put(serialized, SerializedBvhHeaderLayout::totalSize, 0, serialized.size());
        put(serialized, SerializedBvhHeaderLayout::structureSize, 0, imageBytes);
        put(serialized, SerializedInstanceBvhLayout::referenceStart, 0, 0);
        put(serialized, SerializedInstanceBvhLayout::referenceEnd, 0, references * 16);
        put(serialized, SerializedInstanceBvhLayout::instanceKindWord, 0, (mode & 2) ? kBvhMotionInstanceKind : 0);
        const size_t image = SerializedBvhHeaderLayout::kSize;
        put(serialized, BvhImageHeaderLayout::instanceReferenceTable, image, 256);
        for (size_t i = 0; i < references; ++i) {
            put(serialized, BvhInstanceReferenceLayout::recordOffset, image + 256 + i * 16, 256 + references * 16 + i * 96);
            put(serialized, BvhInstanceReferenceLayout::primitive, image + 256 + i * 16, i % (primitives.size() + 1));
        }
        for (unsigned k = in.byte() % 8; k && in.n; --k) {
            const size_t at = in.small(serialized.size());
            const uint32_t value = in.word();
            std::memcpy(serialized.data() + at, &value, std::min<size_t>(4, serialized.size() - at));
        }
        if (mode & 4) serialized.resize(in.small(serialized.size() + 1));
    }

    const uint64_t wanted = serializedBvhStructureSize(serialized);
    std::vector<uint8_t> destination(wanted <= (1u << 20) ? wanted : in.small(1u << 12));
    const bool motion = serialized.size() > 91 && sysRecordGet(serialized, SerializedInstanceBvhLayout::instanceKindWord)
                                                          .value_or(0) >= kBvhMotionInstanceKind;
    if (mode & 8) deserializePrimitiveBvhImage(serialized, destination, 0x1234);
    else deserializeInstanceBvhImage(serialized, destination, primitives, generation, motion, 0x1234);
    return 0;
}
