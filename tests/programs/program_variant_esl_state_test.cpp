// The state-load state of user-table variants built from stand-in replies: the constant block and its
// sampler words, the binding masks, the program (read back through the disassembler), the load-shader
// fields, the unique-resource mask, the teardown of owned and shared states, and the reply check that
// keeps every range inside its list or area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/resource.h"
#include "platform/system/lock.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "tests/device/device_fixture.h"
#include "tests/isa/esl_test_util.h"
#include "tests/raytracing/intersection_table_fakes.h"
#include "tests/programs/canned_reply.h"

namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
namespace CSB = TKCMetadata::ConstantSamplerBinding;
namespace CS = TKCMetadata::ConstantSampler;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariantESLState;
using Tarn::ProgramVariantType;
using namespace Tarn::EslTest;

// The low eight bits are zero, so an entry offset added to this address stays readable in a
// listing: LoadShaderFields sets entry 0x40 and expects 0x123456789a40. No code lies behind the
// address; the buffer view built from it in make has a null pointer as its second value.
constexpr uint64_t kCodeAddress = 0x123456789A00ull;

using Reply = TarnTest::CannedReply;

using TarnTest::stateLoadEntry;

// The sign of the bind point picks the case: zero or above is a plain slot, a negative value from
// argumentBufferBindPoint is a field of an argument buffer. The index counts 4-byte words of the
// buffer area, so consecutive 8-byte buffer addresses have indices 0, 2 and 4, as in
// BufferAndDriverArgumentRecords.
TKCTableFields binding(int32_t bindPoint, uint32_t index = 0)
{
    TKCTableFields b;
    b.i32[TKCMetadata::Binding::kBindPoint] = bindPoint;
    b.u32[TKCMetadata::Binding::kIndex] = index;
    return b;
}

TKCTableFields special(uint8_t kind, int32_t value)
{
    TKCTableFields s;
    s.u8[TKCMetadata::SpecialBinding::kKind] = kind;
    s.i32[TKCMetadata::SpecialBinding::kValue] = value;
    return s;
}

// The record is a position in the load table's sampler list. The unit of the slot depends on the
// kind: slot 3 of kind 18 is byte 24 of the sampler area, slot 2 of kind 114 is byte 8. Both
// numbers can be out of range, which the reply check tests make use of.
TKCTableFields samplerBinding(uint8_t kind, uint32_t record, uint32_t slot)
{
    TKCTableFields b;
    b.u8[CSB::kKind] = kind;
    b.u32[CSB::kRecord] = record;
    b.u32[CSB::kSlot] = slot;
    return b;
}

// A constant sampler of the load table and the description the driver makes of it.
TKCTableFields samplerRecord(uint32_t magFilter, uint32_t sAddressMode)
{
    TKCTableFields s;
    s.u32[CS::kMagFilter] = magFilter;
    s.u32[CS::kSAddressMode] = sAddressMode;
    return s;
}
// The expected word comes from the driver's own encoder, so the tests that compare with it prove
// which record was chosen and where its word was stored, not that the bits of the encoding are
// right. Fields other than the two set here keep the defaults of ConstantSamplerValues, just as
// samplerRecord leaves them out of the reply.
uint64_t samplerWord(uint32_t magFilter, uint32_t sAddressMode)
{
    Tarn::ConstantSamplerValues v;
    v.magFilter = magFilter;
    v.sAddressMode = sAddressMode;
    return Tarn::SamplerStateEncoderGen5::SamplerStateFields(Tarn::SamplerDescriptor(v)).word;
}

// The 64 bytes of code matter to the reply check, which wants the main entry inside the code.
// Entry 0 passes with this program; a test that moves the entry to 64 or beyond has to enlarge the
// code first, as LoadShaderFields does with 512 bytes.
TKCCannedProgram program()
{
    TKCCannedProgram p;
    p.code.assign(64, 0);
    return p;
}

// A negative bind point: a field of the argument buffer of layout index `layout`.
int32_t argumentBufferBindPoint(uint32_t layout, uint32_t argument = 0)
{
    // Bit 31 makes the value negative, the layout index starts at bit 20 and the argument fills
    // the bits below. Layout 3 with argument 5 gives 0x80300005. An argument of 1 << 20 or more
    // would run into the layout index.
    return static_cast<int32_t>(0x80000000u | layout << 20 | argument);
}

// Copying the bytes lets the tests read a word at any offset of the block without depending on its
// alignment or on the type it was stored as.
uint64_t u64At(const void* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lines of a listing without their offsets that contain `text`.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    // The search covers the whole line, offset included, and the cut then removes everything
    // through the first colon and space: "0010: LDDEV_0 ..." becomes "LDDEV_0 ...". A line without
    // that separator would lose its first character, so this suits numbered listings and nothing
    // else. The order of the lines is kept, and several tests rely on it.
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find(": ") + 2));
    return out;
}

