#include "indirect/indirect_command_memory.h"

#include "isa/quill_forms.h"

namespace Tarn {

bool icbWriteProgramBranch(IcbCommandBytes slot, uint32_t branchOffset, uint64_t target)
{
    if (!slot.present() || branchOffset == kIcbAbsent || uint64_t{branchOffset} + TarnQuillInstruction_B_1::kBytes > slot.size)
        return false;
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = target & 0xFFFFFFFFFFFFull;
    unsigned char bytes[TarnQuillInstruction_B_1::kBytes];
    if (!branch.emit(bytes)) return false;
    std::memcpy(slot.at + branchOffset, bytes, sizeof bytes);
    std::memset(slot.at + branchOffset + sizeof bytes, 0, slot.size - branchOffset - sizeof bytes);
    return true;
}

void icbRewriteLocalMemory(IcbCommandBytes slot, uint32_t localMemoryBytes, bool enable, const IcbImageBlockOperand* imageBlock)
{
    using Form = QuillForms::SpeclmForm;
    constexpr size_t kBytes = TarnQuillInstruction_SPECLM_0::kBytes;
    if (!slot.present() || slot.size < kBytes) return;
    uint16_t units[4];
    QuillCodec::loadUnits(slot.at, 4, units);
    // The neutral instruction (no local memory, no image block) replaces a word that is not a
    // local-memory instruction and operands the instruction cannot hold.
    unsigned char bytes[kBytes];
    const TarnQuillInstruction_SPECLM_0 neutral = TarnQuillInstruction_SPECLM_0::templateRecord();
    bool encoded = false;
    if (QuillForms::isEncoding<Form>(units)) {
        TarnQuillInstruction_SPECLM_0 speclm = QuillForms::decodeUnits<Form>(units);
        speclm.localMemoryEnable = enable ? 1 : 0;
        speclm.localMemorySize = static_cast<uint16_t>(localMemoryBytes & 0xFFC0u);
        if (imageBlock) {
            speclm.imageBlockEnable = imageBlock->enable ? 1 : 0;
            if (imageBlock->enable) {
                speclm.imageBlockWidthLog2 = imageBlock->widthLog2;
                speclm.imageBlockHeightLog2 = imageBlock->heightLog2;
                speclm.sampleCountCode = imageBlock->sampleCountCode;
                speclm.bytesPerSample = imageBlock->bytesPerSample;
            }
        }
        encoded = speclm.emit(bytes) != nullptr;
    }
    if (!encoded && !neutral.emit(bytes)) return;
    std::memcpy(slot.at, bytes, kBytes);
}

}  // namespace Tarn
