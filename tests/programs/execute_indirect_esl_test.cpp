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
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarn_heap.h"
#include "tests/device/device_fixture.h"
#include "tests/isa/esl_test_util.h"
#include "tests/programs/canned_reply.h"

namespace {

using Tarn::DriverEIOffset;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariantESLState;
using Tarn::ProgramVariantType;
namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;
namespace ML = TKCMetadata::ModuleLink;

// The top two bits select the class (class1 sets 0x40000000, the test table's kind 131 sets
// 0xC0000000), so this value is class 0 with its low 30 bits set. The list builder leaves it in
// words that no special binding writes.
constexpr DriverEIOffset kNone = 0x3FFFFFFF;
// Keys into the program table: this one selects a field in u32, the next a list in tableVectors.
// They are separate maps, so the two numbers do not compete.
constexpr unsigned kAbiWordCount = 1;
constexpr unsigned kStateLoadEntries = 2;
// Compared with the whole captured stderr text, so the trailing newline counts and a message
// printed twice would fail.
constexpr char kUnhandled[] = "Tarn: second-level indirections not handled in EI uniform ABI\n";

using Reply = TarnTest::CannedReply;

// An empty optional leaves the field out of the table instead of storing 0. The list test needs
// both: a missing kind writes nothing, while a missing value reads as 0.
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
    // The areas are stored in bytes: 4 per driver word and 8 per buffer. The defaults give 32
    // bytes each, which is eight positions for driver entries and eight 32-bit words for buffer
    // entries.
    explicit Shader(uint32_t driverWords = 8, uint32_t buffers = 4, uint32_t abiWords = 16)
    {
        p.code = std::vector<uint8_t>(256, 0x06);
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * driverWords;
        p.moduleProgram.u32[P::kBufferAreaSize] = 8 * buffers;
        p.moduleProgram.u32[kAbiWordCount] = abiWords;
    }
    // Appends a state-load entry and returns the shader so that calls chain. The bind point comes
    // last here but has key 1, before the count. Only kind 5 entries in these tests pass one.
    // Source and count are in 32-bit words, so six words of kind 3 span three buffers.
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
        // The index is stored shifted left by one, so buffer 2 is stored as 4 and the low bit
        // stays 0.
        f.u32[B::kIndex] = index << 1;
        p.moduleProgram.tableVectors[P::kBufferBindings].push_back(f);
        return *this;
    }
    // Replaces the whole list, whereas entry and buffer append to theirs. A second call would drop
    // the first call's bindings.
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
    // Keeps the low 20 bits, so the products below stay well inside 32 bits. Value 1 with kind 12
    // gives 32, 33, 34 and 35.
    const uint32_t b = static_cast<uint32_t>(value) & 0xFFFFF;
    switch (kind) {
    case 12: return {32 * b, 32 * b + 1, 32 * b + 2, 32 * b + 3};
    case 13: return {32 * b + 8};
    case 64: return {4, 5};
    // Uses the full value, not b, so that -1 comes out as 0xFFFFFFFF. The list test relies on this
    // to see that a negative value with this kind reaches the table, while one with kind 13 is
    // skipped.
    case 131: return {static_cast<uint32_t>(value) | 0xC0000000u};
    default: return {};
    }
}

// Bindings are applied in list order and later ones overwrite. With 24 bytes there are six words:
// kind 12 at position 1 writes 32 to 35 into words 1 to 4, then kind 64 at position 0 writes 4 and
// 5, replacing the 32 in word 1. Position 0xFFFFFFFF checks that adding the word count cannot wrap
// round to a small end position.
TEST(DriverEIOffsets, ListsFromTheSpecialBindings)
{
    struct Case {
        const char* name;
        uint32_t areaBytes;
        std::vector<TKCTableFields> specials;
        // No value means that the builder refuses the reply. That differs from an empty vector,
        // which is the successful result for an area of 0 bytes.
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
        // Set directly because the constructor takes whole words and could not give 10 bytes, the
        // size that shows rounding up: 10 bytes need three words.
        s.p.moduleProgram.u32[P::kDriverArgumentAreaSize] = c.areaBytes;
        s.specials(c.specials);
        const Reply reply(s.p);
        EXPECT_EQ(Tarn::buildDriverEIOffsets(reply.view, testTable), c.list);
    }
}

// ---- the program

// A layout whose argument 7 sits at byte offset 40 (slot 5), at layout index 3.
std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layoutsWithArgument7()
{
    // The other three array elements stay null. Index 3 matches the bind point 0x80300007 used
    // below, which carries 3 in bits 20 to 23 and argument 7 in its low bits.
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    type->setMembers({KLNStructMember{7, 40, 60}});
    std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layouts;
    layouts[3] = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(type.get());
    return layouts;
}

