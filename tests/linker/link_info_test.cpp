// Link information of a compiled module: defined symbols and their requirements, module data and
// resource symbols, requirement maxima of visible and listed functions, constant samplers, and images
// whose tables point where they should not.
#include <gtest/gtest.h>

#include <cstdio>

#include "linker/tarn_link_constant_sampler.h"
#include "tests/linker/link_test_support.h"

namespace TarnTest {
namespace {

namespace P = TKCMetadata::Program;
namespace Q = TKCMetadata::Function;
namespace ML = TKCMetadata::ModuleLink;
using Tarn::DynamicLoader::ExternalSymbolInfo;

// Fills only the program table, where the requirements of a defined function are read. The visible
// and listed functions of a later test put their temporaries and spill in the function table.
TKCFunctionMetadata functionTables(uint32_t temporaries, uint32_t spill)
{
    TKCFunctionMetadata m;
    m.program.u32[P::kTemporaryRegisters] = temporaries;
    m.program.u32[P::kSpillBytes] = spill;
    return m;
}

// A library: an entry point, functions, constants, data, common data, private symbols, a constructor,
// an import, module data and resource masks.
TKCCannedProgram library()
{
    TKCCannedProgram p;
    p.entryName = "tkc.main.kernel";
    p.code.assign(64, 0);
    p.constants.assign(16, 0);
    p.data.assign(16, 0);
    p.commonBytes = 32;
    // foo sets a value for each requirement that its record is checked for. Its five masks are the
    // buffers, textures 0 to 63, textures 64 to 127, the samplers and the local buffers, so
    // texture 70 is bit 70 - 64 = 6 of the third mask, 0x40.
    TKCFunctionMetadata foo = functionTables(20, 64);
    foo.program.u32[P::kInterfaceRegisters] = 8;
    foo.program.u32[P::kPerInvocationSizeA] = 3;
    foo.program.u32[P::kPerInvocationSizeB] = 5;
    foo.program.flags[18] = true;           // a side effect
    foo.program.flags[P::kUsesDPG] = true;
    foo.program.u32Vectors[P::kFeatureCodes] = {3, 7, 49};  // 49 reads TGSRs
    foo.program.flags[P::kHasTextureStores] = true;
    foo.program.u64[P::kResourceMaskFirst] = 0x21;      // buffers 0 and 5
    foo.program.u64[P::kResourceMaskFirst + 1] = 0x8;   // texture 3
    foo.program.u64[P::kResourceMaskFirst + 2] = 0x40;  // texture 70
    foo.program.u64[P::kResourceMaskFirst + 3] = 0x2;   // sampler 1
    foo.program.u64[P::kResourceMaskFirst + 4] = 0x1;   // local buffer 0
    foo.function.flags[Q::kRequiresBuiltinState] = true;
    TKCFunctionMetadata bar = functionTables(9, 0);
    bar.program.u32Vectors[P::kFeatureCodes] = {3, 11, 63};  // no code of the mask
    // The fields are name, section, offset, a private mark and metadata. An empty section makes a
    // symbol undefined. The four tkc. names at offset 40 are defined like foo, but their names
    // keep them out of the link information.
    p.link.symbols = {
        {"foo", "__CODE", 16, false, foo},
        {"bar", "__CODE", 32, false, bar},
        {"tkc.mainHelper", "__CODE", 40, false, {}},
        {"tkc.intersection.x", "__CODE", 40, false, {}},
        {"tkc.cliqueS1", "__CODE", 40, false, {}},
        {"tkc.ifb_emulation_wrapper_a", "__CODE", 40, false, {}},
        {"table", "__CODE_CONST", 8, false, {}},
        {"counter", "__DATA", 4, false, {}},
        {"scratch", "__DATA_COMMON", 16, false, {}},
        {"helper", "__CODE", 48, true, functionTables(30, 0)},
        {"tkc.global_constructor", "__CODE", 56, true, functionTables(11, 12)},
        {"imported", "", 0, false, {}},
    };
    p.link.moduleDataSymbols = {{"tls_a", 0}, {"tls_b", 12}};
    p.link.moduleLink.u32[ML::kDataSize] = 24;
    p.link.moduleLink.u32[ML::kDataAlignment] = 8;
    p.link.moduleLink.u32[ML::kModuleAttributes] = 0x5;
    p.link.moduleLink.u32[ML::kDataSizeFloor] = 64;
    return p;
}

// Returns null for a name that is not exported. The pointer leads into the map of info, so it is
// valid only as long as that object lives.
const ExternalSymbolInfo* exported(const LinkInfo& info, const std::string& name)
{
    auto it = info.exportedSymbols.find(name);
    return it == info.exportedSymbols.end() ? nullptr : &it->second;
}

TEST(LinkInfo, DefinedSymbolsOfALibrary)
{
    Module m(library(), "lib", true);
    ASSERT_TRUE(m.parsed);
    const LinkInfo& info = m.info;
    EXPECT_EQ(info.owner, &info);
    EXPECT_EQ(info.name, "lib");
    // Parsing a module does not give it a place in the GOT.
    EXPECT_EQ(info.gotBase, LinkInfo::kNoGOTBase);
    for (const char* entry : {"tkc.main.kernel", "tkc.mainHelper", "tkc.intersection.x", "tkc.cliqueS1", "tkc.ifb_emulation_wrapper_a"}) {
        EXPECT_EQ(exported(info, entry), nullptr) << entry;
        EXPECT_EQ(info.privateSymbols.count(entry), 0u) << entry;
    }

    const ExternalSymbolInfo* foo = exported(info, "foo");
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->kind, 0u);
    EXPECT_EQ(foo->offset, 16u);
    EXPECT_EQ(foo->owner, &info);
    EXPECT_EQ(foo->temporaryRegisters, 20u);
    EXPECT_EQ(foo->spillBytes, 64u);
    EXPECT_EQ(foo->interfaceRegisters, 8u);
    EXPECT_EQ(foo->perInvocationSizes, (std::array<uint32_t, 2>{3, 5}));
    // In order, the flags stand for side effects, DPG use, TGSR reads and the builtin state. The
    // third comes from feature code 49: bar also has code 3, and its flag stays 0.
    EXPECT_EQ(foo->requirementFlags, (std::array<uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(foo->auxiliaryFlag, 1);
    EXPECT_EQ(foo->globalTextureMask, (std::array<uint64_t, 2>{0x8, 0x40}));
    const ExternalSymbolInfo* bar = exported(info, "bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->requirementFlags, (std::array<uint8_t, 4>{0, 0, 0, 0})) << "no feature code of the mask";
    EXPECT_TRUE(info.usesGlobalOffsetTable) << "foo requires the builtin state";

    EXPECT_EQ(exported(info, "table")->kind, 1u);
    EXPECT_EQ(exported(info, "table")->offset, 8u);
    EXPECT_EQ(exported(info, "counter")->kind, 2u);
    EXPECT_EQ(exported(info, "counter")->offset, 4u);
    EXPECT_EQ(exported(info, "scratch")->kind, 3u);
    // Common data, kind 3, is loaded at an address separate from the data of kind 2, so the 16
    // bytes of data must not be added to the offset.
    EXPECT_EQ(exported(info, "scratch")->offset, 16u) << "common data is measured from its own address";
    EXPECT_EQ(exported(info, "imported"), nullptr);

    // helper and the constructor are both marked private in the symbol list. The loader's
    // constructor table needs the latter, so it goes to a record of its own, with its 11
    // temporaries.
    ASSERT_EQ(info.privateSymbols.size(), 1u) << "the constructor is not a private symbol";
    EXPECT_EQ(info.privateSymbols.at("helper").temporaryRegisters, 30u);
    EXPECT_EQ(info.globalConstructor.owner, &info);
    EXPECT_EQ(info.globalConstructor.offset, 56u);
    EXPECT_EQ(info.globalConstructor.temporaryRegisters, 11u);
    EXPECT_EQ(info.globalConstructor.requirementFlags, (std::array<uint8_t, 4>{}));

    EXPECT_EQ(exported(info, "tls_b")->kind, 4u);
    EXPECT_EQ(exported(info, "tls_b")->offset, 12u);
    EXPECT_EQ(info.dataSize, 24u);
    EXPECT_EQ(info.dataAlignment, 8u);
    EXPECT_EQ(info.moduleAttributes, 5u);
    EXPECT_EQ(info.dataSizeFloor, 0u) << "libraries take no data floor";
    EXPECT_EQ(info.upperLimit, 1024u) << "field 31 is 0";

    // The same tables are read differently for a program: the floor of 64 is taken over, and the
    // limit stays 0 where a library falls back to 1024.
    Module program(library(), "prog", false);
    EXPECT_EQ(program.info.dataSizeFloor, 64u);
    EXPECT_EQ(program.info.upperLimit, 0u);
}

// Each bit set in a mask becomes an exported symbol whose own mask holds just that bit. Texture
// numbers run on from the first word to the second, so bit 6 of the second word is texture 64 + 6
// = 70.
TEST(LinkInfo, ResourceSymbolsOfTheRunningMasks)
{
    Module m(library(), "lib", true);
    ASSERT_TRUE(m.parsed);
    struct Expect {
        const char* name;
        uint64_t buffers;
        std::array<uint64_t, 2> textures;
        uint64_t samplers, locals;
    };
    const Expect expected[] = {
        {"tkc.global_buffer_pointers.0", 1, {}, 0, 0},
        {"tkc.global_buffer_pointers.5", 0x20, {}, 0, 0},
        {"tkc.global_texture.3", 0, {0x8, 0}, 0, 0},
        {"tkc.global_texture.70", 0, {0, 0x40}, 0, 0},
        {"tkc.global_sampler.1", 0, {}, 2, 0},
        {"tkc.local_buffer_pointers.0", 0, {}, 0, 1},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        const ExternalSymbolInfo* r = exported(m.info, e.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, 5u);
        EXPECT_EQ(r->owner, &m.info);
        EXPECT_EQ(r->globalBufferMask, e.buffers);
        EXPECT_EQ(r->globalTextureMask, e.textures);
        EXPECT_EQ(r->globalSamplerMask, e.samplers);
        EXPECT_EQ(r->localBufferMask, e.locals);
    }
    // This name would exist if bits of the second texture word were numbered without adding 64.
    EXPECT_EQ(exported(m.info, "tkc.global_texture.6"), nullptr);
    // The masks of foo create symbols, but only functions flagged with kCountsTowardModule add to
    // the module's own masks, and foo lacks that flag.
    EXPECT_EQ(m.info.globalBufferMask, 0u) << "foo does not count toward the module";

    // A program starts from its module masks; an exported name that equals a resource name keeps its record
    // and gets the bit.
    TKCCannedProgram p = library();
    // Bit 2 gives the name of buffer 2, which the function pushed next also has. The function's
    // record keeps kind 0 and offset 8, since replacing it would lose the code address; only its
    // buffer mask gains 0x4.
    p.resourceMasks[0] = 0x4;
    p.link.symbols.push_back({"tkc.global_buffer_pointers.2", "__CODE", 8, false, {}});
    Module program(p, "prog", false);
    const ExternalSymbolInfo* clash = exported(program.info, "tkc.global_buffer_pointers.2");
    ASSERT_NE(clash, nullptr);
    EXPECT_EQ(clash->kind, 0u);
    EXPECT_EQ(clash->offset, 8u);
    EXPECT_EQ(clash->globalBufferMask, 0x4u);
    EXPECT_EQ(program.info.globalBufferMask, 0x4u);
}

TEST(LinkInfo, VisibleAndListedFunctionRequirements)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    // The figures of counted go into the visible maxima, field by field: temporaries max(40, 50) =
    // 50, interface registers max(6, 3) = 6, spill max(100, 70) = 100, and its second
    // per-invocation size 9. The result need not match any single function.
    TKCFunctionMetadata counted = functionTables(40, 100);
    counted.program.flags[P::kCountsTowardModule] = true;
    counted.program.u32[P::kInterfaceRegisters] = 6;
    counted.program.u32[P::kPerInvocationSizeB] = 9;
    counted.program.u64[P::kResourceMaskFirst + 3] = 0x10;
    TKCFunctionMetadata visible;
    visible.function.u32[Q::kTemporaryRegisters] = 50;
    visible.function.u32[Q::kSpillBytes] = 70;
    visible.function.flags[Q::kHasTextureStores] = true;
    visible.function.flags[Q::kUsesDPG] = true;
    visible.program.u32[P::kInterfaceRegisters] = 3;
    TKCFunctionMetadata listed;
    listed.function.u32[Q::kTemporaryRegisters] = 60;
    listed.function.u32[Q::kSpillBytes] = 200;
    // A defined function that counts toward the module adds its masks to the module's.
    p.link.symbols = {{"counted", "__CODE", 8, false, counted}};
    // The two lists name functions plainly, while their metadata is stored under the name with @md
    // appended. Neither function has code in this module, so that name is the only way to its
    // requirements.
    p.link.metadataOnly = {{"vis@md", visible}, {"lst@md", listed}};
    p.link.visibleFunctions = {"vis"};
    p.link.listedFunctions = std::vector<std::string>{"lst"};
    Module m(p, "m", false);
    ASSERT_TRUE(m.parsed);
    EXPECT_EQ(m.info.visibleFunctionRequirements, (LinkInfo::MaxFunctionRequirements{50, 6, 100, 0, 9, 0, 0}));
    // The listed maxima are kept apart from the visible ones: the 60 temporaries and 200 spill
    // bytes do not raise the 50 and 100 above.
    EXPECT_EQ(m.info.listedFunctionRequirements, (LinkInfo::MaxFunctionRequirements{60, 0, 200, 0, 0, 0, 0}));
    EXPECT_EQ(m.info.requirementFlags, (std::array<uint8_t, 4>{1, 1, 0, 1})) << "texture stores, DPG, a listed function";
    EXPECT_EQ(m.info.auxiliaryFlag, 1);
    EXPECT_EQ(m.info.globalSamplerMask, 0x10u);
    const ExternalSymbolInfo* entry = exported(m.info, "entry");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->requirementFlags[3], 1) << "the link metadata lists functions";
}

TEST(LinkInfo, RayPayloadRecordOfAModuleThatNeedsIt)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.link.entry.program.flags[P::kNeedsRayPayload] = true;
    p.link.moduleLink.u32[ML::kRayDriverPayload] = 0x30;
    p.link.moduleLink.u32[ML::kRayUserPayload] = 20;
    p.link.moduleLink.u32[ML::kRayPayloadAlign] = 16;
    p.link.moduleLink.u32[ML::kRayTraversalDepth] = 0x1234;
    p.link.moduleLink.u32[ML::kRayInstanceLevels] = 0x102;
    Module m(p);
    ASSERT_TRUE(m.parsed);
    EXPECT_EQ(m.info.rayPayload.user_payload_align, 16u);
    // The driver payload is the top 0x0030. The user payload of 20 is rounded up to its alignment
    // of 16, which gives 32, the 0x0020 behind it. The low 16 bits are the traversal depth, and of
    // the instance levels 0x102 only the 02 appears.
    EXPECT_EQ(m.info.rayPayload.layoutWord(), 0x0030002060021234ull);
    EXPECT_EQ(m.info.rayPayload.cached_scs_layout.scs_section_sizes[0], 0xFFFFFFFFu);