// Fixture that turns a canned program into a reply, a binding remap and then a state on a real
// device object. make is for replies that should pass the check, while valid runs the check alone.
// registered and freeGenericBytes look into the device, so that a test can see what building and
// destroying a state leave behind.
class ESLState : public TarnTest::CreatedDeviceTest {
protected:
    // The steps have a fixed order: the reply gives the view, the remap is built from the view,
    // and the check and the state take both. A failed check is reported but does not stop the
    // state from being built. The code size is passed on its own and need not match the length of
    // the program's code, which lets LoadShaderFields vary one without the other.
    std::unique_ptr<ProgramVariantESLState> make(const TKCCannedProgram& p, ProgramVariantType type = ProgramVariantType::Vertex,
                                                 bool customBorderColors = false, bool indirectHeap = false,
                                                 uint64_t codeSize = 300)
    {
        replies.push_back(std::make_unique<Reply>(p));
        Reply& r = *replies.back();
        EXPECT_TRUE(r.ok);
        // Compute is program type 3 and every other variant type, fragment included, is passed as
        // 1. The remap and the state have to agree on this, because the bind points left out of
        // the masks differ between compute and vertex.
        const uint32_t programType = type == ProgramVariantType::Compute ? 3 : 1;
        remaps.push_back(std::make_unique<ProgramBindingRemap>(r.view, programType, false, customBorderColors, nullptr, false));
        EXPECT_TRUE(ProgramVariantESLState::isReplyValid(r.view, *remaps.back()));
        return std::make_unique<ProgramVariantESLState>(type, *device, r.view, "variant", *remaps.back(),
                                                        Tarn::BufferView<unsigned char>{kCodeAddress, nullptr, codeSize},
                                                        nullptr, indirectHeap);
    }
    // Runs the reply check without building a state, so a refused reply or a huge block costs no
    // allocation. The remap is made for program type 1 and lives for this call alone, but the
    // reply stays at the back of the list, where the refusal test picks it up again to build a
    // state from it.
    bool valid(const TKCCannedProgram& p, bool customBorderColors = false)
    {
        replies.push_back(std::make_unique<Reply>(p));
        const Reply& r = *replies.back();
        EXPECT_TRUE(r.ok);
        const ProgramBindingRemap remap(r.view, 1, false, customBorderColors, nullptr, false);
        return ProgramVariantESLState::isReplyValid(r.view, remap);
    }
    // The lists are compared by address, not by content, so two states with equal samplers, or
    // with no samplers at all, are told apart. The sampler lock is held for the whole search
    // because the registry is read through samplerTablesLocked.
    bool registered(const Tarn::ConstantSamplerList& list)
    {
        SysUnfairLockGuard g(device->_samplerLock);
        const auto& lists = device->samplerTablesLocked().constantSamplerLists;
        return std::find(lists.begin(), lists.end(), &list) != lists.end();
    }
    // Sums the free bytes of all chunks of the generic heap. The walk runs on the heap's own queue
    // and the call waits for it, so the sum is complete on return. Teardown tests compare two of
    // these sums, which is meaningful only while nothing else allocates from that heap in between.
    uint64_t freeGenericBytes() const
    {
        uint64_t bytes = 0;
        Tarn::Heap<true>& heap = device->_heaps->generic();
        heap.queue()->sync([&] { heap.forEachChunk([&](const Tarn::Heap<true>::Chunk& c) { bytes += c.freeBytes; }); });
        return bytes;
    }

    // Both lists hold pointers, so a reply or remap keeps its address when a later call to make
    // grows the list. They last until the fixture goes, which is after the states a test keeps in
    // local variables, and the remaps are destroyed before the replies they were built from.
    std::vector<std::unique_ptr<Reply>> replies;
    std::vector<std::unique_ptr<ProgramBindingRemap>> remaps;
};

// ---- constant block

TEST_F(ESLState, ConstantBlockLayout)
{
    struct Case {
        const char* name;
        uint32_t k, s, loadListSamplers;
        uint64_t total;          // bytes of the block (0: none)
        uint64_t dataLength;     // constantData.size
        uint64_t gatherHeader;   // offset of the indirect-gather header, 0: none
        uint64_t loadList;       // offset of the load-list area, 0: none
    };
    // K is the constant data, S the sampler area, W 32 bytes per load-list sampler and P the gap
    // that brings the load list to a multiple of 32. A is K, rounded up to 32 when a sampler area
    // follows. K = 40 with S = 8 gives A = 64 and 72 bytes in all; K = 28 without S stays 28, and
    // 28 + 4 + 32 makes 64.
    const Case cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0, 0},
        {"K = 40", 40, 0, 0, 40, 40, 0, 0},
        {"K = 40, S = 8: A = 64", 40, 8, 0, 72, 64, 0, 0},
        {"K = 28, W = 32: P = 4", 28, 0, 1, 64, 28, 28, 32},
        {"K = 32, W = 32: P = 0", 32, 0, 1, 64, 32, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        std::vector<uint8_t> data(c.k);
        // The bytes count up from 0x40, so they are distinct and none is zero: data shifted by
        // some bytes, or not copied at all, fails the comparison below.
        for (uint32_t i = 0; i < c.k; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
        if (c.k) p.moduleProgram.u8Vectors[P::kConstantData] = data;
        if (c.s) p.moduleProgram.u32[P::kConstantSamplerAreaSize] = c.s;
        if (c.loadListSamplers) p.moduleLinkTables[ML::kConstantSamplers] = {samplerRecord(1, 2)};
        const auto s = make(p);
        EXPECT_EQ(s->heapBytes, c.total);
        EXPECT_TRUE(registered(s->constantSamplers));
        // Without any bytes to store there is no block, yet the state still registers its empty
        // sampler list. Teardown therefore has a registration to remove even here, which
        // TeardownOfOwnedAndSharedStates checks.
        if (!c.total) {
            EXPECT_FALSE(s->constantBlock);
            EXPECT_EQ(s->resources[6], nullptr);
            EXPECT_TRUE(s->constantSamplers.words.empty());
            EXPECT_EQ(s->constantData.gpuAddress, 0u);
            continue;
        }
        ASSERT_TRUE(s->constantBlock);
        EXPECT_EQ(s->constantBlock.length, c.total);
        // Slot 6 names the heap chunk the block was cut from, not the allocation itself.
        EXPECT_EQ(s->resources[6], s->constantBlock.chunk);
        const uint64_t b = s->constantBlock.gpuAddress;
        auto* cpu = static_cast<unsigned char*>(s->constantBlock.cpuAddress);
        EXPECT_EQ(s->constantData.gpuAddress, b);
        EXPECT_EQ(s->constantData.cpuAddress, cpu);
        EXPECT_EQ(s->constantData.size, c.dataLength);
        EXPECT_EQ(std::vector<uint8_t>(cpu, cpu + c.k), data);
        // A header exists only where a gap precedes the load list. With K = 28 it starts at 28;
        // with K = 32 the load list follows at once and the address stays 0.
        EXPECT_EQ(s->indirectGatherHeaderAddress, c.gatherHeader ? b + c.gatherHeader : 0);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(s->loadListSamplerWords), c.loadList ? cpu + c.loadList : nullptr);
        if (c.loadList) {
            ASSERT_EQ(s->constantSamplers.words.size(), 1u);
            EXPECT_EQ(reinterpret_cast<unsigned char*>(s->constantSamplers.words[0]), cpu + c.loadList);
            EXPECT_EQ(u64At(cpu + c.loadList), samplerWord(1, 2));
        }
        // With P = 4 the header's first half stands before the load-list entry.
        if (c.gatherHeader == 28) {
            EXPECT_EQ(std::vector<uint8_t>(cpu + 28, cpu + 32), std::vector<uint8_t>(4, 0));
        }
    }
}

