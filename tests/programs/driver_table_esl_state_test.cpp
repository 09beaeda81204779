// The state-load states of the driver, blit and intersection tables built from stand-in replies: the
// buffer identifier each table files a load under, the buffer bind points the masks leave out and the
// ones indirect bindings add, the constant-calculation program attached at construction, the blit
// compute state's local-memory word and dispatch records, and the background-object control words.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/intersection_program_variant.h"
#include "programs/state_load/background_object_esl_state.h"
#include "programs/state_load/blit_compute_esl_state.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/stage_launch_words.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/canned_reply.h"

namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
using Tarn::ArgumentMask128;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariantESLState;
using Tarn::ProgramVariantType;
using T = Tarn::ProgramVariantType;

constexpr uint64_t kCodeAddress = 0x123456789A00ull;

using Reply = TarnTest::CannedReply;

using TarnTest::stateLoadEntry;

TKCTableFields binding(int32_t bindPoint)
{
    TKCTableFields b;
    b.i32[TKCMetadata::Binding::kBindPoint] = bindPoint;
    return b;
}

// A negative bind point: a field of the argument buffer of layout index `layout`.
int32_t argumentBufferBindPoint(uint32_t layout) { return static_cast<int32_t>(0x80000000u | layout << 20); }

TKCCannedProgram program()
{
    TKCCannedProgram p;
    p.code.assign(64, 0);
    return p;
}

ArgumentMask128 bits(const std::vector<uint32_t>& points)
{
    ArgumentMask128 m{};
    for (uint32_t b : points) m[b / 64] |= uint64_t{1} << (b % 64);
    return m;
}

enum class RemapKind { Plain, Intersection };

class DriverTableESLState : public TarnTest::CreatedDeviceTest {
protected:
    const Reply& reply(const TKCCannedProgram& p)
    {
        replies.push_back(std::make_unique<Reply>(p));
        EXPECT_TRUE(replies.back()->ok);
        return *replies.back();
    }
    const ProgramBindingRemap& remapOf(const Reply& r, RemapKind kind)
    {
        remaps.push_back(kind == RemapKind::Intersection
                             ? std::make_unique<ProgramBindingRemap>(Tarn::intersectionBindingRemap(r.view, true, nullptr))
                             : std::make_unique<ProgramBindingRemap>(r.view, 0, true));
        return *remaps.back();
    }
    std::unique_ptr<ProgramVariantESLState> make(const TKCCannedProgram& p, ProgramVariantType type,
                                                 RemapKind kind = RemapKind::Plain, uint64_t codeSize = 64)
    {
        const Reply& r = reply(p);
        return std::make_unique<ProgramVariantESLState>(type, *device, r.view, std::string(), remapOf(r, kind),
                                                        Tarn::BufferView<unsigned char>{kCodeAddress, nullptr, codeSize},
                                                        nullptr, false);
    }

    std::vector<std::unique_ptr<Reply>> replies;
    std::vector<std::unique_ptr<ProgramBindingRemap>> remaps;
};

// The identifier of the one buffer-pointer load of a state: 0x20000000 | index from the user list,
// the index itself from the driver list.
std::optional<uint32_t> loadIdentifier(const ProgramVariantESLState& s)
{
    const auto& user = s.stateLoadEncoder->userBufferPointers();
    const auto& driver = s.stateLoadEncoder->driverBufferPointers();
    if (user.size() + driver.size() != 1) return std::nullopt;
    return user.empty() ? driver[0].bufferIndex : 0x20000000u | user[0].bufferIndex;
}

// ---- buffer identifiers

