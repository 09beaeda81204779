#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <optional>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/shader_pass_info.h"
#include "tests/programs/canned_reply.h"

namespace TarnTest {
namespace {

using Tarn::getShaderPassInfoExplicitLIB;
using Tarn::tarnsGetShaderPassInfo;

// Draw buffers 0, 1, ... enabled with the given channel counts (format code 0, or `format`).
_TKCDrawBufferState drawBuffers(std::initializer_list<unsigned> channels, uint32_t format = 0)
{
    _TKCDrawBufferState s{};
    unsigned i = 0;
    for (unsigned n : channels) {
        s.encoded[i].set(TKCDrawBuffer::numWrittenComponents, n);
        s.encoded[i].set(TKCDrawBuffer::pbeSourceFormat, format);
        ++i;
    }
    s.state.set(_TKCDrawBufferStateInternal::enabledBits, (1u << i) - 1);
    return s;
}

TEST(ShaderPassInfo, NarrowsAndFoldsTheEnabledDrawBuffers)
{
    struct Case {
        const char* name;
        unsigned width;
        std::vector<unsigned> channels;
        uint64_t check, pass;  // nibble i: draw buffer i
        unsigned mask;
        bool partial;
    };
    const Case cases[] = {
        {"one buffer fits as it is", 4, {4}, 0, 0b0101, 0b0101, false},
        {"a shared check and pass bit is partial", 4, {4}, 0b0100, 0b0101, 0b0101, true},
        // s0 = 8 > 6, s1 = 6: channels 1 and 2 merge, 3 bits a buffer.
        {"level 1, channels 1 and 2 differ", 6, {4, 4}, 0, 0x03, 0b000011, true},
        {"level 1, channels 1 and 2 agree", 6, {4, 4}, 0, 0x97, 0b101011, false},
        // s0 = 4, s1 = s2 = 3, s3 = 2: channels 0-2 make bit 0, channel 3 bit 1.
        {"level 3, channel 3 alone", 2, {4}, 0, 0b1000, 0b10, false},
        {"level 3, one of channels 0-2", 2, {4}, 0, 0b0010, 0b01, true},
        // Two bits of one buffer, the top one set: it stands for passes 2 and 3.
        {"short string extends its top bit", 4, {2}, 0, 0b10, 0b1110, false},
        // Eight one-channel buffers at width 3 fold in chunks of 3, 3 and 2 bits.
        {"equal chunks fold quietly", 3, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0x01001001, 0b001, false},
        {"differing chunks are partial", 3, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0x00010001, 0b011, true},
        // Level 4: a two-channel buffer with pass 0b10 extends to 0b1110, neither none nor all.
        {"level 4, one channel a buffer", 1, {2, 2}, 0, 0x32, 0b1, true},
        {"no enabled draw buffer", 17, {}, ~0ull, ~0ull, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _TKCDrawBufferState s{};
        if (!c.channels.empty()) {
            s = drawBuffers({});
            unsigned i = 0;
            for (unsigned n : c.channels) s.encoded[i++].set(TKCDrawBuffer::numWrittenComponents, n);
            s.state.set(_TKCDrawBufferStateInternal::enabledBits, (1u << i) - 1);
        }
        unsigned mask = 0xDEAD;
        bool partial = !c.partial;
        EXPECT_TRUE(tarnsGetShaderPassInfo(c.width, s, c.check, c.pass, mask, partial));
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(partial, c.partial);
    }
}

TEST(ShaderPassInfo, RefusesBuffersItCannotPack)
{
    struct Case {
        const char* name;
        _TKCDrawBufferState state;
        unsigned width;
    };
    const Case cases[] = {
        {"format not known yet", drawBuffers({4}, Tarn::kDrawBufferFormatUnknown), 17},
        {"no channels", drawBuffers({0}), 17},
        {"five channels", drawBuffers({5}), 17},
        {"width 0", drawBuffers({1}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned mask = 7;
        bool partial = true;
        EXPECT_FALSE(tarnsGetShaderPassInfo(c.width, c.state, ~0ull, ~0ull, mask, partial));
        EXPECT_EQ(mask, 0u);
        EXPECT_FALSE(partial);
    }
    EXPECT_TRUE(Tarn::anyEnabledDrawBufferFormatUnknown(drawBuffers({4, 2}, Tarn::kDrawBufferFormatUnknown)));
    _TKCDrawBufferState disabled = drawBuffers({4, 2}, Tarn::kDrawBufferFormatUnknown);
    disabled.state.set(_TKCDrawBufferStateInternal::enabledBits, 0);
    EXPECT_FALSE(Tarn::anyEnabledDrawBufferFormatUnknown(disabled));
}

// A root whose field 0 is the ExplicitLIBInfo table (fields 0 and 1: vectors of u64) and field 1 the
// fragment shader information (fields 5 to 8, u64, each written only when given).
struct ExplicitLibFixture {
    std::vector<uint8_t> bytes;
    ExplicitLibFixture(const std::array<uint64_t, 8>& a, const std::array<uint64_t, 8>& b,
                       const std::array<std::optional<uint64_t>, 4>& f5to8)
    {
        flatbuffers::FlatBufferBuilder fb(256);
        const auto va = fb.CreateVector(a.data(), a.size());
        const auto vb = fb.CreateVector(b.data(), b.size());
        auto start = fb.StartTable();
        fb.AddOffset(TKCMetadata::fieldSlot(0), va);
        fb.AddOffset(TKCMetadata::fieldSlot(1), vb);
        const flatbuffers::Offset<flatbuffers::Table> lib(fb.EndTable(start));
        start = fb.StartTable();
        for (unsigned i = 0; i < 4; ++i)
            if (f5to8[i])  // a default other than the value keeps a zero field present
                fb.AddElement<uint64_t>(TKCMetadata::fieldSlot(5 + i), *f5to8[i], *f5to8[i] + 1);
        const flatbuffers::Offset<flatbuffers::Table> info(fb.EndTable(start));
        start = fb.StartTable();
        fb.AddOffset(TKCMetadata::fieldSlot(0), lib);
        fb.AddOffset(TKCMetadata::fieldSlot(1), info);
        fb.Finish(flatbuffers::Offset<flatbuffers::Table>(fb.EndTable(start)));
        bytes.assign(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
    }
    Tarn::TKCMetadataTable lib() const { return Tarn::TKCMetadataTable::root(bytes).table(0); }
    Tarn::TKCMetadataTable info() const { return Tarn::TKCMetadataTable::root(bytes).table(1); }
};

TEST(ShaderPassInfo, ExplicitImageBlockMasks)
{
    constexpr std::array<uint64_t, 8> kOnePerEntry = {1, 2, 4, 8, 16, 32, 64, 128};
    constexpr std::array<uint64_t, 8> kNone = {};
    struct Case {
        const char* name;
        unsigned width;
        std::array<uint64_t, 8> a;
        std::array<std::optional<uint64_t>, 4> f5to8;
        bool partialBefore;
        unsigned mask;
        bool partial;
    };
    const Case cases[] = {
        {"entries 0 and 2 wholly covered", 8, kOnePerEntry, {0, 0b101, 0, 0}, false, 0b101, false},
        {"entry 1 covered in part", 8, {0b11, 0b110}, {0, 0b11, 0, 0}, false, 0b11, true},
        {"covered and read again", 8, kOnePerEntry, {1, 1, 0, 0}, false, 0b1, true},
        {"width 1 maps every entry to bit 0", 1, kOnePerEntry, {0, 0xF0, 0, 0}, false, 0b1, false},
        {"width 0 keeps each entry's bit", 0, kOnePerEntry, {0, 0x81, 0, 0}, false, 0x81, false},
        {"only field 5", 8, kOnePerEntry, {0xFF, std::nullopt, std::nullopt, std::nullopt}, false, 0, false},
        {"no field 5: nothing, partial kept", 8, kOnePerEntry, {std::nullopt, 0xFF, 0, 0}, true, 0, true},
        {"partial is never cleared", 8, kOnePerEntry, {0, 1, 0, 0}, true, 0b1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExplicitLibFixture f(c.a, kNone, c.f5to8);
        bool partial = c.partialBefore;
        EXPECT_EQ(getShaderPassInfoExplicitLIB(c.width, f.lib(), f.info(), partial), c.mask);
        EXPECT_EQ(partial, c.partial);
    }
    // The second vector pairs with fields 7 and 8.
    const ExplicitLibFixture second(kNone, kOnePerEntry, {0, 0, 0, 0b1000});
    bool partial = false;
    EXPECT_EQ(getShaderPassInfoExplicitLIB(8, second.lib(), second.info(), partial), 0b1000u);
    EXPECT_FALSE(partial);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest::BackgroundObjectPassInfo {

namespace M = TKCMetadata;

struct Reply : TarnTest::CannedReply {
    explicit Reply(const TKCCannedProgram& p) : CannedReply(p, "bgo") {}
};

struct Result {
    uint32_t mask = 0xDEAD;
    Tarn::PassType type = Tarn::PassType::Type3;
    bool first = true, second = false;
};

Result passInfo(const TKCCannedProgram& p, const _TKCDrawBufferState& state, unsigned shift)
{
    const Reply r(p);
    EXPECT_TRUE(r.ok);
    Result out;
    Tarn::getShaderPassInfo(state, r.view, shift, out.mask, out.type, out.first, out.second);
    return out;
}

// A background-object reply: mode `mode`, pass masks (pass 0b0101 of one four-channel buffer), the link
// table's flag 11, and an explicit image-block record whose entries 0 and 5 are covered when asked.
TKCCannedProgram program(int8_t mode, bool flag11, bool explicitRecord)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    TKCFragmentTables t;
    t.shaderInfo->fields.i8[M::FragmentShaderInfo::kMode] = mode;
    // Fields 5-8 of the shader information: entries are covered (field 6) through X0 bit 0.
    t.shaderInfo->fields.u64 = {{5, 0x2}, {6, 0x1}, {7, 0}, {8, 0}};
    t.pass->fields.u64 = {{M::Pass::kMaskA, 0}, {M::Pass::kMaskB, 0b0101}};
    t.fragmentLoad->fields.flags[M::FragmentLoad::kFlag11] = flag11;
    if (explicitRecord) {
        TKCNestedTable x;
        x.fields.u64Vectors[0] = {0x1, 0, 0, 0, 0, 0x1, 0, 0};
        x.fields.u64Vectors[1] = std::vector<uint64_t>(8, 0);
        t.archFragment->children.push_back({M::ArchFragment::kExplicitLIB, x});
    }
    p.fragmentTables = t;
    return p;
}

TEST(BackgroundObjectPassInfo, MaskPassTypeAndFlags)
{
    const _TKCDrawBufferState oneBuffer = drawBuffers({4});
    _TKCDrawBufferState unknown = oneBuffer;
    unknown.encoded[7].set(TKCDrawBuffer::pbeSourceFormat, Tarn::kDrawBufferFormatUnknown);  // not enabled
    struct Case {
        const char* name;
        TKCCannedProgram program;
        const _TKCDrawBufferState* state;
        unsigned shift;
        uint32_t mask;
        Tarn::PassType type;
        bool second;
    };
    using T = Tarn::PassType;
    const Case cases[] = {
        // Shift 8 without the record: the pass information moved up, the low 8 bits 0, not cut to 17 bits.
        {"shift 8", program(0, false, false), &oneBuffer, 8, 0b0101u << 8, T::Type0, false},
        // Shift 0 with the record: entries 0 and 5 give bits 0 and 5 over the unshifted information.
        {"shift 0 with the record", program(0, false, true), &oneBuffer, 0, 0b0101 | 0b100001, T::Type0, false},
        // Shift 3: entry 5 maps to bit 2, entry 0 to bit 0; the information starts at bit 3.
        {"shift 3", program(0, false, true), &oneBuffer, 3, (0b0101u << 3) | 0b101, T::Type0, false},
        // A format not known yet in any word, enabled or not: mask 0; mode 1 gives type 2, with flag 11 3.
        {"unknown format, mode 1", program(1, false, true), &unknown, 0, 0, T::Type2, true},
        {"unknown format, mode 1, flag 11", program(1, true, true), &unknown, 8, 0, T::Type3, true},
        {"mode 2", program(2, false, false), &oneBuffer, 0, 0b0101, T::Type2, true},
        {"mode 5", program(5, true, false), &oneBuffer, 0, 0b0101, T::Type0, false},
        {"negative mode", program(-1, true, false), &oneBuffer, 0, 0b0101, T::Type0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = passInfo(c.program, *c.state, c.shift);
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.type, c.type);
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, c.second);
    }
}

// A covered entry whose X0 word has bits outside field 6 is covered only in part: mode 0 then gives pass
// type 1. Without the shader information every result is zero.
TEST(BackgroundObjectPassInfo, PartialEntriesAndMissingTables)
{
    TKCCannedProgram partial = program(0, false, true);
    partial.fragmentTables->archFragment->children[0].second.fields.u64Vectors[0][5] = 0x3;
    EXPECT_EQ(passInfo(partial, drawBuffers({4}), 8).type, Tarn::PassType::Type1);

    TKCCannedProgram none = program(1, true, true);
    none.fragmentTables->shaderInfo.reset();
    const Result r = passInfo(none, drawBuffers({4}), 8);
    EXPECT_EQ(r.mask, 0u);
    EXPECT_EQ(r.type, Tarn::PassType::Type0);
    EXPECT_FALSE(r.first);
    EXPECT_FALSE(r.second);
    TKCCannedProgram noPass = program(1, true, true);
    noPass.fragmentTables->pass.reset();
    EXPECT_FALSE(passInfo(noPass, drawBuffers({4}), 8).second);
}

}  // namespace TarnTest::BackgroundObjectPassInfo