// A class-0 driver EI offset whose remap entry has kind 6 and the given slot (vertex programs add 70).
DriverEIOffset class0Slot(uint32_t slot) { return (slot - 70) & 0xFFFFF; }
// A class-1 offset: remap kind 3.
DriverEIOffset class1(uint32_t offset) { return 0x40000000u | offset; }

// Gives the number that ProgramBindingRemap takes as its program type. Vertex has no case of its
// own and gets 1 from the default, as would any type not listed.
uint32_t programTypeOf(ProgramVariantType type)
{
    switch (type) {
    case ProgramVariantType::Compute: return 3;
    case ProgramVariantType::Object: return 7;
    case ProgramVariantType::Mesh: return 8;
    case ProgramVariantType::Fragment: return 2;
    default: return 1;
    }
}

// Lower case without leading zeros, as in the disassembly text it is compared with. The longest
// result is "0x", 16 digits and the terminator, 19 characters, so 24 are enough.
std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The disassembly of the builder's instructions (t: first 32-bit temporary, halves counted).
std::string lddev(uint32_t componentMask, uint32_t address, uint32_t offset, uint32_t data, bool wait = false)
{
    // Register numbers count halves, so ABI pair 4 is address 8 and pair 6 is address 12. The
    // component mask has one bit per 32-bit word: 0x7 loads three. In the expected programs wait
    // is set on the first instruction that uses the results of a group of loads, not on the ones
    // after it.
    return "LDDEV_0 " + std::string(wait ? "controlMask=0x2 " : "") + "componentMask=" + hex(componentMask) +
           " address=k2:" + std::to_string(address) + "/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=" + hex(offset) +
           " thirdOperand=k1:15/s1/q8 data=k2:" + std::to_string(data) + "/s2/q1 mode=0";
}
// A copy of a loaded temporary into constant register `reg`.
std::string copyOut(uint32_t reg, uint32_t temporary, bool wait = false)
{
    // The constant register is given in 32-bit units and doubled for the listing, so register 4
    // prints as k3:8. The temporary is already in halves and is printed unchanged.
    return "COPY_0 " + std::string(wait ? "controlMask=0x2 " : "") + "destination=k3:" + std::to_string(2 * reg) +
           "/s2/q8 source=k2:" + std::to_string(temporary) + "/s2/q8/b1";
}
// A copy of a general register (an immediate's, an ABI base half) into constant register `reg`.
std::string copyIn(uint32_t reg, uint32_t source)
{
    // Differs from copyOut in having no /b1 on the source. The source is in halves too: ABI pair 6
    // starts at 12, so its two 32-bit words are copied from 12 and 14.
    return "COPY_0 destination=k3:" + std::to_string(2 * reg) + "/s2/q8 source=k2:" + std::to_string(source) + "/s2/q8";
}
// Load-immediates: the 2-byte form (small values into low registers) and the 8-byte form.
std::string ldimmShort(uint32_t destination, uint32_t value)
{
    return "LDIMM.short0 destination=k2:" + std::to_string(destination) + "/s2/q8 immediate=" + hex(value);
}
std::string ldimm8(uint32_t destination, uint32_t value)
{
    // One immediate carries 32 bits, so a 64-bit address takes two of these, low word first.
    return "LDIMM_2 destination=k2:" + std::to_string(destination) + "/s2/q8 immediate=" + hex(value);
}

// The header text below spells this address out, so the two must change together. Tests that move
// the code entry add to it: 0x80 gives the 0x1234580 expected in the constant-calculation test.
constexpr uint64_t kCodeAddress = 0x1234500;
// The short header of a shader at kCodeAddress (512 bytes of code), no spill or interface registers.
const std::vector<std::string> kHeader = {"LDSHDR codeSizeClass=3 codeAddress=0x1234500 loadFlag=1 extraFlag=0",
                                          "REGALLOC allocationWord=0x0 allocationMode=0 allocationFlag=0"};
// The end word of a program without constant-calculation code.
const std::vector<std::string> kEnd = {".unit 0x000e", ".unit 0x0000"};