// A load of two registers from bind point b (a bound buffer's contents) in each table. With an
// intersection remap a bind point without an SCS slot goes through the table's indirect entry.
TEST_F(DriverTableESLState, BufferIdentifiersPerTable)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        RemapKind remap;
        uint32_t bindPoint;
        uint32_t identifier;
    };
    const Case cases[] = {
        {"blit fragment 49", T::BlitFragment, RemapKind::Plain, 49, 0x2000000D},
        {"blit fragment 50", T::BlitFragment, RemapKind::Plain, 50, 0x2000000E},
        {"blit fragment 51", T::BlitFragment, RemapKind::Plain, 51, 0x20000009},
        {"blit fragment 52", T::BlitFragment, RemapKind::Plain, 52, 0x20000009},
        {"blit fragment 53", T::BlitFragment, RemapKind::Plain, 53, 0x2000000F},
        {"blit fragment 3", T::BlitFragment, RemapKind::Plain, 3, 0x20000009},
        {"blit fragment indirect", T::BlitFragment, RemapKind::Intersection, 3, 0x20000009},
        {"blit vertex 49", T::BlitVertex, RemapKind::Plain, 49, 0x20000007},
        {"blit vertex 53", T::BlitVertex, RemapKind::Plain, 53, 0x20000008},
        {"blit vertex 50: no entry", T::BlitVertex, RemapKind::Plain, 50, 0x1FFFFFFF},
        {"blit vertex indirect: no entry", T::BlitVertex, RemapKind::Intersection, 3, 0x1FFFFFFF},
        {"blit compute 44", T::BlitCompute, RemapKind::Plain, 44, 0x20000014},
        {"blit compute 45", T::BlitCompute, RemapKind::Plain, 45, 0x20000015},
        {"blit compute 48", T::BlitCompute, RemapKind::Plain, 48, 0x20000016},
        {"blit compute 3", T::BlitCompute, RemapKind::Plain, 3, 0x20000013},
        {"blit compute indirect", T::BlitCompute, RemapKind::Intersection, 3, 0x20000014},
        {"fast clear 5", T::BlitFastClearVertex, RemapKind::Plain, 5, 0x20000005},
        {"fast clear 30", T::BlitFastClearVertex, RemapKind::Plain, 30, 0x2000001E},
        {"fast clear indirect", T::BlitFastClearVertex, RemapKind::Intersection, 3, 0x2000002C},
        {"intersection 3, plain remap", T::Intersection, RemapKind::Plain, 3, 0x20000036},
        {"intersection 36, plain remap", T::Intersection, RemapKind::Plain, 36, 0x20000057},
        {"intersection indirect", T::Intersection, RemapKind::Intersection, 3, 0x2000005F},
        // The driver tables: one argument for every record.
        {"passthrough", T::PassthroughVertex, RemapKind::Plain, 3, 0x20000000},
        {"background object", T::BackgroundObject, RemapKind::Plain, 3, 0x20000000},
        {"end of tile", T::EndOfTile, RemapKind::Plain, 3, 0x1FFFFFFF},
        {"tile dispatch", T::TileDispatchVertex, RemapKind::Plain, 3, 0x1FFFFFFF},
        {"clear visibility", T::ClearVisibilityVertex, RemapKind::Plain, 3, 0},
        {"dummy feedback", T::DummyFeedbackFragment, RemapKind::Plain, 3, 0},
        {"background object indirect", T::BackgroundObject, RemapKind::Intersection, 3, 0x20000000},
        // The user tables keep their rule.
        {"vertex 3", T::Vertex, RemapKind::Plain, 3, 0x20000003},
        {"compute 44", T::Compute, RemapKind::Plain, 44, 172},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.arguments = {stateLoadEntry(5, 2, 0, 4, c.bindPoint)};
        const auto s = make(p, c.type, c.remap);
        EXPECT_EQ(s->stateLoadEncoder->variantType(), c.type);
        EXPECT_EQ(loadIdentifier(*s), c.identifier);
        // The bound buffer is a dependency of the program.
        EXPECT_EQ(s->argumentMasks().bufferDependencyMask, bits({c.bindPoint}));
        // Only loads whose buffer has an entry are taken.
        const Reply& r = *replies.back();
        EXPECT_EQ(ProgramVariantESLState::isReplyValid(r.view, *remaps.back(), c.type), c.identifier != 0x1FFFFFFF ||
                                                                                       c.type != T::BlitVertex);
    }
}