// Kind 18 writes the sampler word at area + 8 s (clearing 24 bytes with custom border colours), kind 114
// the sampler-heap index at area + 4 s; the registered list holds the inline slots, then the load list.
TEST_F(ESLState, ConstantSamplerSlots)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(8, 1);
    p.moduleProgram.u32[P::kConstantSamplerAreaSize] = 64;
    // Binding 18 puts record 1 at byte 24 of the area and binding 114 puts an index at byte 8, so
    // the two do not overlap. The third binding has a kind that is neither of these and must leave
    // no trace in the counts checked below.
    p.moduleProgram.tableVectors[P::kConstantSamplerBindings] = {samplerBinding(18, 1, 3), samplerBinding(114, 0, 2),
                                                                 samplerBinding(5, 0, 0)};
    p.moduleLinkTables[ML::kConstantSamplers] = {samplerRecord(1, 2), samplerRecord(0, 3)};
    // A = 32 (8 rounded up), S = 64, W = 64: P = 0.
    for (bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom border colours" : "plain");
        const auto s = make(p, ProgramVariantType::Vertex, custom);
        ASSERT_TRUE(s->constantBlock);
        auto* area = static_cast<unsigned char*>(s->constantBlock.cpuAddress) + 32;
        EXPECT_EQ(u64At(area + 24), samplerWord(0, 3));
        // These are the 16 bytes behind the 8-byte sampler word; together they are the 24 bytes
        // that a slot takes with custom border colours. Without custom colours nothing is asked of
        // them.
        const std::vector<uint8_t> rest(area + 32, area + 48);
        if (custom) {
            EXPECT_EQ(rest, std::vector<uint8_t>(16, 0));
        }
        // Kind 114 alone makes a sampler object, which the state keeps. The block stores that
        // sampler's index in 4 bytes instead of a sampler word.
        ASSERT_EQ(s->bindlessConstantSamplers.size(), 1u);
        uint32_t index;
        std::memcpy(&index, area + 8, 4);
        EXPECT_EQ(index, s->bindlessConstantSamplers[0]->resourceIndex());
        // One inline word of kind 18 comes first, then the two load-list entries. The load list
        // starts at A + S = 96, which is byte 64 of the area, and its entries are 32 bytes apart,
        // hence 64 and 96. The binding of kind 114 adds no word to the list.
        ASSERT_EQ(s->constantSamplers.words.size(), 3u);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(s->constantSamplers.words[0]), area + 24);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(s->constantSamplers.words[1]), area + 64);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(s->constantSamplers.words[2]), area + 96);
        EXPECT_EQ(u64At(area + 96), samplerWord(0, 3));
        EXPECT_TRUE(registered(s->constantSamplers));
    }
}

TEST_F(ESLState, ConstantBlockInTheIndirectCommandBufferHeap)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(40, 3);
    p.moduleProgram.u32[P::kConstantSamplerAreaSize] = 8;
    p.moduleLinkTables[ML::kConstantSamplers] = {samplerRecord(1, 2)};
    p.arguments = {stateLoadEntry(9, 2, 0)};
    const auto s = make(p, ProgramVariantType::Vertex, false, true);
    // The generic block and resource slot 6 must stay empty when the block goes to the other heap,
    // since the allocation is then held by the indirect-execution fields instead.
    EXPECT_FALSE(s->constantBlock);
    EXPECT_EQ(s->resources[6], nullptr);
    const Tarn::Heap<true>::Allocation& block = s->executeIndirect.indirectConstantBlock;
    ASSERT_TRUE(block);
    EXPECT_EQ(block.heap, &device->_heaps->icbCode());
    // The addresses the state hands out are the allocation's address plus this constant. A
    // comparison with the bare allocation address would fail, so all the expected addresses below
    // start from the shifted one.
    const uint64_t b = block.gpuAddress + 0x1000000000ull;
    EXPECT_EQ(s->constantData.gpuAddress, b);
    EXPECT_EQ(s->executeIndirect.constantDataAddress, b);
    EXPECT_EQ(s->executeIndirect.constantSamplerAreaAddress, b + 64);
    // With K = 40 and S = 8 the sampler area ends at 72, and the next multiple of 32 is 96, so the
    // gap is 24 bytes.
    EXPECT_EQ(s->executeIndirect.loadListAddress, b + 72 + 24);  // A + S = 72, P = 24
    // The program loads the same address.
    const auto lines = linesWith(listing(*s->stateLoadEncoder), "LDIMM");
    char low[64];
    std::snprintf(low, sizeof low, "immediate=0x%llx", static_cast<unsigned long long>(b & 0xFFFFFFFF));
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(low) != std::string::npos; }),
              lines.end());
}

