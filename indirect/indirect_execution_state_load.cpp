#include "indirect/indirect_execution_state_load.h"

#include <cstring>

#include "isa/quill_branch.h"
#include "isa/quill_ldimm.h"
#include "isa/quill_nop_rld_pixel.h"

namespace Tarn {

namespace {

// The tail of the ABI-0 form: two register loads, a clear, the conditional call and its literal.
constexpr uint8_t kAbi0Tail[30] = {
    0xa4, 0x81, 0x01, 0x02, 0x20, 0x00, 0xa0, 0x0a,  // RLD_1
    0xb4, 0x00,                                      // LDIMM r22 = 0
    0xb4, 0x82, 0x01, 0x08, 0x20, 0x00, 0xa0, 0x0a,  // RLD_1
    0x27, 0x04, 0x04, 0x0a, 0x30, 0x00, 0xa4, 0x12,  // CNDCALL_0
    0xbe, 0x00, 0x00, 0x0e,                          // literal 0x0e0000be
};
constexpr uint32_t kSpeclmFiller = 0x0c000007u;

uint8_t* loadImmediate(uint8_t* out, uint32_t reg, uint32_t value)
{
    TarnQuillInstruction_LDIMM i = TarnQuillInstruction_LDIMM::templateRecord();
    i.destination.value = reg;
    i.immediate = value;
    uint8_t* end = i.emit(out);
    return end ? end : out;
}

}  // namespace

size_t IndirectExecutionCommonGen4::emitABIStateLoadProgram(ABI abi, uint8_t* out, uint64_t a1, uint64_t a2, uint64_t a3,
                                                            uint64_t a4, uint64_t a5, uint64_t a6,
                                                            const TarnQuillInstruction_SPECLM_0* specLM,
                                                            uint64_t continuation)
{
    uint8_t* p = out;
    if (specLM) {
        const auto encoded = ESLInstructionEncoderGen3::Tarn3EncodedInstr::encode(*specLM);
        const uint64_t word = encoded ? encoded->word : kSpeclmFiller;
        std::memcpy(p, &word, 8);
        p += 8;
    }
    const uint64_t addresses[6] = {a1, a2, a3, a4, a5, a6};
    unsigned present = 0;
    for (unsigned k = 0; k < 6; ++k) {
        if (!addresses[k]) continue;
        ++present;
        p = loadImmediate(p, kAddressRegisters[k][0], static_cast<uint32_t>(addresses[k]));
        p = loadImmediate(p, kAddressRegisters[k][1], static_cast<uint32_t>(addresses[k] >> 32));
    }
    if (abi == 0) {
        std::memcpy(p, kAbi0Tail, sizeof kAbi0Tail);
        p += sizeof kAbi0Tail;
        if (continuation == kNoContinuation) {
            // Padded to the length the command writers' branch offset assumes.
            const size_t target = 38 + 20 * present + (specLM ? 8 : 0);
            const TarnQuillInstruction_NOP_0 nop = TarnQuillInstruction_NOP_0::templateRecord();
            while (size_t(p - out) + 2 <= target) {
                uint8_t* end = nop.emit(p);
                if (!end) break;
                p = end;
            }
            return size_t(p - out);
        }
    } else if (continuation == kNoContinuation) {
        p = TarnQuillInstruction_CNDRET_0::templateRecord().emit(p);
        return size_t(p - out);
    }
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = continuation & 0xFFFFFFFFFFFFull;
    if (uint8_t* end = branch.emit(p)) p = end;
    return size_t(p - out);
}

}  // namespace Tarn
