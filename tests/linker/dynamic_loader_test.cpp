// The dynamic loader: symbol resolution, register budgets, the resource table, the GOT and module table
// buffers, and the patches of a program linked with a library, decoded back from the placed bytes.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "isa/quill_forms.h"
#include "linker/tarn_dynamic_loader.h"
#include "memory/tarn_heap_buffer.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/linker/link_test_support.h"

namespace TarnTest {
namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
using namespace Tarn::DynamicLoader;

// Modules made by hand: link information with imports and exports, and text of load-immediates where
// each import patches (import i at offset 8 i).
class HandModules {
public:
    LinkInfo& add(const std::string& name)
    {
        LinkInfo& l = _infos.emplace_back();
        l.name = name;
        l.owner = &l;
        l.gotBase = LinkInfo::kFirstGOTOffset;
        return l;
    }
    static ExternalSymbolInfo function(const LinkInfo& owner, uint64_t offset, uint32_t temporaries = 0, uint32_t ipr = 0,
                                       uint32_t spill = 0)
    {
        ExternalSymbolInfo r;
        r.owner = &owner;
        r.offset = offset;
        r.temporaryRegisters = temporaries;
        r.interfaceRegisters = ipr;
        r.spillBytes = spill;
        return r;
    }
    static void import(LinkInfo& l, const std::string& symbol, uint32_t kind = kRelocImportOffset)
    {
        // The offset is computed from the list's size before the push, so the first import patches
        // at 0, the second at 8 and the third at 16. This matches the text that place() writes,
        // one 8-byte load-immediate per import.
        l.imports.push_back({kind, symbol, static_cast<int32_t>(8 * l.imports.size())});
    }
    // The module placed at `text`: a load-immediate for each import.
    ModuleInfo place(const LinkInfo& l, uint64_t text)
    {
        // The returned view points into these bytes and at the link information, and a deque does
        // not move its elements when more are appended. Imports must be added before the call, as
        // they set the length of the text; a module without imports still gets one instruction.
        std::vector<uint8_t>& bytes = _texts.emplace_back();
        for (size_t i = 0; i < std::max<size_t>(l.imports.size(), 1); ++i) {
            const std::vector<uint8_t> ldimm = loadImmediate(0);
            bytes.insert(bytes.end(), ldimm.begin(), ldimm.end());
        }
        // Only the text has bytes. The other sections have addresses of their own but size 0, so a
        // patch aimed at them has nowhere to go.
        return {&l, {text, bytes.data(), bytes.size()}, {text + 0x10000, nullptr, 0}, {text + 0x20000, nullptr, 0},
                {text + 0x30000, nullptr, 0}};
    }
    // Returns the text of the latest place() call, so a test takes the program's text before it
    // places the next module. The reference stays valid after that.
    std::vector<uint8_t>& lastText() { return _texts.back(); }

private:
    std::deque<LinkInfo> _infos;
    std::deque<std::vector<uint8_t>> _texts;
};

// The bytes of a loader buffer.
std::vector<uint8_t> contents(const std::shared_ptr<Tarn::HeapBuffer>& buffer)
{
    return {buffer->cpuAddress(), buffer->cpuAddress() + buffer->size()};
}

class Loader : public LinkerDeviceTest {
protected:
    // Links from scratch (the state is its own template).
    bool link(const std::vector<ModuleInfo>& modules, RuntimeState& state, std::string* error = nullptr,
              DynamicLibraryFilter* filter = nullptr, const SymbolAliases* aliases = nullptr,
              const Tarn::DylibBuiltinState::MainBuiltinPsoState* block = nullptr)
    {
        // The one entry point names the same state as result and template: fields a test sets
        // beforehand, such as the call depth or a base size, are the inputs, and the totals are
        // written to the same object.
        return load(*core, modules, modules, {{nullptr, &state, &state}}, 0, filter, error, false, block, aliases);
    }
    HandModules hand;
};

// Buffers take a slot per index up to the highest in use, textures and samplers a slot per
// resource in use. The highest buffer is 5, so buffers fill 6 x 8 = 48 bytes; textures 3 and 70
// follow at 48 and 56, and sampler 1 at 48 + 2 x 8 = 64.
TEST_F(Loader, ResourceTableSlotsForTheMainStateMasks)
{
    LinkInfo& lib = hand.add("lib");
    auto resource = [&](const char* name, uint64_t buffers, std::array<uint64_t, 2> textures, uint64_t samplers) {
        ExternalSymbolInfo r = HandModules::function(lib, 0);
        r.kind = kSymbolGlobalResource;
        r.globalBufferMask = buffers;
        r.globalTextureMask = textures;
        r.globalSamplerMask = samplers;
        lib.exportedSymbols[name] = r;
    };
    resource("tkc.global_buffer_pointers.0", 1, {}, 0);
    resource("tkc.global_buffer_pointers.5", 0x20, {}, 0);
    resource("tkc.global_texture.3", 0, {0x8, 0}, 0);
    resource("tkc.global_texture.70", 0, {0, 0x40}, 0);
    resource("tkc.global_sampler.1", 0, {}, 0x2);
    LinkInfo& prog = hand.add("prog");
    // Buffer 0 is used through the program's own mask, without an import. The layout's buffer mask
    // joins it with the masks of the imported records: 1 | 0x20 = 0x21.
    prog.globalBufferMask = 1;
    for (const char* name : {"tkc.global_buffer_pointers.5", "tkc.global_texture.3", "tkc.global_texture.70", "tkc.global_sampler.1"})
        HandModules::import(prog, name);
    const ModuleInfo p = hand.place(prog, 0x100000);
    std::vector<uint8_t>& text = hand.lastText();
    RuntimeState state;
    ASSERT_TRUE(link({p, hand.place(lib, 0x200000)}, state));
    EXPECT_EQ(immediateAt(text, 0), 40) << "buffer 5: slots are indexed directly";
    EXPECT_EQ(immediateAt(text, 8), 48) << "texture 3 after the 48 bytes of buffers";
    EXPECT_EQ(immediateAt(text, 16), 56) << "texture 70";
    EXPECT_EQ(immediateAt(text, 24), 64) << "sampler 1 after the textures";
    const auto& l = state.global_binding_table_layout;
    EXPECT_EQ(l.global_binding_buffers, 0x21u);
    EXPECT_EQ(l.global_binding_textures, (std::array<uint64_t, 2>{0x8, 0x40}));
    EXPECT_EQ(l.global_binding_samplers, 0x2u);
    // Slot 56 of texture 70 belongs to this program's table only. Another program linked with the
    // same library can have a different layout, so the slot must not be stored in the shared
    // record.
    EXPECT_EQ(lib.exportedSymbols.at("tkc.global_texture.70").offset, 0u) << "the library's records stay as they were";
}

struct BudgetCase {
    const char* name;
    uint32_t temporaries;
    uint32_t interfacePerCall;
    uint32_t depth;
    uint32_t interfaceBase;
    const char* error;  // null: links
};

// The limits lie at 126 temporaries and at an interface total of 16323, where the total is the
// figure per call x depth + base. In the last case 4 x 0x40000000 is 2^32, which is 0 in 32 bits,
// so a 32-bit product would slip under the limit.
TEST_F(Loader, RegisterBudgetsOfAnEntryPoint)
{
    const std::vector<BudgetCase> cases = {
        {"126 temporaries link", 126, 0, 1, 0, nullptr},
        {"127 temporaries fail", 127, 0, 1, 0, kTemporaryRegistersExceeded},
        {"4 x 4080 + 3 = 16323 links", 8, 4080, 4, 3, nullptr},
        {"4 x 4080 + 4 = 16324 fails", 8, 4080, 4, 4, kInterfaceRegistersExceeded},
        {"a depth that would wrap 32 bits below the limit fails", 8, 4, 0x40000000, 0, kInterfaceRegistersExceeded},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandModules modules;
        LinkInfo& lib = modules.add("lib");
        lib.exportedSymbols["f"] = HandModules::function(lib, 0, c.temporaries, c.interfacePerCall);
        LinkInfo& prog = modules.add("prog");
        HandModules::import(prog, "f");
        RuntimeState state;
        state.max_call_stack_depth = c.depth;
        state.base_ipr_buffer_bytes = c.interfaceBase;
        std::string error;
        const bool linked = link({modules.place(prog, 0x1000), modules.place(lib, 0x2000)}, state, &error);
        EXPECT_EQ(linked, c.error == nullptr);
        EXPECT_EQ(error, c.error ? c.error : "");
        // The total is stored even when it breaks the limit, so the failing case leaves 16320 + 4
        // = 16324 in the state.
        if (c.depth == 4) {
            EXPECT_EQ(state.total_ipr_buffer_bytes, 16320u + c.interfaceBase);
        }
    }
}

TEST_F(Loader, SpillAndPerInvocationTotalsScaleWithTheCallDepth)
{
    LinkInfo& lib = hand.add("lib");
    ExternalSymbolInfo f = HandModules::function(lib, 0, 10, 0, 100);
    f.perInvocationSizes = {3, 7};
    lib.exportedSymbols["f"] = f;
    lib.upperLimit = 512;
    // Index 2 of the requirement arrays is the spill size and index 4 the second per-invocation
    // size. The 900 bytes are added once, not per call level, while the 11 beats the 7 of f and is
    // multiplied by the depth, 3 x 11 = 33.
    lib.listedFunctionRequirements[2] = 900;
    lib.visibleFunctionRequirements[4] = 11;
    lib.requirementFlags = {0, 1, 0, 0};
    LinkInfo& prog = hand.add("prog");
    HandModules::import(prog, "f");
    // The constructor counts like a called function: its 40 temporaries and 250 spill bytes beat
    // the 10 and 100 of f.
    prog.globalConstructor = HandModules::function(prog, 0, 40, 0, 250);
    RuntimeState state;
    state.max_call_stack_depth = 3;
    state.base_spill_buffer_bytes = 16;
    state.max_lm_spill_size = 1;
    ASSERT_TRUE(link({hand.place(prog, 0x1000), hand.place(lib, 0x2000)}, state));
    EXPECT_EQ(state.max_temporary_register_count, 40u) << "the constructor's";
    EXPECT_EQ(state.max_spill_per_function_bytes, 250u);
    EXPECT_EQ(state.max_spill_per_stateless_pso_function_bytes, 900u);
    EXPECT_EQ(state.total_spill_buffer_bytes, 16u + 900u) << "max(16 + 250 x 3, 16 + 900)";
    // The value already in the state is the base, and the 3 of f is added for each of the three
    // levels, which gives 10.
    EXPECT_EQ(state.max_lm_spill_size, 1u + 3 * 3);
    EXPECT_EQ(state.max_sgpr_lm_size, 3u * 11);
    EXPECT_EQ(state.max_tptg_from_dylibs, 512u);
    EXPECT_EQ(state.uses_dpg, 1);
}

// The depth-scaled totals start from the template's increment, which the stage setters store as
// per call - base: a per-call figure below its base arrives wrapped and counts as negative; a total
// outside 32 bits saturates.
TEST_F(Loader, DepthScaledTotalsOfTheTemplatesIncrements)
{
    // The program has no imports, so the increment is the only per-call figure. One level of -40
    // gives 60, and the stateless 100 wins; three levels give 100 - 120 = -20, which saturates to
    // the top value and does not fall back to the stateless term.
    struct Case {
        const char* name;
        uint32_t base, increment;
        uint32_t depth;
        uint32_t total;
    };
    const Case cases[] = {
        {"100 + 1000 x 5", 100, 1000, 5, 5100},
        // 100 - 40 = 60, below the stateless term's 100 + 0.
        {"a wrapped increment of -40, one level", 100, 0xFFFFFFD8u, 1, 100},
        {"a wrapped increment below 0 in total saturates", 100, 0xFFFFFFD8u, 3, 0xFFFFFFFFu},
        {"past 32 bits saturates", 100, 1000, 0x10000000, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandModules modules;
        const LinkInfo& prog = modules.add("prog");
        RuntimeState state;
        state.max_call_stack_depth = c.depth;
        state.base_spill_buffer_bytes = c.base;
        state.max_spill_per_function_bytes = c.increment;
        ASSERT_TRUE(link({modules.place(prog, 0x1000)}, state));
        EXPECT_EQ(state.total_spill_buffer_bytes, c.total);
    }
}

// Missing names are gathered over all modules before the link fails, in module order and then in
// import order. missing2 appears twice because prog and lib both import it.
TEST_F(Loader, UndefinedImportsAreReportedOncePerImport)
{
    LinkInfo& lib = hand.add("lib");
    lib.exportedSymbols["present"] = HandModules::function(lib, 0);
    HandModules::import(lib, "missing2");
    LinkInfo& prog = hand.add("prog");
    HandModules::import(prog, "missing1");
    HandModules::import(prog, "present");
    HandModules::import(prog, "missing2");
    RuntimeState state;
    std::string error;
    EXPECT_FALSE(link({hand.place(prog, 0x1000), hand.place(lib, 0x2000)}, state, &error));
    EXPECT_EQ(error,
              "Undefined symbols:\n"
              "  missing1, referenced from: prog\n"
              "  missing2, referenced from: prog\n"
              "  missing2, referenced from: lib\n");
}

// The .KLN_VISIBLE_FN_REF suffix is not part of the name that is looked up, so the first import
// finds foo. Modules are searched in list order, so foo at 0x100000 + 0x10 hides the one at
// 0x200000 + 0x30.
TEST_F(Loader, NamesResolveThroughVisibleFunctionReferencesAndAliases)
{
    LinkInfo& first = hand.add("first");
    first.exportedSymbols["foo"] = HandModules::function(first, 0x10);
    first.exportedSymbols["new"] = HandModules::function(first, 0x20);
    LinkInfo& second = hand.add("second");
    second.exportedSymbols["foo"] = HandModules::function(second, 0x30);
    LinkInfo& prog = hand.add("prog");
    HandModules::import(prog, "foo.KLN_VISIBLE_FN_REF", kRelocImportLow);
    HandModules::import(prog, "old", kRelocImportLow);
    HandModules::import(prog, "older", kRelocImportLow);
    const SymbolAliases aliases = {{"older", "old"}, {"old", "new"}};
    const ModuleInfo p = hand.place(prog, 0x1000);
    std::vector<uint8_t>& text = hand.lastText();
    RuntimeState state;
    std::string error;
    ASSERT_TRUE(link({p, hand.place(first, 0x100000), hand.place(second, 0x200000)}, state, &error, nullptr, &aliases)) << error;
    EXPECT_EQ(immediateAt(text, 0), 0x100010) << "foo of the first module that defines it";
    EXPECT_EQ(immediateAt(text, 8), 0x100020) << "old is an alias of new";
    EXPECT_EQ(immediateAt(text, 16), 0x100020) << "aliases are followed repeatedly";

    // The two aliases lead to each other and to no defined name. Following them has to end, and
    // the error lists each name as the program imports it.
    const SymbolAliases cycle = {{"old", "older"}, {"older", "old"}};
    RuntimeState again;
    EXPECT_FALSE(link({p, hand.place(second, 0x200000)}, again, &error, nullptr, &cycle));
    EXPECT_EQ(error, "Undefined symbols:\n  old, referenced from: prog\n  older, referenced from: prog\n");
}

// Both imports resolve to f, so the failure comes from writing the patches, which depends on the
// instruction found at the offset and on the size of the section. Two bad patches give one fixed
// message, not a list like undefined symbols.
TEST_F(Loader, APatchThatCannotBeWrittenFailsTheLink)
{
    LinkInfo& lib = hand.add("lib");
    lib.exportedSymbols["f"] = HandModules::function(lib, 0);
    LinkInfo& prog = hand.add("prog");
    prog.imports.push_back({kRelocImportCall, "f", 0});  // a load-immediate where a call should be
    prog.imports.push_back({kRelocImportWord, "f", 0});  // no data section
    RuntimeState state;
    std::string error;
    EXPECT_FALSE(link({hand.place(prog, 0x1000), hand.place(lib, 0x2000)}, state, &error));
    EXPECT_EQ(error, kInvalidRelocation);
}

TEST_F(Loader, AModuleWithGOTEntriesButNoBaseIsNotLinked)
{
    LinkInfo& prog = hand.add("prog");
    // A single entry is enough to need a base: without one, the entry has no place in the GOT that
    // code could refer to.
    prog.gotLayout.insert("g", 8);
    prog.gotBase = LinkInfo::kNoGOTBase;
    RuntimeState state;
    std::string error;
    EXPECT_FALSE(link({hand.place(prog, 0x1000)}, state, &error));
    EXPECT_EQ(error, kGOTSpaceExceeded);
}

TEST_F(Loader, GOTBuffersOfFirstAndDerivedLinks)
{
    LinkInfo& plain = hand.add("plain");
    RuntimeState none;
    ASSERT_TRUE(link({hand.place(plain, 0x1000)}, none));
    EXPECT_EQ(none.got_size, 0u) << "no GOT entries and no use of the GOT";
    EXPECT_EQ(none.got, nullptr);

    // The builtin block is written even when the GOT is smaller than it.
    plain.requirementFlags[3] = 1;
    Tarn::DylibBuiltinState::MainBuiltinPsoState block;
    // The first 152 bytes become 1 to 152, none of them 0, so a block that is missing or cut short
    // differs from a zeroed buffer.
    for (size_t i = 0; i < sizeof block.bytes; ++i) block.bytes[i] = static_cast<uint8_t>(i + 1);
    RuntimeState withBlock;
    // Flag 3 marks a use of the GOT, so the module that got no buffer above now gets one although
    // it still has no entries.
    ASSERT_TRUE(link({hand.place(plain, 0x1000)}, withBlock, nullptr, nullptr, nullptr, &block));
    ASSERT_NE(withBlock.got, nullptr);
    EXPECT_GE(withBlock.got->size(), 152u);
    EXPECT_EQ(std::memcmp(withBlock.got->cpuAddress(), block.bytes, 152), 0);
    EXPECT_TRUE(withBlock.got->fromGenericHeap());

    LinkInfo& lib = hand.add("lib");
    lib.exportedSymbols["f"] = HandModules::function(lib, 0x40);
    LinkInfo& prog = hand.add("prog");
    prog.gotLayout.insert("f", 8);
    // This patch fills the program's GOT entry for f, not its text. The entry lies at 152, right
    // behind the builtin block, and receives 0x2000 + 0x40; the GOT is 152 + 8 = 160 bytes long.
    prog.imports.push_back({kRelocGOTAddress8, "f", -1});
    const std::vector<ModuleInfo> modules = {hand.place(prog, 0x1000), hand.place(lib, 0x2000)};
    RuntimeState first;
    ASSERT_TRUE(link(modules, first));
    EXPECT_EQ(first.got_size, 160u);
    ASSERT_NE(first.got, nullptr);
    EXPECT_EQ(wordAt(contents(first.got), 152), 0x2040u);

    // From a template: the template's buffer while nothing grew, a new one (with its contents) otherwise.
    RuntimeState derived;
    // The second module list is empty and the GOT needs no more room, so the derived state shares
    // the template's buffer and does not get a copy.
    ASSERT_TRUE(load(*core, modules, {}, {{nullptr, &derived, &first}}, 0, nullptr, nullptr, false, nullptr, nullptr));
    EXPECT_EQ(derived.got, first.got);
    RuntimeState onICB;
    // The true asks for a buffer outside the generic heap, so the template's cannot be shared.
    // With the second list empty, the entry for f has to come over from the template's buffer.
    ASSERT_TRUE(load(*core, modules, {}, {{nullptr, &onICB, &first}}, 0, nullptr, nullptr, true, nullptr, nullptr));
    ASSERT_NE(onICB.got, first.got) << "another heap";
    EXPECT_FALSE(onICB.got->fromGenericHeap());
    EXPECT_EQ(std::memcmp(onICB.got->cpuAddress() + 152, first.got->cpuAddress() + 152, 8), 0);
    // The placed modules point to prog, so the flag reaches them without placing them again. The
    // new buffer must then hold both the block in its first 152 bytes and the entry behind it.
    prog.requirementFlags[3] = 1;
    RuntimeState blocked;
    ASSERT_TRUE(load(*core, modules, modules, {{nullptr, &blocked, &first}}, 0, nullptr, nullptr, false, &block, nullptr));
    ASSERT_NE(blocked.got, first.got) << "the template has no block";
    EXPECT_EQ(std::memcmp(blocked.got->cpuAddress(), block.bytes, 152), 0);
    EXPECT_EQ(std::memcmp(blocked.got->cpuAddress() + 152, first.got->cpuAddress() + 152, 8), 0);
}

// The table is a word for the data area, the constructor's address and a closing zero. Without
// module data the count is 0, yet 0x7000 + 0x80 is still written, so the buffer has at least 3 x 8
// = 24 bytes.
TEST_F(Loader, AConstructorWithoutModuleDataStillHasItsWord)
{
    LinkInfo& prog = hand.add("prog");
    prog.globalConstructor = HandModules::function(prog, 0x80);
    RuntimeState state;
    ASSERT_TRUE(link({hand.place(prog, 0x7000)}, state));
    EXPECT_EQ(state.global_constructor_count, 0u);
    ASSERT_NE(state.global_constructors, nullptr);
    const std::vector<uint8_t> words = contents(state.global_constructors);
    ASSERT_GE(words.size(), 24u);
    EXPECT_EQ(wordAt(words, 0), 0u);
    EXPECT_EQ(wordAt(words, 8), 0x7080u);
    EXPECT_EQ(wordAt(words, 16), 0u);
}

TEST_F(Loader, EntryPointsShareTheMainBuffersAndMergeTheirFlags)
{
    LinkInfo& prog = hand.add("prog");
    // The 20 bytes are rounded up to 32 for the allocation, and the 12 bytes handed to load()
    // below bring the total to 44.
    prog.dataSize = 20;
    prog.gotLayout.insert("x", 4);
    RuntimeState mainState, second;
    RuntimeState secondTemplate;
    // Both flags are set only in the second entry point's template. The main state, first in the
    // list, takes over the side effects of the others but not reads_tgsrs.
    secondTemplate.has_side_effects = 1;
    secondTemplate.reads_tgsrs = 1;
    const std::vector<ModuleInfo> modules = {hand.place(prog, 0x1000)};
    ASSERT_TRUE(load(*core, modules, modules, {{nullptr, &mainState, &mainState}, {nullptr, &second, &secondTemplate}}, 12,
                     nullptr, nullptr, false, nullptr, nullptr));
    EXPECT_EQ(mainState.tls_alloc_size, 32u);
    EXPECT_EQ(mainState.total_tls_size, 44u);
    EXPECT_EQ(mainState.has_side_effects, 1) << "merged from every entry point";
    EXPECT_EQ(mainState.reads_tgsrs, 0) << "not merged";
    EXPECT_EQ(second.got, mainState.got);
    EXPECT_EQ(second.global_constructors, mainState.global_constructors);
}

// ---- A program linked with a library, end to end ------------------------------------------------

TKCFunctionMetadata functionWith(uint32_t temporaries)
{
    TKCFunctionMetadata m;
    m.program.u32[P::kTemporaryRegisters] = temporaries;
    return m;
}

TEST_F(Loader, AProgramLinkedWithALibraryPatchesCodeDataAndTheGOT)
{
    // The library: a function, data, constants and common data, module data.
    TKCCannedProgram lib;
    lib.code.assign(64, 0);
    lib.constants.assign(32, 0);
    lib.data.assign(16, 0);
    lib.commonBytes = 32;
    // Offsets count from the start of each section. With the addresses given below, libfn is at
    // 0x1000400000 + 0x20, libconst at 0x600000 + 8, libdata at 0x800000 + 4 and libcommon at
    // 0x900000 + 16.
    lib.link.symbols = {{"libfn", "__CODE", 0x20, false, functionWith(12)},
                        {"libconst", "__CODE_CONST", 8},
                        {"libdata", "__DATA", 4},
                        {"libcommon", "__DATA_COMMON", 16}};
    lib.link.moduleDataSymbols = {{"tls_b", 12}};
    lib.link.moduleLink.u32[ML::kDataSize] = 8;
    lib.link.moduleLink.u32[ML::kDataAlignment] = 16;

    // The program: imports through every kind, a constructor, and 24 bytes of module data.
    TKCCannedProgram prog;
    CodeBuilder code;
    // add() returns the byte offset of the instruction it appends. The relocations and the checks
    // both use these values, so an instruction can be inserted without recounting.
    const size_t call = code.add(branchAndLink(0));
    const size_t low = code.add(loadImmediate(0));
    const size_t high = code.add(loadImmediate(0));
    const size_t tlsOffset = code.add(loadImmediate(0));
    const size_t got8 = code.add(loadImmediate(0));
    const size_t got4 = code.add(loadImmediate(0));
    const size_t got2 = code.add(loadImmediate(0));
    const size_t common = code.add(loadImmediate(0));
    const size_t tlsAddress = code.add(loadImmediate(0));
    prog.code = code.bytes;
    prog.data.assign(32, 0);
    prog.link.symbols = {{"libfn", ""}, {"libdata", ""}, {"libconst", ""}, {"tls_b", ""}, {"libcommon", ""},
                         {"tkc.global_constructor", "__CODE", 0x10, true, functionWith(4)}};
    // The type alone does not select the patch: type 0 is a call here, where it is relative to the
    // pc, and a plain address word in __DATA.
    auto text = [](size_t at, uint8_t type, const char* symbol, bool pc = false) {
        return TKCLinkRelocation{"__CODE", static_cast<int64_t>(at), type, pc, symbol, {}};
    };
    prog.link.relocations = {
        text(call, 0, "libfn", true),     // call
        text(low, 3, "libdata"),          // low and high halves of an address
        text(high, 4, "libdata"),
        text(tlsOffset, 5, "tls_b"),      // an offset
        text(got8, 6, "libfn"),           // GOT entries of 8, 4 and 2 bytes
        text(got4, 8, "libconst"),
        text(got2, 7, "tls_b"),
        text(common, 3, "libcommon"),     // common data has its address
        text(tlsAddress, 3, "tls_b"),     // module data: its place in the data area
        {"__DATA", 8, 0, false, "libconst", {}},
        {"__GPU_METADATA", 16, 12, false, "tls_b", {}},
    };
    prog.link.relocationOriginWords = 8;
    prog.link.moduleLink.u32[ML::kDataSize] = 24;
    prog.link.moduleLink.u32[ML::kDataAlignment] = 8;
    prog.link.moduleLink.u32[ML::kDataSizeFloor] = 64;

    Module libModule(lib, "lib", true, core);
    Module progModule(prog, "prog", false, core);
    ASSERT_TRUE(libModule.parsed && progModule.parsed);
    // Nine relocations lie in the code, one in the data and one in the metadata. The constructor
    // is defined in the program, so it adds no import.
    ASSERT_EQ(progModule.info.imports.size(), 11u);

    // The next GOT offset is shared by the modules of the process, so without this the base would
    // depend on what was linked before.
    LinkInfo::setNextGOTOffsetForTesting(152);
    // Text lies above 4 GB, constants and data below it. A GOT entry for libfn therefore needs 8
    // bytes, while 4 are enough for libconst.
    PlacedCopy libCopy(lib, 0x1000400000, 0x600000, 0x700000, 0x800000, 0x900000);
    PlacedCopy progCopy(prog, 0x1000100000, 0x110000, 0x120000, 0x130000, 0x140000);
    ASSERT_TRUE(libCopy.apply(libModule.info));
    ASSERT_TRUE(progCopy.apply(progModule.info));
    EXPECT_EQ(libModule.info.gotBase, 152u) << "no GOT entries";
    EXPECT_EQ(progModule.info.gotBase, 152u);
    // The entries of 8, 4 and 2 bytes lie at 0, 8 and 12 from the base, each aligned to its own
    // size.
    EXPECT_EQ(progModule.info.gotLayout.size, 14u);

    auto placed = [](const LinkInfo& info, PlacedCopy& c) {
        return ModuleInfo{&info, c.view(c.text, c.addresses[0]), c.view(c.constants, c.addresses[1]), c.view(c.data, c.addresses[3]),
                          c.view(c.common, c.addresses[4])};
    };
    const std::vector<ModuleInfo> modules = {placed(progModule.info, progCopy), placed(libModule.info, libCopy)};
    RuntimeState state;
    DynamicLibraryFilter filter;
    std::string error;
    ASSERT_TRUE(link(modules, state, &error, &filter)) << error;

    // The branch-and-link's target, decoded; every other operand as compiled.
    const auto bl = Tarn::QuillForms::decodeBytes<Tarn::QuillForms::BranchForm<true>>(progCopy.text.data() + call);
    EXPECT_EQ(bl.target, 0x1000400020u);
    EXPECT_EQ(bl.opcodeId, 20u);
    EXPECT_EQ(immediateAt(progCopy.text, low), 0x800004);
    EXPECT_EQ(immediateAt(progCopy.text, high), 0);
    // The offset kind gives the place within the library's own module data, while the address
    // kind, checked below for the same symbol, gives the place in the joined data area.
    EXPECT_EQ(immediateAt(progCopy.text, tlsOffset), 12);
    // GOT immediates count units, not bytes. The 8 and 4-byte entries use units of 4, so 152
    // becomes 38 and 160 becomes 40; the 2-byte entry uses units of 2, so 164 becomes 82.
    EXPECT_EQ(immediateAt(progCopy.text, got8), (152 + 0) >> 2);
    EXPECT_EQ(immediateAt(progCopy.text, got4), (152 + 8) >> 2);
    EXPECT_EQ(immediateAt(progCopy.text, got2), (152 + 12) >> 1);
    EXPECT_EQ(immediateAt(progCopy.text, common), 0x900010);
    EXPECT_EQ(immediateAt(progCopy.text, tlsAddress), 32 + 12) << "the library's data starts at 32 (24 rounded to 16)";
    EXPECT_EQ(wordAt(progCopy.data, 8), 0x600008u) << "data word := the constant's address";
    EXPECT_EQ(wordAt(progCopy.data, 16), 12u) << "metadata offset word := the module data offset";

    // The GOT: entries at the program's base, the first 152 bytes zero.
    EXPECT_EQ(state.got_size, 166u);
    ASSERT_NE(state.got, nullptr);
    const std::vector<uint8_t> got = contents(state.got);
    ASSERT_EQ(got.size(), state.got_size);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 152), std::vector<uint8_t>(152, 0));
    EXPECT_EQ(wordAt(got, 152), 0x1000400020u);
    EXPECT_EQ(u32At(got, 160), 0x600008u);
    EXPECT_EQ(got[164] | got[165] << 8, 12);

