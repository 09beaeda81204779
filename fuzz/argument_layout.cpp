// Flattens struct types built from the input into argument-buffer layouts: a small pool of struct types,
// array types and indirect arguments whose members and elements point anywhere in the pool (struct
// types may contain themselves), with offsets, strides, lengths, indices and alignments of any value.
// A layout either refuses the type and stays empty, or keeps every slot below 4 GiB and inside its
// encoded length, with a slot map that agrees with itself.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
    uint64_t wide() { return word() | (uint64_t{word()} << 32); }
};

// Small values most of the time, anything otherwise.
uint64_t value(Reader& r, uint64_t small)
{
    switch (r.byte() % 8) {
    case 0: return r.wide();
    case 1: return r.word();
    default: return r.byte() % small;
    }
}

constexpr uint32_t kDataTypes[] = {1, 2, 3, 29, 33, 58, 59, 60, 78, 79, 80, 115, 116, 117, 118, 139, 140, 200};
constexpr uint32_t kArgumentTypes[] = {0, 1, 2, 3, 4, 16, 21, 23, 24, 25, 26, 27, 37, 99};

void abortIf(bool bad)
{
    if (bad) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    std::array<Ref<KLNStructType>, 4> structs;
    std::array<Ref<KLNArrayType>, 4> arrays;
    std::array<Ref<KLNArgument>, 4> arguments;
    for (auto& s : structs) s = Ref<KLNStructType>::adopt(new KLNStructType);
    for (auto& a : arrays) a = Ref<KLNArrayType>::adopt(new KLNArrayType);
    for (auto& a : arguments) {
        a = Ref<KLNArgument>::adopt(new KLNArgument);
        a->setType(kArgumentTypes[r.byte() % std::size(kArgumentTypes)]);
        a->setIndirectConstantDataType(kDataTypes[r.byte() % std::size(kDataTypes)]);
        a->setIndirectConstantDataSize(value(r, 64));
        a->setIndirectConstantAlignment(value(r, 32));
    }
    for (size_t i = 0; i < arrays.size(); ++i) {
        KLNArrayType& a = *arrays[i];
        a.setArrayLength(value(r, 6));
        a.setStride(value(r, 48));
        a.setElementType(kDataTypes[r.byte() % std::size(kDataTypes)]);
        a.setElementStructType(structs[r.byte() % structs.size()]);
        // Arrays of arrays only go down the pool: nesting stays finite without the struct types.
        if (i + 1 < arrays.size()) a.setElementArrayType(arrays[i + 1 + r.byte() % (arrays.size() - i - 1)]);
        if (r.byte() & 1) a.setElementIndirectArgumentType(arguments[r.byte() % arguments.size()]);
    }
    for (auto& s : structs) {
        std::vector<KLNStructMember> members(r.byte() % 6);
        for (KLNStructMember& m : members) {
            m.argumentIndex = static_cast<uint32_t>(value(r, 12));
            m.offset = value(r, 96);
            m.dataType = kDataTypes[r.byte() % std::size(kDataTypes)];
            const uint8_t links = r.byte();
            if (links & 1) m.structType = structs[r.byte() % structs.size()];
            if (links & 2) m.arrayType = arrays[r.byte() % arrays.size()];
            if (links & 4) m.indirectArgumentType = arguments[r.byte() % arguments.size()];
        }
        s->setMembers(std::move(members));
    }

    const Tarn::IndirectArgumentLayoutGen2 layout(structs[0].get(), 4096);
    if (!layout.parsed()) {
        abortIf(!layout.slots.empty() || layout.encodedLength != 0);
    } else {
        abortIf(!std::has_single_bit(layout.alignment) || layout.encodedLength % layout.alignment != 0);
        abortIf(layout.encodedLength > Tarn::IndirectArgumentLayoutGen2::kMaxSlotEnd + layout.alignment);
        uint32_t count = 0;
        layout.slots.forEach([&](uint32_t key, uint64_t entry) {
            ++count;
            const uint64_t offset = entry & Tarn::IndirectArgumentLayoutGen2::kOffsetMask;
            abortIf(offset >= Tarn::IndirectArgumentLayoutGen2::kMaxSlotEnd || offset > layout.encodedLength);
            abortIf(layout.constantOffsetAtIndex(key) != offset);
            const uint64_t* found = layout.slots.find(key);
            abortIf(!found || *found != entry);
        });
        abortIf(count != layout.slots.size());
        abortIf(layout.slots.size() + layout.slots.tombstones() >= layout.slots.bucketCount());
    }

    // Break the pool's reference cycles so that every object goes.
    for (auto& s : structs) s->setMembers({});
    for (auto& a : arrays) {
        a->setElementStructType(nullptr);
        a->setElementArrayType(nullptr);
    }
    return 0;
}