// ---- masks

TEST_F(ESLState, Masks)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        std::vector<TKCTableFields> buffers, textures, samplers, specials;
        Tarn::ArgumentMask128 bufferMask, bufferDependency, specialTexture, textureDependency, flags;
    };
    // An indirect texture or sampler sets the bit of its layout index in the dependency mask, plus
    // fixed bits that depend on the variant type. For layout 3 a vertex variant has bit 3 with
    // bits 47, 48 and 52, a compute variant bit 3 with bits 42, 43 and 47. Indices from 64 go to
    // the second word: layout 70 is bit 6 there. The buffer mask itself stays empty in these
    // cases.
    const Case cases[] = {
        {"vertex: 49, 50, 53 left out", ProgramVariantType::Vertex, {binding(49), binding(50), binding(53), binding(3)}, {}, {}, {},
         {0x8, 0}, {0x8, 0}, {}, {}, {}},
        {"compute: 44, 45, 48 left out", ProgramVariantType::Compute, {binding(44), binding(45), binding(48), binding(49)}, {}, {},
         {}, {uint64_t{1} << 49, 0}, {uint64_t{1} << 49, 0}, {}, {}, {}},
        {"vertex: indirect texture", ProgramVariantType::Vertex, {}, {binding(argumentBufferBindPoint(3))}, {}, {}, {},
         {0x0011800000000008ull, 0}, {}, {}, {}},
        {"compute: indirect texture", ProgramVariantType::Compute, {}, {binding(argumentBufferBindPoint(3))}, {}, {}, {},
         {0x00008C0000000008ull, 0}, {}, {}, {}},
        {"vertex: indirect sampler, layout 70", ProgramVariantType::Vertex, {}, {}, {binding(argumentBufferBindPoint(70))}, {},
         {}, {uint64_t{1} << 52, uint64_t{1} << 6}, {}, {}, {}},
        {"special kinds", ProgramVariantType::Vertex, {}, {}, {},
         {special(11, 0x400005), special(11, 7), special(139, 70), special(60, 0), special(61, 0), special(120, 0),
          special(13, argumentBufferBindPoint(2))},
         {0, uint64_t{1} << 6}, {0x4, uint64_t{1} << 6}, {0x80, 0}, {0x80, 0}, {(1u << 5) | (1u << 13), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        // Room for eight 8-byte buffer addresses, so that the buffer bindings, which all use index
        // 0 here, lie inside the area.
        p.moduleProgram.u32[P::kBufferAreaSize] = 8 * 8;
        p.moduleProgram.tableVectors[P::kBufferBindings] = c.buffers;
        p.moduleProgram.tableVectors[P::kTextureBindings] = c.textures;
        p.moduleProgram.tableVectors[P::kSamplerBindings] = c.samplers;
        p.moduleProgram.tableVectors[P::kSpecialBindings] = c.specials;
        const auto s = make(p, c.type);
        EXPECT_EQ(s->argumentMasks().bufferMask, c.bufferMask);
        EXPECT_EQ(s->argumentMasks().bufferDependencyMask, c.bufferDependency);
        EXPECT_EQ(s->argumentMasks().specialTextureMask, c.specialTexture);
        EXPECT_EQ(s->argumentMasks().textureDependencyMask, c.textureDependency);
        EXPECT_EQ(s->argumentMasks().specialBindingFlags, c.flags);
    }
}

// ---- the program

// Kind 9 ends at e = 2, then kind 6 at d = 5 for 6 registers: chunks 4 and 2 (loads from B and B + 16),
// fillers for registers 2 and 3 (the group of 1) and 4 (the group of 5), then 11 up to the multiple of 4.
TEST_F(ESLState, ChunksAndFillers)
{
    TKCCannedProgram p = program();
    // Sixteen words of data are more than the six words loaded, so the split into chunks follows
    // from the entry and not from the end of the data. The entries are listed with the later
    // destination first to show that the order in the reply does not matter.
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(64, 7);
    p.arguments = {stateLoadEntry(6, 6, 5), stateLoadEntry(9, 2, 0)};
    const auto s = make(p);
    ASSERT_TRUE(s->finish());
    const uint64_t b = s->constantBlock.gpuAddress;
    const auto lines = listing(*s->stateLoadEncoder);
    char base[2][96];
    std::snprintf(base[0], sizeof base[0], "LDIMM_2 destination=k2:36/s2/q8 immediate=0x%llx",
                  static_cast<unsigned long long>(b & 0xFFFFFFFF));
    std::snprintf(base[1], sizeof base[1], "LDIMM_2 destination=k2:38/s2/q8 immediate=0x%llx",
                  static_cast<unsigned long long>(b >> 32));
    expectLines(lines, 0, {std::string("0000: ") + base[0], std::string("0008: ") + base[1],
                           "0010: LDDEV_0 componentMask=0x3 address=k2:36/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x10 "
                           "thirdOperand=k1:15/s1/q8 data=k2:44/s2/q1 mode=0",
                           "0018: LDDEV_0 componentMask=0xf address=k2:36/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x0 "
                           "thirdOperand=k1:15/s1/q8 data=k2:36/s2/q1 mode=0"});
    // Copies into constant registers (k3, halves), in program order: the immediate's two words, the
    // fillers 2, 3, 4 and 11, then the loaded words of registers 9, 10 and 5 to 8.
    std::vector<std::string> copies;
    // Keeps just the half number that stands between "destination=k3:", which is 15 characters
    // long, and "/s2". Registers are two halves wide, so register r shows up as 2r.
    for (const std::string& l : linesWith(lines, "COPY_0"))
        copies.push_back(l.substr(l.find("destination=k3:") + 15, l.find("/s2") - l.find("destination=k3:") - 15));
    // Registers 0 to 11 must each be written once. The chunk at B + 16 is loaded first, which is
    // why registers 9 and 10 (halves 18 and 20) come before registers 5 to 8 (halves 10 to 16).
    EXPECT_EQ(copies, (std::vector<std::string>{"0", "2", "4", "6", "8", "22", "18", "20", "10", "12", "14", "16"}));
    EXPECT_EQ(linesWith(lines, "COPY_0")[2], "COPY_0 destination=k3:4/s2/q8 source=k2:0/s2/q8");
}

// Records come sorted by destination: entries at 8, 0 and 4 are written in the order 0, 4, 8.
TEST_F(ESLState, RecordsInDestinationOrder)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(8, 7);
    p.arguments = {stateLoadEntry(9, 1, 8), stateLoadEntry(9, 1, 0), stateLoadEntry(9, 1, 4)};
    const auto s = make(p);
    std::vector<std::string> destinations;
    for (const std::string& l : linesWith(listing(*s->stateLoadEncoder), "COPY_0 destination=k3:"))
        destinations.push_back(l.substr(22, l.find("/s2") - 22));
    // 0, fillers 1-3, 4, fillers 5-7, 8, fillers 9-11 (halves).
    EXPECT_EQ(destinations, (std::vector<std::string>{"0", "2", "4", "6", "8", "10", "12", "14", "16", "18", "20", "22"}));
}