// An intersection remap reaches the eight SCS bind points through the SCS: no buffer pointer.
TEST_F(DriverTableESLState, IntersectionScsBindPointsLoadNoBuffer)
{
    for (uint32_t b : {36u, 37u, 40u, 41u, 43u, 45u, 47u, 48u}) {
        SCOPED_TRACE(b);
        TKCCannedProgram p = program();
        p.arguments = {stateLoadEntry(5, 2, 0, 4, b)};
        const auto s = make(p, T::Intersection, RemapKind::Intersection);
        EXPECT_TRUE(s->stateLoadEncoder->userBufferPointers().empty());
        EXPECT_TRUE(s->stateLoadEncoder->driverBufferPointers().empty());
    }
}

// The intersection state's block: the generic heap in slot 6, or with the flag the indirect-command-buffer
// code heap, slot 6 empty and the block addressed 2^36 above its allocation.
TEST_F(DriverTableESLState, IntersectionBlockPlacement)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(40, 7);
    for (bool icb : {false, true}) {
        SCOPED_TRACE(icb);
        const Reply& r = reply(p);
        Tarn::IntersectionProgramVariantESLState s(*device, r.view, remapOf(r, RemapKind::Intersection),
                                                   {kCodeAddress, nullptr, 64}, icb);
        EXPECT_EQ(s.stateLoadEncoder->variantType(), T::Intersection);
        if (icb) {
            EXPECT_FALSE(s.constantBlock);
            EXPECT_EQ(s.resources[6], nullptr);
            ASSERT_TRUE(s.executeIndirect.indirectConstantBlock);
            EXPECT_EQ(s.executeIndirect.indirectConstantBlock.heap, &device->_heaps->icbCode());
            EXPECT_EQ(s.constantData.gpuAddress, s.executeIndirect.indirectConstantBlock.gpuAddress + (uint64_t{1} << 36));
        } else {
            ASSERT_TRUE(s.constantBlock);
            EXPECT_EQ(s.resources[6], s.constantBlock.chunk);
            EXPECT_EQ(s.constantData.gpuAddress, s.constantBlock.gpuAddress);
        }
    }
}

// ---- masks

// Buffer bindings 42, 44, 45, 48, 49, 50, 53 and 64, an indirect texture (layout 3) and an indirect
// sampler (layout 5): what each table leaves out of the buffer mask and adds for the indirect bindings.
TEST_F(DriverTableESLState, MasksPerTable)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        std::vector<uint32_t> buffers;   // bits of bufferMask
        std::vector<uint32_t> textures;  // added by the indirect texture besides its layout 3
        std::vector<uint32_t> samplers;  // added by the indirect sampler besides its layout 5
    };
    const Case cases[] = {
        {"passthrough", T::PassthroughVertex, {42, 44, 45, 48, 49, 50, 53, 64}, {0}, {0}},
        {"background object", T::BackgroundObject, {42, 44, 45, 48, 64}, {0, 52}, {52}},
        {"end of tile", T::EndOfTile, {42, 44, 45, 48, 49, 50, 53, 64}, {0}, {0}},
        {"clear visibility", T::ClearVisibilityVertex, {42, 44, 45, 48, 49, 50, 53, 64}, {0}, {0}},
        {"dummy feedback", T::DummyFeedbackFragment, {42, 44, 45, 48, 49, 50, 53, 64}, {0}, {0}},
        {"tile dispatch", T::TileDispatchVertex, {42, 44, 45, 48, 49, 50, 53, 64}, {0}, {0}},
        {"blit fragment", T::BlitFragment, {42, 44, 45, 48, 64}, {0, 52}, {52}},
        {"blit vertex", T::BlitVertex, {42, 44, 45, 48, 64}, {0, 52}, {52}},
        {"blit compute", T::BlitCompute, {42, 49, 50, 53, 64}, {0, 47}, {47}},
        {"fast clear", T::BlitFastClearVertex, {42, 44, 45, 48, 49, 50, 53, 64}, {0, 52}, {52}},
        {"intersection", T::Intersection, {44, 45, 48, 49, 50, 53, 64}, {0, 41}, {41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int which = 0; which < 3; ++which) {
            TKCCannedProgram p = program();
            if (which == 0) {
                std::vector<TKCTableFields> buffers;
                for (int32_t b : {42, 44, 45, 48, 49, 50, 53, 64}) buffers.push_back(binding(b));
                p.moduleProgram.tableVectors[P::kBufferBindings] = buffers;
            }
            if (which == 1) p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(argumentBufferBindPoint(3))};
            if (which == 2) p.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(argumentBufferBindPoint(5))};
            const auto s = make(p, c.type);
            if (which == 0) {
                EXPECT_EQ(s->argumentMasks().bufferMask, bits(c.buffers));
                EXPECT_EQ(s->argumentMasks().bufferDependencyMask, bits(c.buffers));
            } else {
                ArgumentMask128 want = bits(which == 1 ? c.textures : c.samplers);
                want[0] |= uint64_t{1} << (which == 1 ? 3 : 5);
                EXPECT_EQ(s->argumentMasks().bufferMask, ArgumentMask128{});
                EXPECT_EQ(s->argumentMasks().bufferDependencyMask, want) << (which == 1 ? "texture" : "sampler");
            }
        }
    }
}

