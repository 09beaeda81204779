#include "isa/esl_scs_load.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(QuillCodec::isWellFormed(ScsLoadForm::layout));

namespace {

// Word-mask codes. Masks 1 and 9 share code 0, which decodes as 1: a load of words 0 and 3 has no
// encoding of its own and is refused rather than written as a one-word load.
constexpr auto kWordMaskCode = QuillCodec::codeMap({{1, 0}, {2, 7}, {3, 8}, {4, 9}, {5, 10}, {6, 11}, {7, 12}, {8, 13},
                                                    {9, 0}, {10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}, {15, 6}});

constexpr uint32_t kWaitSlots = 6;   // qualifiers 0 to 5 wait for their completion slot
constexpr uint32_t kNoQualifier = 8;  // 6, 7 and 8 do not wait

// Register classes 2 (16-bit) and 3 (32-bit) as the size bit.
constexpr std::optional<uint64_t> classBit(uint32_t regClass)
{
    if (regClass == 2 || regClass == 3) return regClass - 2;
    return std::nullopt;
}

}  // namespace

bool ScsLoadForm::lower(const Record& r, FieldValues<kCount>& v)
{
    const auto dataSize = classBit(r.dataClass);
    const auto addrSize = classBit(r.addressClass);
    const auto mask = kWordMaskCode.code(r.wordMask);
    if (!dataSize || !addrSize || !mask || r.addressQualifier > kNoQualifier) return false;
    v[DataNum] = r.dataIndex;
    v[AddrNum] = r.addressIndex;
    v[Wait] = r.addressQualifier < kWaitSlots ? 1u << r.addressQualifier : 0;
    v[DataSize] = *dataSize;
    v[AddrSize] = *addrSize;
    v[LastUse] = r.lastUse;
    v[Slot] = r.dataSlot;
    v[Imm] = r.immediateOffset;
    v[MaskCode] = *mask;
    return true;
}

void ScsLoadForm::raise(const FieldValues<kCount>& v, Record& r)
{
    r.dataIndex = static_cast<uint32_t>(v[DataNum]);
    r.dataClass = static_cast<uint32_t>(2 + v[DataSize]);
    r.dataSlot = static_cast<uint32_t>(v[Slot]);
    r.addressIndex = static_cast<uint32_t>(v[AddrNum]);
    r.addressClass = static_cast<uint32_t>(2 + v[AddrSize]);
    r.addressQualifier = kNoQualifier;
    for (uint32_t slot = 0; slot < kWaitSlots; ++slot)
        if (v[Wait] >> slot & 1) {
            r.addressQualifier = slot;
            break;
        }
    r.lastUse = v[LastUse] & 1;
    r.immediateOffset = static_cast<uint16_t>(v[Imm]);
    r.wordMask = kWordMaskCode.value(v[MaskCode]).value_or(0);
}

}  // namespace QuillForms

namespace ESLInstructionEncoderGen3 {

bool operator==(const ScsLoad& a, const ScsLoad& b) { return QuillFields::equal(a, b); }

unsigned char* ScsLoad::emit(unsigned char* out) const { return QuillForms::emit<QuillForms::ScsLoadForm>(*this, out); }

}  // namespace ESLInstructionEncoderGen3
}  // namespace Tarn