// Buffer addresses: buffers 0 and 1 (plain slots) form one gather-buffer run, buffer 2 (an argument
// buffer's field 5 of layout 3) is user buffer 3 at 8 x 5; driver arguments 1 and 2 at G + 4 with
// G = 8 x ((0 + 0 + 2 + 3) AND NOT 3) = 32.
TEST_F(ESLState, BufferAndDriverArgumentRecords)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u32[P::kBufferAreaSize] = 24;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 16;
    // The indices 0, 2 and 4 are word offsets, so they name buffers 0, 1 and 2 of the 24-byte
    // area. The entry of kind 3 below then loads six words, three whole addresses, into registers
    // 8 to 13, and the entry of kind 0 loads two words from word 1 on into registers 20 and 21.
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(3, 0), binding(4, 2), binding(argumentBufferBindPoint(3, 5), 4)};
    p.arguments = {stateLoadEntry(3, 6, 8), stateLoadEntry(0, 2, 20, 1)};
    const auto s = make(p);
    const auto lines = listing(*s->stateLoadEncoder);
    const auto loads = linesWith(lines, "LDDEV");
    ASSERT_EQ(loads.size(), 3u);
    // Grouped by base, the highest destination first: the gather base pair at half 4 (driver arguments
    // at 0x24, the buffer run at 0), then user buffer 3's base (its address + 0x8000) at 0x8000 + 40.
    EXPECT_EQ(loads[0], "LDDEV_0 componentMask=0x3 address=k2:4/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x24 "
                        "thirdOperand=k1:15/s1/q8 data=k2:48/s2/q1 mode=0");
    EXPECT_NE(loads[1].find("componentMask=0xf address=k2:4/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x0 "),
              std::string::npos)
        << loads[1];
    EXPECT_NE(loads[2].find("componentMask=0x3 address=k2:44/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x8028 "),
              std::string::npos)
        << loads[2];
    // The two plain buffers come out of the gather run, so only the argument buffer needs a
    // pointer of its own.
    ASSERT_EQ(s->stateLoadEncoder->userBufferPointers().size(), 1u);
    EXPECT_EQ(s->stateLoadEncoder->userBufferPointers()[0].bufferIndex, 3u);
}

// The halves the constant-calculation record lists (1 and 9) are copied to cprog registers: half 1 of
// the first chunk at cprog offset 0, half 9 (register 4's high half) of the second at offset 2.
TEST_F(ESLState, HalfMasks)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(32, 7);
    TKCTableFields cc;
    // Two halves make a register: half 1 is the upper half of register 0, half 9 that of register
    // 4. The six registers loaded split into chunks of 4 and 2, so each chunk holds one listed
    // half as the upper half of its first word. The second chunk is loaded first, and its copy
    // therefore heads the expected lines.
    cc.u32Vectors[TKCMetadata::ConstantCalculation::kHalfRegisters] = {1, 9};
    p.moduleProgramTables[P::kConstantCalculation] = {cc};
    p.arguments = {stateLoadEntry(6, 6, 0)};
    const auto s = make(p);
    // Cprog halves count from 16 bytes: offset 0 is half 8, offset 2 half 9; the sources are the high
    // halves of the chunks' first loaded words.
    EXPECT_EQ(linesWith(listing(*s->stateLoadEncoder), "k4:"),
              (std::vector<std::string>{"COPY_1 destination=k4:9/s1/q5 source=k2:45/s1/q8/b1",
                                        "COPY_1 destination=k4:8/s1/q5 source=k2:37/s1/q8/b1"}));
}

