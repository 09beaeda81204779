/*
 * Builds the variant of a tile load program from its deserialized reply and maps its bindings and
 * driver values to word positions in the background-object argument table. The table's static
 * functions are handed as a template argument to the shared gather builders, which the constructor
 * runs before and after it makes the state-load state. That state supplies the register counts
 * packed into the first program word.
 */
#include "programs/background_object_program_variant.h"

#include "programs/state_load/shader_pass_info.h"

namespace Tarn {
namespace {

constexpr uint32_t kItems = 8;  // textures, second-kind textures and buffers each have eight items

}  // namespace

std::optional<std::array<DriverArgumentOffset, 4>> BackgroundObjectArgumentGatherTable::textureEntries(
    const DriverTableBinding& b)
{
    if (!b.hasArgumentIndex || b.type == 6) return driverTableQuad(2, 0);
    // The index times four, as a texture takes four words: index 5 gives 20. The mask keeps the
    // result a multiple of four within 22 bits.
    return driverTableQuad(2, (static_cast<uint32_t>(b.argumentIndex) << 2) & 0x3FFFFC);
}

std::optional<DriverArgumentOffset> BackgroundObjectArgumentGatherTable::samplerEntry(const DriverTableBinding& b)
{
    return DriverArgumentOffset::make(3, 0x60 + b.index20());
}

std::optional<DriverArgumentOffset> BackgroundObjectArgumentGatherTable::bufferEntry(const DriverTableBinding& b)
{
    switch (b.argumentIndex) {
    case 0x31: return DriverArgumentOffset::make(1, 0x63);
    case 0x3E: return DriverArgumentOffset::make(0, 0);
    default: return DriverArgumentOffset::make(1, 0x64);
    }
}

std::optional<std::array<DriverArgumentOffset, 4>> BackgroundObjectArgumentGatherTable::driverSlotOffsets(uint32_t bit)
{
    return driverTableQuad(0, 4 * bit);
}

std::optional<std::array<DriverArgumentOffset, 4>> BackgroundObjectArgumentGatherTable::driverMaskOffsets(uint32_t)
{
    return driverTableQuad(0, 0);
}

std::optional<DriverArgumentOffset> BackgroundObjectArgumentGatherTable::extraOffset(uint32_t bit)
{
    return DriverArgumentOffset::make(0, 96 + bit);
}

DriverTableEntries BackgroundObjectArgumentGatherTable::driverArgumentEntries(const DriverArgumentRecord& a)
{
    // A record without a kind counts as kind 0; an item past the table's eight would be gathered from
    // outside it.
    const uint32_t kind = a.hasKind ? a.kind : 0;
    const uint32_t n = a.hasIndex ? a.index : 0;
    // Only these kinds use the index, so the limit is not applied to the others.
    const bool item = kind == 0 || kind == 1 || kind == 2;
    if (item && n >= kItems) return DriverTableEntries::outside();
    switch (kind) {
    // Texture 3 starts at word 4 * 3 + 2 = 14 and takes words 14-17; the last one, 7, ends at word
    // 33, just before the second-kind textures at 34.
    case 0: return DriverTableEntries::run(0, 4 * n + 2, 4);
    case 1: return DriverTableEntries::run(0, 102 + n, 1);
    case 2: return DriverTableEntries::run(0, 6 * n + 34, 6);
    // Kinds 121, 122 and 123 cover the whole blocks that kinds 0, 1 and 2 address item by item: 8
    // * 4, 8 * 1 and 8 * 6 words.
    case 121: return DriverTableEntries::run(0, 2, 32);
    case 122: return DriverTableEntries::run(0, 102, 8);
    case 123: return DriverTableEntries::run(0, 34, 48);
    case 124: return DriverTableEntries::run(0, 90, 10);
    case 64: return DriverTableEntries::run(0, 82, 2);
    case 105: return DriverTableEntries::run(0, 84, 2);
    case 125: return DriverTableEntries::run(0, 100, 2);
    case 106: return DriverTableEntries::run(0, 86, 1);
    case 107: return DriverTableEntries::run(0, 87, 1);
    case 140: return DriverTableEntries::run(0, 88, 1);
    // An unknown kind gives an empty result, which is kept apart from the outside() result of an
    // index past the table.
    default: return {};
    }
}

uint64_t backgroundObjectProgramWord(uint32_t firstRegisterCount, uint32_t secondRegisterCount)
{
    using L = BackgroundObjectProgramWordLayout;
    // Counts are cut to their field widths, 18 and 12 bits. The first starts at bit 3 and the
    // second at byte 3, so counts 5 and 2 give 0x02000028.
    SysRecord<L> r;
    r.set(L::firstRegisterCount, firstRegisterCount & L::firstRegisterCount.maxValue());
    r.set(L::secondRegisterCount, secondRegisterCount & L::secondRegisterCount.maxValue());
    return r.word64();
}

BackgroundObjectProgramVariant::BackgroundObjectProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                               const ProgramBindingRemap& remap,
                                                               const BackgroundObjectProgramKey& key)
    : ProgramVariant(d, reply, {}, remap)
{
    buildDriverTableGathers<BackgroundObjectArgumentGatherTable>(*this, reply, remap);
    label.clear();

    // The state-load state over the placed code (code resources in slots 2-5), finished.
    acceptDriverESLReply(ProgramVariantType::BackgroundObject, reply, remap);
    esl = std::make_unique<BackgroundObjectProgramVariantESLState>(d, reply, remap, eslCodeView());
    completeUserESLState(*esl);

    // The pass information of the key's draw-buffer state for pass selections 0 and 8.
    for (unsigned i = 0; i < 2; ++i) {
        // Only the mask is kept; the type and the two flags are there because the call has to fill
        // them.
        PassType type{};
        bool first = false, second = false;
        getShaderPassInfo(key.ds, reply, 8 * i, passMasks[i], type, first, second);
    }
    reserved = 0;
    isUberVariant = key.isUberKey();
    companionVariant.store(nullptr, std::memory_order_relaxed);

    // Read after completeUserESLState, so the word is made from the finished state's register
    // counts.
    esl->programWords[0] = backgroundObjectProgramWord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1]);
    esl->programWords[1] = 0;

    writeDriverArgumentEntries<BackgroundObjectArgumentGatherTable>(*this, reply);
    // Comes last, once the driver argument entries have been written.
    finalizeGatherSizes(remap);
}

BackgroundObjectProgramVariant::~BackgroundObjectProgramVariant() = default;

}  // namespace Tarn