TEST_F(DriverTableESLState, SlotCountsAndUserArguments)
{
    struct Case {
        ProgramVariantType type;
        uint32_t slots;
        bool user;
    };
    const Case cases[] = {
        {T::BlitFragment, 9, false}, {T::BlitVertex, 9, false},     {T::BlitCompute, 8, false},
        {T::BlitFastClearVertex, 8, false}, {T::BackgroundObject, 8, false}, {T::TileDispatchVertex, 8, false},
        {T::Intersection, 8, true},  {T::Fragment, 9, true},        {T::Compute, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const auto s = make(program(), c.type);
        EXPECT_EQ(s->resourceSlots, c.slots);
        EXPECT_EQ(s->hasUserArguments, c.user);
        EXPECT_TRUE(s->variantName.empty());
    }
}

// ---- the constant-calculation program

// The program runs up to the main entry at 448 (64-byte aligned, as the header needs); code bytes that
// are no no-operations.
TEST_F(DriverTableESLState, ConstantCalculationAttachedAtConstruction)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        bool withRecord;
        uint32_t length;
        bool notInlined;
        uint64_t inlined;  // bytes inlined
        uint64_t address;  // the program called, or none
    };
    constexpr uint64_t kNone = Tarn::ESLStateLoadEncoderGen2::kNoConstCalcAddress;
    const Case cases[] = {
        {"no record", T::EndOfTile, false, 200, false, 0, kNone},
        {"200 bytes inlined", T::EndOfTile, true, 200, false, 200, kNone},
        {"256 bytes inlined", T::BlitFragment, true, 256, false, 256, kNone},
        {"300 bytes called", T::EndOfTile, true, 300, false, 0, kCodeAddress + 148},
        {"200 bytes not to be inlined", T::BlitCompute, true, 200, true, 0, kCodeAddress + 248},
        {"background object", T::BackgroundObject, true, 200, false, 200, kNone},
        // User arguments: attached by the stage's finish, not here.
        {"intersection", T::Intersection, true, 200, false, 0, kNone},
        {"vertex", T::Vertex, true, 200, false, 0, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.code.assign(512, 0x5A);
        if (c.withRecord) {
            TKCTableFields cc;
            cc.u32[TKCMetadata::ConstantCalculation::kTemporaryRegisters] = 6;
            p.moduleProgramTables[P::kConstantCalculation] = {cc};
            p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {448 - c.length};
        }
        p.moduleProgram.flags[P::kConstantCalculationNotInlined] = c.notInlined;
        p.link.moduleLink.u32[ML::kLoadValue6] = 448;
        const auto s = make(p, c.type, RemapKind::Plain, 512);
        const auto& e = *s->stateLoadEncoder;
        EXPECT_EQ(e.constCalcInlineSize(), c.inlined);
        EXPECT_EQ(e.constCalcAddress(), c.address);
        EXPECT_EQ(s->constantCalculationOffset, c.withRecord ? 448 - c.length : 0xFFFFFFFFu);
        EXPECT_TRUE(s->finish());
    }
}

