// Attaches compiler-given constant-calculation ranges to state-load programs: the range words and
// the code come from the input, as they come from a compiler reply. The builder must never read
// outside the code (a refused range fails the program), and a finished program is emitted with
// tables shorter or longer than its indices without writing past the destination.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "isa/esl_builder.h"
#include "isa/esl_state_load_use.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

uint32_t word(const uint8_t*& data, size_t& size)
{
    uint32_t w = 0;
    const size_t n = size < 4 ? size : 4;
    if (n) std::memcpy(&w, data, n);
    data += n;
    size -= n;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Encoder = Tarn::ESLStateLoadEncoderGen2;
    const uint32_t start = word(data, size) % 1024;
    const uint32_t end = word(data, size) % 1024;
    const uint32_t control = word(data, size);
    // The code is copied so that reads past it are caught at its own end.
    const std::vector<uint8_t> code(data, data + (data ? size : 0));

    Encoder e(static_cast<Tarn::ProgramVariantType>(control % 22));
    Encoder::EslBuilder b(&e, nullptr, nullptr);
    b.loadFromUserBuffer(0, 1 + (control >> 8) % 4, (control >> 12) & 0x1FFFF, (control >> 4 & 7) | Encoder::kUserTableBit, 0, 0);
    b.loadImmediateDriverArgument(4, control >> 24, 0, 0);
    while (!b.inflight().empty() && b.finishRound(true)) {
    }
    b.appendLdshdrAndProfile();
    const bool attached = e.setConstantCalculationProgramInfo(start, end, 0, 0x100000, code.data(), code.size(), control & 1);
    const uint64_t length = end > start ? end - start : code.size() - start;
    check(attached == (start <= code.size() && length <= code.size() - start));
    const bool finished = e.finish();
    check(!finished || attached);

    const std::vector<uint64_t> user((control >> 28) % 10, 0x1000);
    const std::vector<uint64_t> driver((control >> 20) % 200, 0x2000);
    std::vector<unsigned char> out(e.program().size() + 8);
    unsigned char* last = nullptr;
    const bool emitted = e.emitUscStateLoad(out.data(), out.size() - 8, &last, 0x3000, user, driver, Tarn::LdShdrTransformBase{});
    check(!emitted || last == out.data() + e.program().size());
    check(!emitted || finished);
    return 0;
}
