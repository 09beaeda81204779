// The execute-indirect program of a variant's state-load state, built from stand-in compiler replies:
// the driver execute-indirect offset list, the records each state-load entry gives (read back as the
// disassembled program), the unhandled indirections, entry ranges outside their lists and the ABI word
// limit (no encoder is left after any of them), the gate, and the placement in the indirect-command-
// buffer code heap. Expected instructions are worked out by hand from the builder's forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "isa/esl_state_load_encoder.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"
#include "programs/state_load/driver_ei_offset.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_binding_remap.h"
#include "tests/device/device_fixture.h"
#include "tests/isa/esl_test_util.h"

namespace {

using Tarn::DriverEIOffset;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariantESLState;
using Tarn::ProgramVariantType;
namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;
namespace ML = TKCMetadata::ModuleLink;

constexpr DriverEIOffset kNone = 0x3FFFFFFF;
constexpr unsigned kAbiWordCount = 1;
constexpr unsigned kStateLoadEntries = 2;
constexpr char kUnhandled[] = "Tarn: second-level indirections not handled in EI uniform ABI\n";

// A reply image of the program and the view over it (the image outlives the view).
struct Reply {
    explicit Reply(const TKCCannedProgram& p) : image(TarnCompilerCoreService::buildReplyImage(p, "main", {}, {}))
    {
        EXPECT_TRUE(view.deserialize(image.data(), image.size()));
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply view;
};

TKCTableFields special(std::optional<uint8_t> kind, std::optional<int32_t> value, uint32_t position)
{
    TKCTableFields f;
    if (kind) f.u8[SB::kKind] = *kind;
    if (value) f.i32[SB::kValue] = *value;
    f.u32[SB::kPosition] = position;
    return f;
}

// A shader: its driver-argument area, buffer area and ABI words, state-load entries and bindings.
struct Shader {
    TKCCannedProgram p;
    explicit Shader(uint32_t driverWords = 8, uint32_t buffers = 4, uint32_t abiWords = 16)
    {
        p.code = std::vector<uint8_t>(256, 0x06);
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * driverWords;
        p.moduleProgram.u32[P::kBufferAreaSize] = 8 * buffers;
        p.moduleProgram.u32[kAbiWordCount] = abiWords;
    }
    Shader& entry(uint8_t kind, uint32_t count, uint32_t destination, uint32_t source, uint32_t bindPoint = 0)
    {
        TKCTableFields f;
        f.u8[0] = kind;
        f.u32[1] = bindPoint;
        f.u32[2] = count;
        f.u32[3] = destination;
        f.u32[4] = source;
        p.moduleProgram.tableVectors[kStateLoadEntries].push_back(f);
        return *this;
    }
    Shader& buffer(int32_t bindPoint, uint32_t index)
    {
        TKCTableFields f;
        f.i32[B::kBindPoint] = bindPoint;
        f.u32[B::kIndex] = index << 1;
        p.moduleProgram.tableVectors[P::kBufferBindings].push_back(f);
        return *this;
    }
    Shader& specials(std::vector<TKCTableFields> list)
    {
        p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(list);
        return *this;
    }
};

// ---- the driver execute-indirect offset list

// A stage table in the manner of the stages': kind 12 writes four words from 32b, kind 13 one (32b + 8),
// kind 64 two, kind 131 the value with class 3, every other kind nothing.
Tarn::DriverEIOffsetWords testTable(uint8_t kind, int32_t value)
{
    const uint32_t b = static_cast<uint32_t>(value) & 0xFFFFF;
    switch (kind) {
    case 12: return {32 * b, 32 * b + 1, 32 * b + 2, 32 * b + 3};
    case 13: return {32 * b + 8};
    case 64: return {4, 5};
    case 131: return {static_cast<uint32_t>(value) | 0xC0000000u};
    default: return {};
    }
}

TEST(DriverEIOffsets, ListsFromTheSpecialBindings)
{
    struct Case {
        const char* name;
        uint32_t areaBytes;
        std::vector<TKCTableFields> specials;
        std::optional<std::vector<DriverEIOffset>> list;
    };
    const Case cases[] = {
        {"10 bytes: three words without a source", 10, {}, std::vector<DriverEIOffset>{kNone, kNone, kNone}},
        {"no area: an empty list", 0, {}, std::vector<DriverEIOffset>{}},
        {"words at their positions", 24,
         {special(12, 1, 1), special(64, 0, 0), special(131, 5, 5)},
         std::vector<DriverEIOffset>{4, 5, 33, 34, 35, 0xC0000005}},
        {"a negative binding value is skipped, a missing one reads 0", 12,
         {special(13, -1, 0), special(13, std::nullopt, 1), special(131, -1, 2)},
         std::vector<DriverEIOffset>{kNone, 8, 0xFFFFFFFF}},
        {"no kind and kinds outside the table write nothing", 8, {special(std::nullopt, 2, 0), special(7, 2, 1)},
         std::vector<DriverEIOffset>{kNone, kNone}},
        {"the last words of the list", 16, {special(12, 0, 0)}, std::vector<DriverEIOffset>{0, 1, 2, 3}},
        {"four words one short of the end", 16, {special(12, 0, 1)}, std::nullopt},
        {"a position past the end", 16, {special(13, 0, 4)}, std::nullopt},
        {"a position far past the end", 16, {special(64, 0, 0xFFFFFFFF)}, std::nullopt},
        {"an area larger than a remap holds", 0xFFFFFFFF, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader s(0);
        s.p.moduleProgram.u32[P::kDriverArgumentAreaSize] = c.areaBytes;
        s.specials(c.specials);
        const Reply reply(s.p);
        EXPECT_EQ(Tarn::buildDriverEIOffsets(reply.view, testTable), c.list);
    }
}

}  // namespace