TEST_F(ESLState, TaggedConstantBlockAddress)
{
    struct Case {
        bool tagged, keyed;
        uint64_t tag;  // 0: the plain address
    };
    for (const Case& c : {Case{false, false, 0}, Case{true, false, 0xFF0000000000ull}, Case{true, true, 0x9000FF0000000000ull}}) {
        SCOPED_TRACE(c.tagged * 2 + c.keyed);
        TKCCannedProgram p = program();
        p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(8, 7);
        p.arguments = {stateLoadEntry(9, 2, 0)};
        p.link.moduleLink.flags[ML::kLoadFlag16] = c.tagged;
        // A single empty entry is enough: the expected tag depends on the list having an entry,
        // not on what the entry says.
        if (c.keyed) p.link.moduleLink.tableVectors[ML::kKeyValues] = {TKCTableFields{}};
        const auto s = make(p);
        const uint64_t b = s->constantBlock.gpuAddress;
        // The tag replaces everything above the low 40 bits of the address. For example, a block
        // at 0x1234567890 becomes 0xFF1234567890 when tagged, and 0x9000FF1234567890 when a key
        // entry is present too.
        const uint64_t value = c.tagged ? (b & 0xFFFFFFFFFFull) | c.tag : b;
        std::vector<std::string> immediates;
        for (const std::string& l : linesWith(listing(*s->stateLoadEncoder), "destination=k2:0/s2/q8 immediate="))
            immediates.push_back(l.substr(l.find("immediate=") + 10));
        char low[32], high[32];
        std::snprintf(low, sizeof low, "0x%llx", static_cast<unsigned long long>(value & 0xFFFFFFFF));
        std::snprintf(high, sizeof high, "0x%llx", static_cast<unsigned long long>(value >> 32));
        // Other immediates may have gone to the same register earlier in the program, so the last
        // two are taken as the address, low word first. The check on the count comes first because
        // the index below would wrap with fewer than two.
        ASSERT_GE(immediates.size(), 2u);
        EXPECT_EQ(immediates[immediates.size() - 2], low);
        EXPECT_EQ(immediates.back(), high);
    }
}

// Load-shader fields: entry = code + load-table field 6, size class min(size / 128, 3), register word
// from fields 14 (100 bytes: 25 words) and 38 (10 bytes: 3 + 1 = 4), counts from fields 31 (13: 4) and
// 37 (10: (3 + 1) AND NOT 1 = 4), the second metadata section's word.
TEST_F(ESLState, LoadShaderFields)
{
    struct Case {
        uint64_t codeSize;
        uint32_t sizeClass;
    };
    // The class follows from the size of the code view: 100 / 128 is 0, 300 / 128 is 2, and 1000 /
    // 128 is 7, which is capped at 3.
    for (const Case& c : {Case{100, 0}, Case{300, 2}, Case{1000, 3}}) {
        SCOPED_TRACE(c.codeSize);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kSpillBytes] = 100;
        p.moduleProgram.u32[P::kInterfaceRegisters] = 10;
        p.moduleProgram.u32[P::kThreadInvariantSpills] = 13;
        p.moduleProgram.u32[P::kBindingValue37] = 10;
        p.moduleProgram.u32[P::kTemporaryRegisters] = 9;
        // Entry 0x40 would be the end of the default 64 bytes of code, and the reply would be
        // refused.
        p.code.assign(512, 0);
        p.link.moduleLink.u32[ML::kLoadValue6] = 0x40;
        TKCTableFields secondary;
        secondary.u16[TKCMetadata::SecondaryRoot::kLoadShaderWord] = 0x1234;
        p.secondaryMetadataRoot = secondary;
        const auto s = make(p, ProgramVariantType::Vertex, false, false, c.codeSize);
        ASSERT_TRUE(s->finish());
        const auto& e = *s->stateLoadEncoder;
        EXPECT_EQ(s->mainEntryOffset, 0x40u);
        EXPECT_EQ(s->spillBufferBytes, 100u);
        EXPECT_EQ(s->temporaryRegisterCount, 9u);
        EXPECT_EQ(s->loadShaderWordB, 13u);
        EXPECT_EQ(e.registerCounts[0], 4u);
        EXPECT_EQ(e.registerCounts[1], 4u);
        EXPECT_EQ(s->loadShaderMetadataWord, 0x1234u);
        const auto lines = listing(e);
        EXPECT_EQ(linesWith(lines, "LDSHDR"), std::vector<std::string>{"LDSHDR codeSizeClass=" + std::to_string(c.sizeClass) +
                                                                       " codeAddress=0x123456789a40 loadFlag=1 extraFlag=0"});
        // The word holds 25 (0x19) in each of its two low 16-bit parts, from the 100 spill bytes,
        // and 4 from bit 32 up, from the 10 bytes of field 38.
        EXPECT_EQ(linesWith(lines, "REGALLOC"),
                  std::vector<std::string>{"REGALLOC allocationWord=0x400190019 allocationMode=0 allocationFlag=0"});
    }
}

TEST_F(ESLState, ConstantCalculationFields)
{
    TKCCannedProgram p = program();
    const auto none = make(p);
    // All ones marks the absence of constant-calculation code, since 0 could be a real offset.
    EXPECT_EQ(none->constantCalculationOffset, 0xFFFFFFFFu);
    EXPECT_FALSE(none->constantCalculationNotInlined);

    TKCTableFields cc;
    cc.u32[TKCMetadata::ConstantCalculation::kTemporaryRegisters] = 12;
    p.moduleProgramTables[P::kConstantCalculation] = {cc};
    p.moduleProgram.flags[P::kConstantCalculationNotInlined] = true;
    p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {0x80};
    p.code.assign(512, 0);
    p.link.moduleLink.u32[ML::kLoadValue6] = 0x100;
    const auto s = make(p);
    EXPECT_EQ(s->constantCalculationOffset, 0x80u);
    // The end is the main entry set above: the constant-calculation code runs from its own offset
    // 0x80 up to the start of the main code at 0x100.
    EXPECT_EQ(s->constantCalculationEnd, 0x100u);
    EXPECT_EQ(s->constantCalculationTemporaryRegisterCount, 12u);
    EXPECT_TRUE(s->constantCalculationNotInlined);
}