// Keeps the parts in the order given. The comparison is by position, so the parts must follow
// program order.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every instruction of the program, without offsets, or those of one form.
std::vector<std::string> instructions(const Tarn::ESLStateLoadEncoderGen2& e, const std::string& form = "")
{
    std::vector<std::string> out;
    for (const std::string& l : Tarn::EslTest::listing(e)) {
        // A listing line is an offset, then a colon and a space, then the instruction. Cutting the
        // offset off lets the expected text stay the same when an earlier instruction changes
        // length.
        const std::string text = l.substr(l.find(": ") + 2);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. "LDDEV" therefore takes in both LDDEV_0 and LDDEV_2.
        if (form.empty() || text.rfind(form, 0) == 0) out.push_back(text);
    }
    return out;
}

class ExecuteIndirectProgram : public TarnTest::CreatedDeviceTest {
protected:
    // The reply is declared before the state, so the state is destroyed first and the reply whose
    // view it was built from outlives it. The remap, the layouts and the default profile control
    // are local to build and are gone once it returns.
    struct Built {
        std::unique_ptr<Reply> reply;
        std::unique_ptr<ProgramVariantESLState> state;
        bool placed = false;
        bool replyValid = false;  // what the variant factories check before construction
        uint32_t heapBytesBefore = 0;
        std::string errors;
        // Null after an abandoned build, so a test must assert placed before it dereferences the
        // result.
        const Tarn::ESLStateLoadEncoderGen2* encoder() const { return state->executeIndirect.encoder.get(); }
    };

    // The state of a variant of the shader and its execute-indirect program. Without `profile`, a
    // per-variant profile control that adds nothing keeps the profile instructions out of the program.
    Built build(const Shader& shader, std::vector<DriverEIOffset> offsets, ProgramVariantType type = ProgramVariantType::Vertex,
                const Tarn::USCProfileControlGen1* profile = nullptr, Tarn::LoadShaderEmitType form = Tarn::LoadShaderEmitShort,
                uint32_t stageMemoryBytes = 0)
    {
        Tarn::USCProfileControlGen1 silent(*device, 1, 1);
        silent.initialized = true;
        // Level 0 yields no SETPROFILECTL instruction, which lets the other tests compare whole
        // programs. The header test passes its own control with level 2 and expects one.
        silent.configurations[0].cliqueTraceLevel = 0;
        Built b;
        b.reply = std::make_unique<Reply>(shader.p);
        const auto layouts = layoutsWithArgument7();
        const ProgramBindingRemap remap(b.reply->view, programTypeOf(type), false, false, &layouts, false);
        // Recorded but not acted on. The state is built even for a reply the factories would
        // refuse, so the setup call has to reject bad ranges by itself too.
        b.replyValid = ProgramVariantESLState::isReplyValid(b.reply->view, remap);
        b.state = std::make_unique<ProgramVariantESLState>(type, *device, b.reply->view, "shader", remap,
                                                           Tarn::BufferView<unsigned char>{kCodeAddress, nullptr, 512},
                                                           nullptr, true);
        // Must be set before the setup call, which encodes the memory size into the long header of
        // a mesh program.
        b.state->stageMemoryBytes = stageMemoryBytes;
        // Read after construction, so a later difference comes from the execute-indirect program
        // and not from what the constructor placed.
        b.heapBytesBefore = b.state->heapBytes;
        // The capture spans the setup call alone, so text printed during construction is not taken
        // for an error of the build. It has to be ended before another one starts.
        testing::internal::CaptureStderr();
        b.placed = b.state->setupExecuteIndirectESL<false>(b.reply->view, &layouts, profile ? profile : &silent, offsets,
                                                           true, *device->_heaps, form);
        b.errors = testing::internal::GetCapturedStderr();
        return b;
    }
};

// Eight entries, to match the eight driver words a Shader has by default. A list that does not
// cover the area makes the build fail, so a shader with more driver words needs a longer one.
const std::vector<DriverEIOffset> kNoOffsets(8, kNone);

