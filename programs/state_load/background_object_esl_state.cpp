#include "programs/state_load/background_object_esl_state.h"

#include <string>

#include "programs/state_load/shader_pass_info.h"

namespace Tarn {

namespace {

using W = BackgroundObjectWordsLayout;
using KW = BackgroundObjectKeyWordLayout;
using Words = SysRecord<W>;

// The budgets of the pass information: 17 bits, 9 in mode 1 (whose pass type sits 8 bits higher).
constexpr unsigned kPassBudget = 17;
constexpr unsigned kModeOneShift = 8;

}  // namespace

BackgroundObjectProgramVariantESLState::BackgroundObjectProgramVariantESLState(Device& device,
                                                                               const TKCDeserializedReply& reply,
                                                                               const ProgramBindingRemap& remap,
                                                                               BufferView<unsigned char> code)
    : ProgramVariantESLState(ProgramVariantType::BackgroundObject, device, reply, std::string(), remap, code, nullptr,
                             false)
{
}

std::optional<std::array<uint64_t, 2>> BackgroundObjectProgramVariantESLState::calculateBackgroundObjectBits(
    uint64_t gpuAddress, PassControlMaskType mode, const BackgroundObjectProgramKey& key) const
{
    uint64_t passControl = 0;
    if (mode != PassControlMaskType::None) {
        const unsigned s = mode == PassControlMaskType::Type0 ? 0 : 1;
        SysRecord<KW> keyWord;
        sysRecordSet(keyWord.span(), SysRecordField{"word", 0, 0, 64}, key.state);
        const uint64_t selected = keyWord.get(KW::targetMaskA) | keyWord.get(KW::targetMaskB);
        const uint32_t enabled = key.ds.state.get(_TKCDrawBufferStateInternal::enabledBits);
        // Draw buffers that write no component take no place in the pass information: the routine is
        // handed the state without them (it refuses an enabled draw buffer of no components).
        _TKCDrawBufferState passState = key.ds;
        uint32_t withComponents = enabled;
        for (unsigned g = 0; g < 8; ++g)
            if (key.ds.encoded[g].get(TKCDrawBuffer::numWrittenComponents) == 0) withComponents &= ~(1u << g);
        passState.state.set(_TKCDrawBufferStateInternal::enabledBits, withComponents);
        // The components of each loaded target, 4 bits per target (a count above 4 runs into the next
        // target's bits).
        uint32_t components = 0;
        for (unsigned g = 0; g < 8; ++g) {
            if (!((enabled >> g) & 1) || !((selected >> g) & 1)) continue;
            const TKCDrawBuffer f = key.ds.encoded[g];
            if (f.get(TKCDrawBuffer::pbeSourceFormat) == _TKCDrawBufferState::kFormatUnknown) return std::nullopt;
            const uint32_t k = f.get(TKCDrawBuffer::numWrittenComponents);
            const uint32_t bits = k == 0 ? 0 : (((1u << k) - 1) | 0xFu);
            components |= bits << (4 * g);
        }
        unsigned passType = 0;
        bool partial = false;
        if (!tarnsGetShaderPassInfo(kPassBudget - kModeOneShift * s, passState, 0, components, passType, partial))
            return std::nullopt;
        passControl = (uint64_t{passType} << (kModeOneShift * s)) & W::passControl.maxValue();
    }
    // The prepared words and the address read through the same fields as they are written.
    constexpr SysRecordField kWord0{"word0", 0, 0, 64}, kWord1{"word1", 8, 0, 64};
    Words prepared, address;
    sysRecordSet(prepared.span(), kWord0, programWords[0]);
    sysRecordSet(prepared.span(), kWord1, programWords[1]);
    sysRecordSet(address.span(), kWord1, gpuAddress);
    Words out;
    out.set(W::preparedLow, prepared.get(W::preparedLow));
    out.set(W::passControl, passControl);
    out.set(W::preparedBits0To5, prepared.get(W::preparedBits0To5));
    out.set(W::programAddress, address.get(W::programAddress));
    out.set(W::preparedBits48To63, prepared.get(W::preparedBits48To63));
    return std::array<uint64_t, 2>{out.word64(0), out.word64(1)};
}

}  // namespace Tarn