// ---- unique resources, teardown, copies

TEST_F(ESLState, UniqueResourceMaskComparesAllocationIdentifiers)
{
    std::vector<Ref<GantryKilnResource>> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(TarnTest::makeBlock(api.get()));
    // Blocks 0 and 1 are distinct objects of one allocation.
    blocks[1]->_res.kernelId = blocks[0]->_res.kernelId;
    ASSERT_NE(blocks[2]->_res.kernelId, blocks[0]->_res.kernelId);
    struct Case {
        const char* name;
        ProgramVariantType type;
        std::vector<std::pair<uint32_t, int>> slots;  // slot, block
        uint32_t mask;
    };
    // A set bit marks the first slot that holds an allocation; later slots with the same
    // allocation stay clear. In the first case slots 0, 2 and 5 share one allocation, so bits 0
    // and 3 remain. In the fragment case slot 8 repeats slot 1, which leaves bits 1 and 4.
    const Case cases[] = {
        {"0, 2, 5 one allocation, 3 another", ProgramVariantType::Vertex, {{0, 0}, {2, 1}, {5, 0}, {3, 2}}, 0b1001},
        {"no slot", ProgramVariantType::Vertex, {}, 0},
        {"slot 8 repeats slot 1", ProgramVariantType::Fragment, {{1, 2}, {8, 2}, {4, 3}}, 0b10010},
        {"slot 8 of an 8-slot state is not read", ProgramVariantType::Vertex, {{8, 2}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = make(program(), c.type);
        // The default program has no constant block, so slot 6 is empty and the mask depends on
        // the table alone. The slots are filled after the state was built, and the mask has to be
        // computed again before it is read. The blocks are held by the list above, which outlives
        // the state.
        for (const auto& [slot, block] : c.slots) s->resources[slot] = blocks[block].get();
        s->buildUniqueResourceMask();
        EXPECT_EQ(s->uniqueResourceMask, c.mask);
    }
}

TEST_F(ESLState, TeardownOfOwnedAndSharedStates)
{
    // Without a block: nothing returned, the empty list leaves the registry.
    {
        auto bare = make(program());
        const Tarn::ConstantSamplerList* list = &bare->constantSamplers;
        const uint64_t before = freeGenericBytes();
        ASSERT_TRUE(registered(*list));
        bare.reset();
        EXPECT_EQ(freeGenericBytes(), before);
        EXPECT_FALSE(registered(*list));
    }
    TKCCannedProgram p = program();
    p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(40, 0x5A);
    p.moduleLinkTables[ML::kConstantSamplers] = {samplerRecord(1, 2)};
    p.arguments = {stateLoadEntry(6, 4, 0)};
    auto owner = make(p);
    // Measured while the owner holds its block. The shared copy must give nothing back, so the sum
    // has to be the same after the copy is gone, and it may grow only when the owner goes.
    const uint64_t withBlock = freeGenericBytes();
    auto shared = owner->makeSharedCopy();
    ASSERT_TRUE(shared->isShared);
    // A shared copy has an encoder of its own with the same program in it; what it shares with the
    // owner is the block and the sampler registration.
    EXPECT_NE(shared->stateLoadEncoder.get(), owner->stateLoadEncoder.get());
    EXPECT_EQ(listing(*shared->stateLoadEncoder), listing(*owner->stateLoadEncoder));
    shared.reset();
    // The owner's block and registration are intact.
    EXPECT_EQ(freeGenericBytes(), withBlock);
    EXPECT_TRUE(registered(owner->constantSamplers));
    // Byte 39 is the last of the 40 bytes of constant data, read through the owner after the copy
    // was destroyed.
    EXPECT_EQ(static_cast<const unsigned char*>(owner->constantBlock.cpuAddress)[39], 0x5A);
    const Tarn::ConstantSamplerList* list = &owner->constantSamplers;
    owner.reset();
    EXPECT_GT(freeGenericBytes(), withBlock);
    EXPECT_FALSE(registered(*list));
}

// The encoder's copy is deep: the copy keeps its program and lists when the source grows.
TEST_F(ESLState, EncoderCopyAssignment)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u32[P::kBufferAreaSize] = 8;
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(argumentBufferBindPoint(3, 5), 0)};
    p.arguments = {stateLoadEntry(3, 2, 0)};
    const auto s = make(p);
    Tarn::ESLStateLoadEncoderGen2& source = *s->stateLoadEncoder;
    // Created with another variant type on purpose: after the assignment the type must be the
    // source's, so a copy that took over just the program would be noticed below.
    Tarn::ESLStateLoadEncoderGen2 copy(ProgramVariantType::Fragment);
    copy = source;
    // Assigning an encoder to itself must leave it whole; an assignment that clears its lists
    // before copying would fail the listing comparison below.
    copy = copy;
    const std::vector<std::string> before = listing(source);
    // Finishing adds to the source's program. The copy must neither show the added lines nor count
    // as finished, which would happen if the two shared storage.
    ASSERT_TRUE(source.finish());
    EXPECT_EQ(copy.variantType(), ProgramVariantType::Vertex);
    EXPECT_EQ(listing(copy), before);
    EXPECT_NE(listing(source), before);
    EXPECT_FALSE(copy.finished());
    EXPECT_EQ(copy.userBufferPointers(), source.userBufferPointers());
}

// ---- reply check