// For the first case, class0Slot(16) stores (16 - 70) in 20 bits, and the 70 added for vertex
// programs brings back 16, which is byte 0x40. Three neighbouring words of one area become one
// load with mask 0x7, copied to registers 4, 5 and 6.
TEST_F(ExecuteIndirectProgram, RecordsOfEachEntryKind)
{
    struct Case {
        const char* name;
        Shader shader;
        std::vector<DriverEIOffset> offsets;
        std::vector<std::string> program;
    };
    // The expected order is not the entry order: loads come out last record first, and the copies
    // follow the loads. Temporaries start at 36, and a one-word load still takes up two words, so
    // the next record starts at 40, not 38. A load holds at most four words, so a run of six
    // splits into 4 and 2.
    const Case cases[] = {
        {"driver words of one area, 16, 17, 18: one load of three words from ABI pair 4",
         Shader().entry(0, 3, 4, 0), {class0Slot(16), class0Slot(17), class0Slot(18), kNone, kNone, kNone, kNone, kNone},
         join({{lddev(0x7, 8, 0x40, 36)}, kHeader, {copyOut(4, 36, true), copyOut(5, 38), copyOut(6, 40)}, kEnd})},
        {"driver words of two areas, kind 6 offset 16 and kind 3 offset 17: pairs 4 and 2",
         Shader().entry(0, 2, 4, 0), {class0Slot(16), class1(17), kNone, kNone, kNone, kNone, kNone, kNone},
         join({{lddev(0x1, 4, 0x44, 40), lddev(0x1, 8, 0x40, 36)}, kHeader, {copyOut(5, 40, true), copyOut(4, 36)}, kEnd})},
        {"driver words without an execute-indirect offset: nothing loaded", Shader().entry(0, 8, 4, 0), kNoOffsets,
         join({kHeader, kEnd})},
        {"buffers 16, unbound, 18: one run of six registers, chunks of 4 and 2 from pair 6",
         Shader().buffer(16, 0).buffer(18, 2).entry(3, 6, 8, 0), kNoOffsets,
         join({{lddev(0x3, 12, 0x90, 44), lddev(0xF, 12, 0x80, 36)}, kHeader,
               {copyOut(12, 44, true), copyOut(13, 46), copyOut(8, 36), copyOut(9, 38), copyOut(10, 40), copyOut(11, 42)},
               kEnd})},
        {"bound buffer 10, four words from word 2: its pointer at byte 80 of pair 6, then bytes 8-23 through it",
         Shader().entry(5, 4, 8, 2, 10), kNoOffsets,
         join({{lddev(0x3, 12, 0x50, 36)}, kHeader,
               {lddev(0xF, 36, 0x8, 36, true), copyOut(8, 36, true), copyOut(9, 38), copyOut(10, 40), copyOut(11, 42)}, kEnd})},
        {"buffer entries: the load-list buffer, frequency 3, an argument-buffer field",
         Shader().buffer(53, 0).buffer(61, 1).buffer(static_cast<int32_t>(0x80300007u), 2).entry(3, 6, 0, 0), kNoOffsets,
         join({// load-list address (0 without a load list) as an immediate
               {ldimmShort(0, 0), copyIn(0, 0), ldimmShort(0, 0), copyIn(1, 0)},
               // the base of ABI pair 6
               {copyIn(2, 12), copyIn(3, 14)},
               // the pointer of bind point 3 (layout 3) at byte 24 of pair 6, argument 7 at byte 56 through it
               {lddev(0x3, 12, 0x18, 36)}, kHeader, {lddev(0x3, 36, 0x38, 36, true), copyOut(4, 36, true), copyOut(5, 38)},
               kEnd})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(c.shader, c.offsets);
        EXPECT_TRUE(b.replyValid);
        ASSERT_TRUE(b.placed);
        EXPECT_EQ(b.errors, "");
        EXPECT_EQ(instructions(*b.encoder()), c.program);
    }
}

// Checks that entries given out of order are emitted by destination register, and that the
// constant data and the sampler area share one base address.
TEST_F(ExecuteIndirectProgram, ConstantBlockAreasAndTaggedBlockAddressesInRegisterOrder)
{
    struct Case {
        const char* name;
        bool keyValues;
        uint32_t tagHigh;  // bits 56-63 of the tagged address
    };
    const Case cases[] = {{"tag 0xFF in bits 40-47", false, 0x00}, {"with key values, also 0x90 in bits 56-63", true, 0x90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader s;
        s.p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(24, 0x5A);
        s.p.moduleProgram.u32[P::kConstantSamplerAreaSize] = 16;  // the constant data is padded to 32 bytes
        s.p.link.moduleLink.flags[ML::kLoadFlag16] = true;
        // One table without any fields is enough: the list is no longer empty, and that alone
        // brings in the 0x90 tag.
        if (c.keyValues) s.p.link.moduleLink.tableVectors[ML::kKeyValues] = {TKCTableFields{}};
        // Entries out of register order: the block's address at 12, then at 8; six constant words from word 1
        // at 0; sampler-area word 2 at 16.
        s.entry(9, 2, 12, 0).entry(9, 2, 8, 0).entry(6, 6, 0, 1).entry(7, 1, 16, 2);
        const Built b = build(s, kNoOffsets);
        EXPECT_TRUE(b.replyValid);
        ASSERT_TRUE(b.placed);
        const uint64_t block = b.state->executeIndirect.constantDataAddress;
        // 1 << 36 is the same 0x1000000000 that the placement test expects to be added to a heap
        // address, so a block address without that offset stops the test here.
        ASSERT_GE(block, uint64_t{1} << 36);
        EXPECT_EQ(b.state->executeIndirect.constantSamplerAreaAddress, block + 32);
        // The base is the first constant word loaded, word 1, not the start of the block. Offsets
        // are relative to it: sampler-area word 2 lies at block + 32 + 8 = block + 40, which is 36
        // bytes, or 0x24, past the base.
        const uint64_t word1 = block + 4;
        // The upper 32 bits of the tagged address: address bits 32 to 39 at the bottom, 0xFF above
        // them and the extra tag in the top byte. With key values, a block at 0x1000000000 gives
        // 0x9000FF10.
        const uint32_t tag = c.tagHigh << 24 | 0xFF00 | static_cast<uint32_t>((block >> 32) & 0xFF);
        EXPECT_EQ(instructions(*b.encoder()),
                  join({// the base of the constant words: the block's address + 4
                        {ldimm8(36, static_cast<uint32_t>(word1)), ldimm8(38, static_cast<uint32_t>(word1 >> 32))},
                        // the block's address at 8 (written at once, in register order), then at 12
                        {ldimm8(0, static_cast<uint32_t>(block)), copyIn(8, 0), ldimm8(0, tag), copyIn(9, 0)},
                        {ldimm8(0, static_cast<uint32_t>(block)), copyIn(12, 0), ldimm8(0, tag), copyIn(13, 0)},
                        // sampler-area word 2 (block + 40) through the same base; six constant words in chunks
                        // of 4 and 2, the second 16 bytes further
                        {lddev(0x1, 36, 0x24, 48), lddev(0x3, 36, 0x10, 44), lddev(0xF, 36, 0x0, 36)}, kHeader,
                        {copyOut(16, 48, true), copyOut(4, 44), copyOut(5, 46), copyOut(0, 36), copyOut(1, 38),
                         copyOut(2, 40), copyOut(3, 42)},
                        kEnd}));
    }
}

TEST_F(ExecuteIndirectProgram, HalfMasksRunAcrossRecordsAndTheConstantCalculationIsCalled)
{
    Shader s;
    TKCTableFields cc;
    // Registers 4 and 5 cover halves 8 to 11, so half 9 is the upper half of register 4, loaded at
    // temporary 37, and half 10 the lower half of register 5, at 38. The listed halves are packed
    // together: k4:8 and k4:9 for these two, then k4:10 for half 16.
    cc.u32Vectors[TKCMetadata::ConstantCalculation::kHalfRegisters] = {3, 9, 10, 16};
    s.p.moduleProgram.tableVectors[P::kConstantCalculation] = {cc};
    s.p.moduleProgram.flags[P::kConstantCalculationNotInlined] = true;
    s.p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {0x40};
    // Moves the code address in the header to 0x1234500 + 0x80 = 0x1234580. The
    // constant-calculation call is not moved by it: its target is expected at 0x1234540.
    s.p.link.moduleLink.u32[ML::kLoadValue6] = 0x80;
    // The second entry starts at source word 2 and so takes the third offset, class1(3), which is
    // byte 0xC of pair 2.
    s.entry(0, 2, 4, 0).entry(0, 1, 8, 2);
    const Built b = build(s, {class0Slot(16), class0Slot(17), class1(3), kNone, kNone, kNone, kNone, kNone});
    ASSERT_TRUE(b.placed);
    const std::vector<std::string> program = instructions(*b.encoder());
    // Half 3 lies below the first record and has no bit; registers 4-5 list halves 9 and 10 (mask 0b0110),
    // register 8 half 16 (mask 0b1), its copy 4 bytes into the cprog registers.
    const std::vector<std::string> want = {
        lddev(0x1, 4, 0xC, 40), lddev(0x3, 8, 0x40, 36), "LDSHDR codeSizeClass=3 codeAddress=0x1234580 loadFlag=1 extraFlag=0",
        kHeader[1],
        "COPY_0 controlMask=0x2 destination=k3:16/s2/q8 source=k2:40/s2/q8",
        "COPY_1 destination=k4:10/s1/q5 source=k2:40/s1/q8/b1",
        "COPY_0 destination=k3:8/s2/q8 source=k2:36/s2/q8",
        "COPY_1 destination=k4:8/s1/q5 source=k2:37/s1/q8/b1",
        "COPY_0 destination=k3:10/s2/q8 source=k2:38/s2/q8",
        "COPY_1 destination=k4:9/s1/q5 source=k2:38/s1/q8/b1",
        // the constant-calculation program, not inlined: called at code + 0x40
        ldimmShort(0, 16),
    };
    // The size has to be right before the last instruction is split off below. The call is the
    // final instruction here: the usual two end units do not follow it.
    ASSERT_EQ(program.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(program.begin(), program.end() - 1), want);
    // The call is checked by its form and its target alone, so its other operands are left open.
    EXPECT_EQ(program.back().rfind("B_1 ", 0), 0u) << program.back();
    EXPECT_NE(program.back().find(hex(kCodeAddress + 0x40)), std::string::npos) << program.back();
}

// The same shader is built for three stage and header combinations. The figures taken from the
// reply must come out the same, while the memory instruction appears with the long header and not
// with the short one.
TEST_F(ExecuteIndirectProgram, HeaderFiguresStageMemoryAndProfile)
{
    Shader s(8, 4, 16);
    s.p.moduleProgram.u32[P::kSpillBytes] = 10;          // 3 words
    s.p.moduleProgram.u32[P::kInterfaceRegisters] = 8;   // (2 + 1) AND 0xFFE = 2
    s.p.moduleProgram.u32[P::kThreadInvariantSpills] = 20;  // U = 5
    s.p.moduleProgram.u32[P::kBindingValue37] = 20;      // R = (5 + 1) AND NOT 1 = 6
    s.entry(0, 1, 4, 0);
    Tarn::USCProfileControlGen1 tracing(*device, 1, 1);
    tracing.initialized = true;
    tracing.configurations[0].cliqueTraceLevel = 2;
    struct Case {
        const char* name;
        ProgramVariantType type;
        Tarn::LoadShaderEmitType form;
        uint32_t stageMemoryBytes;
        std::vector<std::string> header;
    };
    // The allocation word reads as 2 from bit 32, 3 from bit 16 and 3 from bit 0. These agree with
    // the interface figure of 2 and the three spill words set above.
    const std::string ldshdr = kHeader[0], regalloc = "REGALLOC allocationWord=0x200030003 allocationMode=0 allocationFlag=0";
    const Case cases[] = {
        {"mesh, long header, 100 bytes of stage memory: two 64-byte units", ProgramVariantType::Mesh, Tarn::LoadShaderEmitLong, 100,
         {"SPECLM_0 localMemoryEnable=1 localMemorySize=128 imageBlockEnable=0 imageBlockWidthLog2=0 imageBlockHeightLog2=0 "
          "sampleCountCode=0 bytesPerSample=0",
          ldshdr, regalloc}},
        {"mesh, long header, no stage memory", ProgramVariantType::Mesh, Tarn::LoadShaderEmitLong, 0,
         {"SPECLM_0 localMemoryEnable=0 localMemorySize=0 imageBlockEnable=0 imageBlockWidthLog2=0 imageBlockHeightLog2=0 "
          "sampleCountCode=0 bytesPerSample=0",
          ldshdr, regalloc}},
        {"object, short header", ProgramVariantType::Object, Tarn::LoadShaderEmitShort, 64, {ldshdr, regalloc}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // class1(2) is byte 8 of pair 2. It gives the program exactly one load before the header,
        // so the header starts at index 1.
        const Built b = build(s, {class1(2), kNone, kNone, kNone, kNone, kNone, kNone, kNone}, c.type, &tracing, c.form,
                              c.stageMemoryBytes);
        ASSERT_TRUE(b.placed);
        const std::vector<std::string> program = instructions(*b.encoder());
        // Allows for the load before the header and the profile instruction after it, so the fixed
        // indexes below stay inside the list.
        ASSERT_GE(program.size(), c.header.size() + 2);
        EXPECT_EQ(program[0], lddev(0x1, 4, 0x8, 36));
        EXPECT_EQ(std::vector<std::string>(program.begin() + 1, program.begin() + 1 + c.header.size()), c.header);
        // The pipeline's own profile configuration follows the header.
        EXPECT_EQ(program[1 + c.header.size()].rfind("SETPROFILECTL", 0), 0u) << program[1 + c.header.size()];
        EXPECT_EQ(b.encoder()->registerCounts[0], 5u);
        EXPECT_EQ(b.encoder()->registerCounts[1], 6u);
        // The launch words agree with the two counts: the first is 6, and the second, 40, is 5 <<
        // 3.
        EXPECT_EQ(Tarn::executeIndirectLaunchWords(*b.state, 1), (std::array<uint32_t, 4>{6, 40, 0, 0x10000}));
    }
}

// A pointer takes 8 bytes, so the expected offset is eight times the slot: slot 20 is 0xA0 and
// slot 21 is 0xA8. Vertex bind point 70 lies 14 above 56, so it uses slot 35, or 0x118, in the
// same pair. The listing names that load LDDEV_2 instead of LDDEV_0.
TEST_F(ExecuteIndirectProgram, BoundBufferSlotsByStage)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        uint32_t bindPoint;
        std::string load;  // of the pointer
    };
    const Case cases[] = {
        {"API bind point 20: user-buffer pair 6, slot 20", ProgramVariantType::Vertex, 20, lddev(0x3, 12, 0xA0, 36)},
        {"compute 56: the compute table, frequency 1 (pair 8), slot 0", ProgramVariantType::Compute, 56, lddev(0x3, 16, 0x0, 36)},
        {"vertex 56: frequency 2 (pair 4), slot 21", ProgramVariantType::Vertex, 56, lddev(0x3, 8, 0xA8, 36)},
        {"object 38: frequency 0 (pair 2), slot 14", ProgramVariantType::Object, 38, lddev(0x3, 4, 0x70, 36)},
        {"mesh 38: frequency 1 (pair 8), slot 3", ProgramVariantType::Mesh, 38, lddev(0x3, 16, 0x18, 36)},
        {"every stage 61: frequency 3 (pair 6), slot 0", ProgramVariantType::Fragment, 61, lddev(0x3, 12, 0x0, 36)},
        {"bind point 70: its bit in word 1 of the mask", ProgramVariantType::Vertex, 70,
         "LDDEV_2 componentMask=0x3 address=k2:8/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x118 "
         "thirdOperand=k1:15/s1/q8 data=k2:36/s2/q1 mode=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One word from word 3 of the buffer, so the second load is at byte 0xC through the
        // pointer, whatever the stage. The copies are filtered out.
        const Built b = build(Shader().entry(5, 1, 0, 3, c.bindPoint), kNoOffsets, c.type);
        ASSERT_TRUE(b.placed);
        const std::vector<std::string> loads = instructions(*b.encoder(), "LDDEV");
        ASSERT_EQ(loads.size(), 2u);
        EXPECT_EQ(loads[0], c.load);
        EXPECT_EQ(loads[1], lddev(0x1, 36, 0xC, 36, true));  // word 3 through the pointer
        Tarn::ArgumentMask128 mask{};
        // Bind point 70 sets bit 6 of word 1, since 70 / 64 is 1 and 70 % 64 is 6. The checks
        // below ask that this bit is present and allow others; for the word without the bit they
        // hold trivially.
        mask[c.bindPoint / 64] = uint64_t{1} << (c.bindPoint % 64);
        EXPECT_EQ(b.state->argumentMasks().bufferDependencyMask[0] & mask[0], mask[0]);
        EXPECT_EQ(b.state->argumentMasks().bufferDependencyMask[1] & mask[1], mask[1]);
    }
}

TEST_F(ExecuteIndirectProgram, PlacedInTheIndirectCommandBufferCodeHeap)
{
    // 256 ABI words is the largest count that is accepted. The test of abandoned builds shows 257
    // refused.
    Shader s(8, 4, 256);
    const Built b = build(s.entry(0, 2, 4, 0), {class0Slot(16), class0Slot(17), kNone, kNone, kNone, kNone, kNone, kNone});
    ASSERT_TRUE(b.placed);
    const Tarn::ExecuteIndirectState& ei = b.state->executeIndirect;
    EXPECT_EQ(ei.abiWordCount, 256u);
    EXPECT_EQ(ei.programAllocation.heap, &device->_heaps->icbCode());
    // The state keeps the heap's address plus 1 << 36, so the two fields are not interchangeable.
    EXPECT_EQ(ei.programAddress, ei.programAllocation.gpuAddress + 0x1000000000ull);
    const std::span<const uint8_t> program = b.encoder()->program();
    EXPECT_TRUE(b.encoder()->finished());
    EXPECT_EQ(ei.programAllocation.length, program.size());
    EXPECT_EQ(b.state->heapBytes, b.heapBytesBefore + program.size());
    ASSERT_NE(ei.programAllocation.cpuAddress, nullptr);
    EXPECT_EQ(std::memcmp(ei.programAllocation.cpuAddress, program.data(), program.size()), 0);
    EXPECT_TRUE(ei.gathers.empty());
    EXPECT_FALSE(ei.gatherTableAllocation);

    // A stage that raised the header's figures places the program again and takes its records.
    Tarn::ESLStateLoadEncoderGen2& e = *b.state->executeIndirect.encoder;
    // b is const, but that does not extend through its unique_ptr, so the encoder can still be
    // changed here. ei refers to the same state and sees the new placement without being read
    // again.
    e.loadShader.registerAllocation.allocationWord = 0x400050005;
    ASSERT_TRUE(Tarn::publishExecuteIndirectProgram(*b.state));
    EXPECT_EQ(instructions(e, "REGALLOC"),
              (std::vector<std::string>{"REGALLOC allocationWord=0x400050005 allocationMode=0 allocationFlag=0"}));
    // The program is fetched from the encoder again because the span taken earlier describes the
    // program before it was placed a second time.
    EXPECT_EQ(std::memcmp(ei.programAllocation.cpuAddress, e.program().data(), e.program().size()), 0);
    // Publishing also copies the header figures from the encoder back to the state, so the change
    // made in the encoder must show up here.
    EXPECT_EQ(ei.loadShader.registerAllocation.allocationWord, 0x400050005u);
}

// Whatever the reason for giving up, the state must look as if no execute-indirect program had
// been asked for, with nothing added to the heap total.
TEST_F(ExecuteIndirectProgram, AbandonedBuildsLeaveNoEncoder)
{
    struct Case {
        const char* name;
        Shader shader;
        std::vector<DriverEIOffset> offsets;
        const char* errors;
        bool replyValid;  // false: the factories refuse the reply before any variant is built
    };
    Shader paired;
    // The entry covers positions 0 to 3 and the pair starts at 2, so two loadable words come
    // before the one that fails. A build that fails partway must still leave nothing behind.
    paired.specials({special(64, 0, 2)}).entry(0, 4, 0, 0);
    Shader incompatible;
    incompatible.p.moduleProgram.u32[P::kTextureAreaSize] = 32;
    // The helper is borrowed to fill a texture binding. Together with the texture area, this is
    // what sets the shader apart from one that builds.
    incompatible.p.moduleProgram.tableVectors[P::kTextureBindings] = {special(0, 0, 0)};
    incompatible.entry(0, 1, 0, 0);
    // Ranges are checked against the list lengths: three driver words from position 6 end at 9 of
    // 8, and four buffer words from 6 end at 10 of 8. Two words from 0xFFFFFFFF would end at 1 in
    // 32-bit arithmetic, so the check must not be fooled by the wrap.
    const Case cases[] = {
        {"a paired driver entry (kind 8) has no ABI area", paired, {class1(1), class1(2), 5, kNone, kNone, kNone, kNone, kNone},
         kUnhandled, true},
        {"a run of buffers starting with an unbound one", Shader().buffer(5, 1).entry(3, 4, 0, 0), kNoOffsets, kUnhandled,
         true},
        {"driver words past the driver-argument list", Shader().entry(0, 3, 0, 6), kNoOffsets, "", false},
        {"a driver-word range at the far end of the positions", Shader().entry(0, 2, 0, 0xFFFFFFFF), kNoOffsets, "", false},
        {"buffer positions past the buffer list", Shader().buffer(1, 3).entry(3, 4, 0, 6), kNoOffsets, "", false},
        {"257 ABI words", Shader(8, 4, 257).entry(0, 1, 0, 0), {class1(1), kNone, kNone, kNone, kNone, kNone, kNone, kNone},
         "", true},
        {"offsets that do not cover the driver-argument area", Shader().entry(0, 1, 0, 0), {class1(1), kNone}, "", true},
        {"a shader that is not execute-indirect compatible", incompatible, kNoOffsets, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(c.shader, c.offsets);
        // A valid reply does not promise a program: five of the cases pass the factories' check
        // and fail in the setup. Keeping both results shows which of the two refuses.
        EXPECT_EQ(b.replyValid, c.replyValid);
        EXPECT_FALSE(b.placed);
        EXPECT_EQ(b.errors, c.errors);
        const Tarn::ExecuteIndirectState& ei = b.state->executeIndirect;
        EXPECT_EQ(ei.encoder, nullptr);
        EXPECT_FALSE(ei.programAllocation);
        EXPECT_EQ(ei.programAddress, 0u);
        EXPECT_EQ(ei.abiWordCount, 0u);
        EXPECT_EQ(b.state->heapBytes, b.heapBytesBefore);
        // Without a program the launch words are all zero, so no count or size from the shader
        // leaks into them.
        EXPECT_EQ(Tarn::executeIndirectLaunchWords(*b.state, 1), (std::array<uint32_t, 4>{}));
        // Publishing needs the encoder. Without one it returns false, so a caller has to check the
        // result before using the program address.
        EXPECT_FALSE(Tarn::publishExecuteIndirectProgram(*b.state));
    }
}

}  // namespace