// Construction attaches the program only when its range lies inside the code section and starts on a
// code unit: the reply check of the tables without user arguments refuses one that does not (512 code
// bytes).
TEST_F(DriverTableESLState, ConstantCalculationRangeOutsideTheCodeIsRefused)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        uint32_t start, mainEntry;
        bool valid;
    };
    const Case cases[] = {
        {"inside", T::BlitFragment, 64, 448, true},
        {"start at the end", T::BlitFragment, 512, 0, true},
        {"start past the code", T::BlitFragment, 514, 0, false},
        {"start between code units", T::BlitFragment, 15, 0, false},
        {"main entry past the code", T::EndOfTile, 64, 576, false},
        {"user tables attach later", T::Vertex, 513, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.code.assign(512, 0x5A);
        p.moduleProgramTables[P::kConstantCalculation] = {TKCTableFields{}};
        p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {c.start};
        p.link.moduleLink.u32[ML::kLoadValue6] = c.mainEntry;
        const Reply& r = reply(p);
        const bool valid = ProgramVariantESLState::isReplyValid(r.view, remapOf(r, RemapKind::Plain), c.type);
        EXPECT_EQ(valid, c.valid);
        if (c.type == T::Vertex) continue;
        // A refused reply still builds; its program does not finish.
        ProgramVariantESLState s(c.type, *device, r.view, std::string(), *remaps.back(), {kCodeAddress, nullptr, 512},
                                 nullptr, false);
        EXPECT_EQ(s.finish(), c.valid);
    }
}

// ---- blit compute