TEST_F(ESLState, RepliesWhoseRangesLeaveTheirListsAreRefused)
{
    struct Case {
        const char* name;
        // Entries give kind, count, destination and first word, and the range is first word plus
        // count. Driver arguments have 4 words, so 2 from word 3 is too far. Buffers have 6, so 5
        // from word 1 just fits. Constant data is measured against A, 64 bytes or 16 words, not
        // against its own 40 bytes. Two registers fit at 254 but not at 255.
        std::vector<TKCTableFields> entries;
        // With S = 16 a sampler word in slot 1 fills bytes 8 to 15 and fits; with its border it
        // would need 24 bytes and end at 32. An index in slot 4 would start at byte 16, right at
        // the end of the area. Record 2 is refused because the load table has just records 0 and
        // 1.
        std::vector<TKCTableFields> samplerBindings;
        bool customBorderColors;
        bool valid;
    };
    // Driver-argument area 16 bytes (4 words), buffer area 24 (3 buffers), constant data 40 (A = 64
    // with S = 16), constant-sampler area 16, two load-table samplers.
    const Case cases[] = {
        {"in range", {stateLoadEntry(0, 4, 0), stateLoadEntry(3, 6, 4), stateLoadEntry(6, 16, 20), stateLoadEntry(7, 4, 40), stateLoadEntry(9, 2, 254)}, {}, false, true},
        {"driver arguments past the list", {stateLoadEntry(0, 2, 0, 3)}, {}, false, false},
        {"buffers past the list", {stateLoadEntry(3, 2, 0, 6)}, {}, false, false},
        {"odd buffer count at the end", {stateLoadEntry(3, 5, 0, 1)}, {}, false, true},
        {"constant data past A", {stateLoadEntry(6, 1, 0, 16)}, {}, false, false},
        {"constant-sampler area past S", {stateLoadEntry(7, 2, 0, 3)}, {}, false, false},
        {"registers past 255", {stateLoadEntry(9, 2, 255)}, {}, false, false},
        {"a huge count", {stateLoadEntry(6, 0xFFFFFFFF, 0)}, {}, false, false},
        {"other kinds are not read", {stateLoadEntry(1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)}, {}, false, true},
        {"sampler word in the last slot", {}, {samplerBinding(18, 1, 1)}, false, true},
        {"sampler word with its border past S", {}, {samplerBinding(18, 1, 1)}, true, false},
        {"sampler index past S", {}, {samplerBinding(114, 0, 4)}, false, false},
        {"sampler word far past the block", {}, {samplerBinding(18, 0, 1000)}, false, false},
        {"sampler record past the list", {}, {samplerBinding(18, 2, 0)}, false, false},
        {"other sampler kinds are not read", {}, {samplerBinding(7, 9, 99)}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 16;
        p.moduleProgram.u32[P::kBufferAreaSize] = 24;
        p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(40, 1);
        p.moduleProgram.u32[P::kConstantSamplerAreaSize] = 16;
        p.moduleProgram.tableVectors[P::kConstantSamplerBindings] = c.samplerBindings;
        p.moduleLinkTables[ML::kConstantSamplers] = {samplerRecord(1, 2), samplerRecord(0, 3)};
        p.arguments = c.entries;
        EXPECT_EQ(valid(p, c.customBorderColors), c.valid);
        // A refused reply still builds without touching memory outside the block or the lists (the
        // sanitizers watch); what lies outside is left out.
        const Reply& r = *replies.back();
        // Built with the same arguments as the one in valid, which ended with that call. The state
        // is constructed directly and not through make, since make expects the check to pass.
        const ProgramBindingRemap remap(r.view, 1, false, c.customBorderColors, nullptr, false);
        ProgramVariantESLState s(ProgramVariantType::Vertex, *device, r.view, "v", remap, {kCodeAddress, nullptr, 64}, nullptr,
                                 false);
        EXPECT_TRUE(s.finish());
        const auto* block = static_cast<const unsigned char*>(s.constantBlock.cpuAddress);
        // Sampler words may lie from A = 64 to the end of the block and nowhere else. Here the
        // block has 64 + 16 bytes, a gap of 16 and two load-list entries of 32, so 160 bytes. The
        // two load-list words are there in every case, so the loop has something to look at even
        // when the bindings were left out.
        for (const uint64_t* word : s.constantSamplers.words) {
            const auto* at = reinterpret_cast<const unsigned char*>(word);
            EXPECT_TRUE(at >= block + 64 && at + 8 <= block + s.constantBlock.length);
        }
    }
}

// A block no heap chunk holds, a main entry the header cannot name (unaligned, past the 64-byte code).
TEST_F(ESLState, BlockSizeAndMainEntryChecks)
{
    // The sampler area is the whole block here, as there is neither constant data nor a load list,
    // so the block size can be set to the byte. The limit itself is accepted and one byte more is
    // refused.
    struct Case {
        const char* name;
        uint32_t samplerArea, mainEntry;
        bool valid;
    };
    const Case cases[] = {
        {"16 MiB block", 16u << 20, 0, true},       {"past 16 MiB", (16u << 20) + 1, 0, false},
        {"entry 0", 0, 0, true},                      {"entry 32", 0, 32, false},
        {"entry 64 at the end of the code", 0, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kConstantSamplerAreaSize] = c.samplerArea;
        p.link.moduleLink.u32[ML::kLoadValue6] = c.mainEntry;
        // Only the check runs, so the 16 MiB case allocates no block.
        EXPECT_EQ(valid(p), c.valid);
    }
    TKCCannedProgram p = program();
    // The same entry 64 that was refused above passes once the code goes on behind it, which shows
    // that the refusal came from the code length and not from the offset.
    p.code.assign(128, 0);
    p.link.moduleLink.u32[ML::kLoadValue6] = 64;
    EXPECT_TRUE(valid(p));
}

}  // namespace