    // The ray fields are still in the module's tables. Without the flag they are ignored and the
    // record keeps its default value.
    p.link.entry.program.flags.clear();
    Module without(p);
    EXPECT_EQ(without.info.rayPayload, Tarn::RayPayloadSizeAlignImpl{});
}

// ---- Images whose tables point where they should not --------------------------------------------

// Writes a field of symbol entry `index` of the image.
void setSymbolField(std::vector<uint8_t>& image, uint32_t index, const SysRecordField& field, uint64_t value)
{
    // The image is parsed anew on each call to find the symbol table, so it must still be readable
    // when a second field is set. Index 0 is the entry point, and 1 to 4 are a to d.
    TKCDeserializedReply r;
    ASSERT_TRUE(r.deserialize(image.data(), image.size()));
    const size_t at = static_cast<size_t>(r.symbolTable - r.image) + size_t{index} * TKCImage::SymbolEntry::kSize;
    sysRecordSet(std::span<uint8_t>(image).subspan(at), field, value);
}

TEST(LinkInfo, SymbolsThatDoNotCheckOutContributeNothing)
{
    TKCCannedProgram p;
    p.code.assign(32, 0);
    p.link.symbols = {{"a", "__CODE", 4}, {"b", "__CODE", 8}, {"c", "__CODE", 12}, {"d", "__CODE", 16}};
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        std::vector<std::string> kept;
    };
    // The two values are captured by copy because the returned function runs later, in the loop
    // over the cases, when the parameters are gone.
    auto externals = [](uint32_t first, uint32_t count) {
        return [=](std::vector<uint8_t>& image) {
            TKCDeserializedReply r;
            ASSERT_TRUE(r.deserialize(image.data(), image.size()));
            // The dynamic symbol table is the last command.
            const std::span<const uint8_t> bytes(image);
            // The commands differ in size, so the last one is reached by adding up the sizes of
            // those before it; the loop stops one short of the count and leaves the offset at its
            // start.
            const uint64_t commands = *TKCImage::readField(bytes, 0, TKCImage::Header::commandCount);
            size_t at = TKCImage::Header::kSize;
            for (uint64_t i = 0; i + 1 < commands; ++i) at += *TKCImage::readField(bytes, at, TKCImage::LoadCommand::size);
            sysRecordSet(std::span<uint8_t>(image).subspan(at), TKCImage::DynamicSymbolTableCommand::externalFirst, first);
            sysRecordSet(std::span<uint8_t>(image).subspan(at), TKCImage::DynamicSymbolTableCommand::externalCount, count);
        };
    };
    // Starting at 3 with a huge count leaves entries 3 and 4, which are c and d. In the case after
    // it, 0xFFFFFFF0 + 100 would wrap to 84 in 32 bits, an end below the start, and nothing may be
    // read.
    const std::vector<Case> cases = {
        {"as written", [](std::vector<uint8_t>&) {}, {"entry", "a", "b", "c", "d"}},
        {"a range past the table is clipped", externals(3, 0xFFFFFFF0u), {"c", "d"}},
        {"a range starting past the table", externals(0xFFFFFFF0u, 100), {}},
        {"a string index outside the image",
         [](std::vector<uint8_t>& i) {
             // Not defined in a section, so the reply view leaves it alone; the range still names it.
             setSymbolField(i, 1, TKCImage::SymbolEntry::type, TKCImage::kSymbolTypeExternal);
             // The type has to be changed before this, since the call parses the image again and a
             // symbol defined in a section would have its name looked up there.
             setSymbolField(i, 1, TKCImage::SymbolEntry::stringIndex, 0xFFFFFFF0u);
         },
         {"entry", "b", "c", "d"}},
        {"section number 0", [](std::vector<uint8_t>& i) { setSymbolField(i, 2, TKCImage::SymbolEntry::sectionNumber, 0); },
         {"entry", "a", "c", "d"}},
        {"section number beyond the sections", [](std::vector<uint8_t>& i) { setSymbolField(i, 3, TKCImage::SymbolEntry::sectionNumber, 200); },
         {"entry", "a", "b", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new image, so the changes do not add up. The changed image must still
        // parse as a reply; what is tested is that initialize() drops the bad symbols one by one
        // and keeps the rest.
        std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "entry", {}, {});
        c.corrupt(image);
        TKCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        LinkInfo info;
        info.initialize(reply, nullptr, "m", true);
        std::vector<std::string> names;
        // Asking for the names in a fixed order makes the result comparable with kept, whatever
        // order the map has.
        for (const char* n : {"entry", "a", "b", "c", "d"})
            if (info.exportedSymbols.count(n)) names.push_back(n);
        EXPECT_EQ(names, c.kept);
    }
}

TEST(LinkInfo, AReplyWithoutMetadataContributesZeros)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    // The symbol table is there without the link metadata, so f is still exported, with
    // requirements of 0. The limit is again the 1024 used for a zero field.
    p.withLinkMetadata = false;
    p.link.symbols = {{"f", "__CODE", 8, false, {}}};
    Module m(p);
    ASSERT_TRUE(m.parsed);
    ASSERT_TRUE(m.info.exportedSymbols.count("f"));
    EXPECT_EQ(m.info.exportedSymbols.at("f").temporaryRegisters, 0u);
    EXPECT_EQ(m.info.moduleId, 0u);
    EXPECT_EQ(m.info.upperLimit, 1024u);
}

