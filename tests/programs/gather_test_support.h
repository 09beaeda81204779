// What tests of the argument gather share: the entry words of a finalised gatherer and a small variant.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "programs/stage_runtime_update.h"
#include "programs/variants/segmented_argument_gatherer.h"

namespace TarnTest {

// The entry words a finalised gatherer's segments stand for, in entry order.
template <class Gatherer>
std::vector<uint32_t> gatheredEntryWords(const Gatherer& g)
{
    std::vector<uint32_t> words;
    for (const auto& segment : g.segments)
        for (uint32_t offset : segment.offsets) words.push_back(Tarn::DriverArgumentOffset::make(segment.section, offset).word);
    return words;
}

// A user-stage variant as the finalize build reads it (tests and the fuzz target): its remap copy and
// bindings list, with the remap's and the list's field names, and the figures around its gather state.
struct GatherRange {
    uint32_t first = 0, end = 0;
};
struct GatherRemap {
    GatherRange textureRange, samplerRange, bufferRange;
    uint32_t loadMaskUnionWords = 0, loadMaskEWords = 0, loadListWords = 0;
    std::array<uint64_t, 2> loadMaskUnion{}, loadMaskB{}, loadMaskE{};
    bool gathersLoadMaskWords = false;
    bool customBorderColorSamplers = false;
    bool hasFrequency3Binding = false;
};
struct GatherEntry {
    int32_t kind = 0;
    int32_t bindPoint = 0;
    uint32_t index = 0;
    bool flag = false;
};
struct GatherBindings {
    std::vector<std::unique_ptr<GatherEntry>> textureEntries, samplerEntries, bufferEntries, specialEntries;
    uint32_t driverArgumentAreaSize = 0;
    std::array<uint64_t, 5> bindingMasks{};
};
template <class Remap = GatherRemap, class Bindings = GatherBindings>
struct GatherVariantOf {
    // The stand-in remap and list start empty; real ones are built from a reply by the test.
    GatherVariantOf()
    {
        if constexpr (std::is_default_constructible_v<Remap>) binding_remap = std::make_unique<Remap>();
        if constexpr (std::is_default_constructible_v<Bindings>) bindings_and_dma_list = std::make_unique<Bindings>();
    }
    std::unique_ptr<Remap> binding_remap;
    std::unique_ptr<Bindings> bindings_and_dma_list;
    Tarn::VariantGatherState gather;
    Tarn::GlobalBindingTable globalBindings;
    std::array<uint64_t, 2> gather_extra_mask{}, special_binding_mask{}, load_mask{};
    bool binding_flag_17 = false;
    bool custom_border_color_samplers = false;
    bool has_key_value_map = false;
    std::map<uint32_t, uint32_t> key_value_map;
    uint32_t remap_word = 0;

    void add(std::vector<std::unique_ptr<GatherEntry>>& list, int32_t kind, int32_t bindPoint, uint32_t index, bool flag = false)
    {
        list.push_back(std::make_unique<GatherEntry>(GatherEntry{kind, bindPoint, index, flag}));
    }
};
using GatherVariant = GatherVariantOf<>;

}  // namespace TarnTest