    // The module table: data area / 4, the constructor, a closing zero.
    EXPECT_EQ(state.tls_alloc_size, 64u) << "the program's floor";
    EXPECT_EQ(state.global_constructor_count, 2u);
    ASSERT_NE(state.global_constructors, nullptr);
    const std::vector<uint8_t> table = contents(state.global_constructors);
    ASSERT_EQ(table.size(), 32u);
    EXPECT_EQ(wordAt(table, 0), 16u);
    EXPECT_EQ(wordAt(table, 8), 0x1000100010u);
    EXPECT_EQ(wordAt(table, 16), 0u);
    EXPECT_EQ(state.max_temporary_register_count, 12u);
    // The filter collects the modules that supplied symbols. The program's imports resolve to the
    // library, so the program is not in the set.
    EXPECT_EQ(filter.owners, (std::unordered_set<const LinkInfo*>{&libModule.info}));
}

// The threads read the same library records, so a link must keep the slot it computes, 3 x 8 = 24,
// out of them. Each thread writes only its program's text, a state of its own and its own counter.
TEST_F(Loader, ProgramsLinkAgainstOneLibraryOnSeveralThreads)
{
    LinkInfo& lib = hand.add("lib");
    ExternalSymbolInfo buffer = HandModules::function(lib, 0);
    buffer.kind = kSymbolGlobalResource;
    buffer.globalBufferMask = 1ull << 3;
    lib.exportedSymbols["tkc.global_buffer_pointers.3"] = buffer;
    lib.exportedSymbols["f"] = HandModules::function(lib, 0x40, 20);
    const ModuleInfo libInfo = hand.place(lib, 0x900000);
    constexpr int kThreads = 4;
    std::vector<LinkInfo*> programs;
    std::vector<ModuleInfo> placed;
    std::vector<std::vector<uint8_t>*> texts;
    for (int i = 0; i < kThreads; ++i) {
        LinkInfo& prog = hand.add("prog" + std::to_string(i));
        HandModules::import(prog, "tkc.global_buffer_pointers.3");
        HandModules::import(prog, "f", kRelocImportLow);
        // Modules and texts are all made before the first thread starts, since adding to the
        // deques is not synchronized.
        placed.push_back(hand.place(prog, 0x100000 * (i + 1)));
        texts.push_back(&hand.lastText());
    }
    std::vector<std::thread> threads;
    // The elements are int because a vector<bool> packs its elements into shared words, where
    // counting from several threads would be a data race.
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The same text is patched 20 times over, so a link must also be right on text that
            // already holds an earlier link's values.
            for (int round = 0; round < 20; ++round) {
                RuntimeState state;
                ok[i] += link({placed[i], libInfo}, state);
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(ok[i], 20);
        EXPECT_EQ(immediateAt(*texts[i], 0), 24);
        EXPECT_EQ(immediateAt(*texts[i], 8), 0x900040);
    }
}

}  // namespace
}  // namespace TarnTest