// ---- Constant samplers ----------------------------------------------------------------------------

using LinkInfoSamplers = LinkerDeviceTest;

TEST_F(LinkInfoSamplers, TwoDataSymbolsPerSamplerHoldItsHeapIndex)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    // The first two samplers are equal in both words. The module's list still has three places,
    // two of which hold the same object.
    p.link.constantSamplers = {{0x1122334455667788ull, 0x99}, {0x1122334455667788ull, 0x99}, {0xABC, 0xDEF}};
    Module lib(p, "lib", true, core);
    ASSERT_TRUE(lib.parsed);
    ASSERT_EQ(lib.info.constantSamplers.size(), 3u);
    EXPECT_EQ(lib.info.constantSamplers[0], lib.info.constantSamplers[1]) << "equal samplers are shared";
    EXPECT_NE(lib.info.constantSamplers[0], lib.info.constantSamplers[2]);
    const uint32_t first = lib.info.constantSamplers[0]->resourceIndex();
    const uint32_t other = lib.info.constantSamplers[2]->resourceIndex();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, other);
    for (const char* name : {"_tarn_const_ss.1122334455667788", "tkc.const_sampler_heap_index_1122334455667788_0000000000000099"}) {
        ASSERT_TRUE(lib.info.exportedSymbols.count(name)) << name;
        // These symbols have the kind of data, but their offset is the sampler's heap index and
        // not a place in the data section. The first name is made from one word in 16 hex digits,
        // the second from both.
        EXPECT_EQ(lib.info.exportedSymbols.at(name).kind, 2u);
        EXPECT_EQ(lib.info.exportedSymbols.at(name).offset, first);
    }
    EXPECT_EQ(lib.info.exportedSymbols.at("_tarn_const_ss.0000000000000abc").offset, other);

    // Another module's equal sampler is the same sampler while the first lives; a copy shares them.
    Module again(p, "again", true, core);
    EXPECT_EQ(again.info.constantSamplers[0], lib.info.constantSamplers[0]);
    const LinkInfo copy = lib.info;
    // The copy's owner is still the module it was made from, so following that pointer requires
    // lib to be alive.
    EXPECT_EQ(copy.owner, &lib.info);
    EXPECT_EQ(copy.constantSamplers[2].use_count(), lib.info.constantSamplers[2].use_count());
    // Entry 2 gives a plain count of holders. The sampler of entry 0 is also entry 1, so each
    // module and the copy would hold it twice.
    EXPECT_EQ(copy.constantSamplers[2].use_count(), 3) << "two modules and the copy";

    // A program gets samplers only when a relocation asks for them.
    Module program(p, "prog", false, core);
    EXPECT_TRUE(program.info.constantSamplers.empty());
    // One relocation to an undefined symbol is enough to bring in all three samplers, even though
    // ext names none of them.
    p.link.symbols = {{"ext", "", 0, false, {}}};
    p.code = loadImmediate(0);
    p.link.relocations = {{"__CODE", 0, 5, false, "ext", {}}};
    Module asking(p, "asking", false, core);
    EXPECT_EQ(asking.info.constantSamplers.size(), 3u);
}

}  // namespace
}  // namespace TarnTest