// Local memory 4 x 100 = 400 bytes: bit 0 and 7 units of 64 bytes in bits 22-31 (448 in the size
// field); none: both cleared. Counts: U = ceil(40 / 4) = 10, R = ceil(10 / 4) + 1 = 4.
TEST_F(DriverTableESLState, BlitComputeLocalMemoryAndDispatchRecords)
{
    struct Case {
        const char* name;
        uint32_t threadgroupWords;
        bool launchFlag;
        uint64_t localMemoryWord;
        std::array<uint32_t, 10> record;
    };
    const Case cases[] = {
        {"local memory, launch flag", 100, true, 0x01C00001ull,
         {0x00880020u, 0x00000050u, 0, 0x40000000u, 0, 0, 0, 0, 0, 0}},
        {"no local memory", 0, false, 0, {0x00080020u, 0x00000050u, 0, 0x40000000u, 0, 0, 0, 0, 0, 0}},
        {"one word", 1, false, 0x00400001ull, {0x00080020u, 0x00000050u, 0, 0x40000000u, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        TKCTableFields stage;
        stage.u32[TKCMetadata::BackendStage::kThreadgroupMemoryWords] = c.threadgroupWords;
        p.backendStage = stage;
        p.moduleProgram.flags[P::kLaunchFlag] = c.launchFlag;
        p.moduleProgram.u32[P::kThreadInvariantSpills] = 40;
        p.moduleProgram.u32[P::kBindingValue37] = 10;
        const Reply& r = reply(p);
        Tarn::BlitComputeProgramVariantESLState s(*device, r.view, remapOf(r, RemapKind::Plain),
                                                  {kCodeAddress, nullptr, 64});
        EXPECT_EQ(s.localMemorySize, 4 * c.threadgroupWords);
        EXPECT_EQ(s.stateLoadEncoder->variantType(), T::BlitCompute);
        EXPECT_TRUE(s.stateLoadEncoder->finished());
        EXPECT_TRUE(s.stateLoadEncoder->ok());
        EXPECT_EQ(Tarn::loadShaderConfigurationWord(s.stateLoadEncoder->loadShader), c.localMemoryWord);
        EXPECT_EQ(s.dispatchRecord1.words32(), c.record);
        EXPECT_EQ(s.dispatchRecord2.words32(), c.record);
    }
}

// ---- background-object control words

class BackgroundObjectBits : public DriverTableESLState {
protected:
    void SetUp() override
    {
        DriverTableESLState::SetUp();
        const Reply& r = reply(program());
        state = std::make_unique<Tarn::BackgroundObjectProgramVariantESLState>(
            *device, r.view, remapOf(r, RemapKind::Plain), Tarn::BufferView<unsigned char>{kCodeAddress, nullptr, 64});
    }
    void TearDown() override
    {
        state.reset();
        DriverTableESLState::TearDown();
    }

    // Draw buffers 0 to 7: enabled ones with format and component count; key word with target masks.
    static Tarn::BackgroundObjectProgramKey key(uint32_t enabled, std::array<std::pair<uint32_t, uint32_t>, 8> buffers,
                                                uint8_t maskA, uint8_t maskB)
    {
        Tarn::BackgroundObjectProgramKey k;
        k.ds.state.set(_TKCDrawBufferStateInternal::enabledBits, enabled);
        for (unsigned g = 0; g < 8; ++g) {
            k.ds.encoded[g].set(TKCDrawBuffer::pbeSourceFormat, buffers[g].first);
            k.ds.encoded[g].set(TKCDrawBuffer::numWrittenComponents, buffers[g].second);
        }
        k.state = uint64_t{maskA} << 24 | uint64_t{maskB} << 32;
        return k;
    }

    std::unique_ptr<Tarn::BackgroundObjectProgramVariantESLState> state;
};

TEST_F(BackgroundObjectBits, ControlWords)
{
    using M = Tarn::PassControlMaskType;
    constexpr uint32_t kUnknown = 0x17;
    // Three 4-component targets, only the third loaded: 17 bits: 0xF00 widened by its top bit to
    // 0x1FF00; 9 bits: each target narrowed to 3 bits, 0x1C0.
    const auto third = key(0b111, {{{0, 4}, {0, 4}, {0, 4}}}, 0, 0b100);
    struct Case {
        const char* name;
        M mode;
        Tarn::BackgroundObjectProgramKey key;
        uint64_t prepared0, prepared1, address;
        std::optional<std::array<uint64_t, 2>> words;
    };
    const Case cases[] = {
        {"mode 2: no pass bits, the key is not read (unknown format)", M::None,
         key(1, {{{kUnknown, 4}}}, 1, 0), ~0ull, 0, 0x40, std::array<uint64_t, 2>{0x00007FFFFFFFFFFFull, 0x40}},
        {"address: low 6 bits cleared, bits 48-63 dropped; prepared word 1 keeps bits 0-5 and 48-63", M::None, key(0, {}, 0, 0),
         0x0001234500000000ull, ~0ull, 0xABCD123456789A7Full,
         std::array<uint64_t, 2>{0x0000234500000000ull, 0xFFFF123456789A7Full}},
        {"mode 0, mask B selects the third target", M::Type0, third, 0x12345, 0, 0x1000,
         std::array<uint64_t, 2>{0xFF80000000012345ull, 0x1000}},
        {"mode 1: budget 9, 8 bits further", M::Type1, third, 0x12345, 0, 0x1000,
         std::array<uint64_t, 2>{0xE000000000012345ull, 0x1000}},
        {"mode 0, one 4-component target through mask A", M::Type0, key(1, {{{0, 4}}}, 1, 0), 0, 0, 0,
         std::array<uint64_t, 2>{0xFFFF800000000000ull, 0}},
        // Targets 0 and 2 of 4 components take part, the third loaded: 0xF0 widened to 0x1FFF0.
        {"a loaded target without components adds nothing", M::Type0,
         key(0b111, {{{0, 4}, {0, 0}, {0, 4}}}, 0b110, 0), 0, 0, 0,
         std::array<uint64_t, 2>{0xFFF8000000000000ull, 0}},
        {"a selected target of unknown format is refused", M::Type0, key(0b11, {{{0, 4}, {kUnknown, 4}}}, 0b10, 0), 0, 0,
         0, std::nullopt},
        {"an unselected disabled target of unknown format is not read", M::Type1, key(1, {{{0, 4}, {kUnknown, 4}}}, 1, 0),
         0, 0, 0, std::array<uint64_t, 2>{0xFF80000000000000ull, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->programWords[0] = c.prepared0;
        state->programWords[1] = c.prepared1;
        EXPECT_EQ(state->calculateBackgroundObjectBits(c.address, c.mode, c.key), c.words);
    }
}

}  // namespace
