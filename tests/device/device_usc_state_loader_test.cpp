// The device state loader's passthrough vertex and dummy-feedback fragment programs, and the driver
// fragment-sync library, built at the deferred set-up against the stand-in compiler service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "compiler/tarn_compiler.h"
#include "isa/quill_disassembler.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_programs.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/gather_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::DeviceTest;
using TarnTest::gatheredEntryWords;
namespace P = TKCMetadata::Program;

std::vector<uint32_t> keyWords(const TarnCompilerCoreService::ReceivedRequest& r)
{
    std::vector<uint32_t> words(r.keyData ? r.keyData->length() / 4 : 0);
    if (!words.empty()) std::memcpy(words.data(), r.keyData->bytes(), words.size() * 4);
    return words;
}

class StateLoaderTest : public TarnTest::CompilingDeviceTest {
protected:
    DeviceUSCStateLoader& loader() { return device->driverPrograms().uscStateLoader; }
    void setUp() { loader().setup(api.get(), *device->_compiler, *device); }

};

TEST_F(StateLoaderTest, KeysOfTokens29And50)
{
    const PassthroughVertexProgramKey passthrough;
    const DummyFeedbackFragmentProgramKey dummy;
    struct Case {
        const ProgramKeyBase& key;
        uint32_t head;
    };
    for (const Case& c : {Case{passthrough, 0x11D}, Case{dummy, 0x132}}) {
        const void* data = nullptr;
        size_t bytes = 0;
        c.key.serialize(data, bytes);
        ASSERT_EQ(bytes, 8u);
        uint32_t words[2];
        std::memcpy(words, data, 8);
        EXPECT_EQ(words[0], c.head);
        EXPECT_EQ(words[1], 0x60u);
        EXPECT_TRUE(c.key.isPrecompiledToPipelineCache());
        EXPECT_FALSE(c.key.isPrecompiledToBinaryArchive());
        EXPECT_FALSE(c.key.getSupportIndirectCommandBuffers());
    }
}

// Two synchronous requests with the driver pipeline cache, passthrough first, both variants kept.
TEST_F(StateLoaderTest, SetUpCompilesBothProgramsInOrder)
{
    setUp();
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 2u);
    const uint32_t heads[2] = {0x11D, 0x132};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(received[i].kind, TarnCompilerCoreService::RequestKind::Driver) << i;
        EXPECT_TRUE(received[i].sync) << i;
        EXPECT_EQ(received[i].pipelineCache.get(), driverCache.get()) << i;
        EXPECT_TRUE(received[i].archives.empty()) << i;
        EXPECT_EQ(keyWords(received[i]), (std::vector<uint32_t>{heads[i], 0x60})) << i;
    }
    EXPECT_NE(loader().passthroughVertexVariant, nullptr);
    EXPECT_NE(loader().dummyFeedbackFragmentVariant, nullptr);
    EXPECT_EQ(loader().sharedBlock, nullptr);
}

TEST_F(StateLoaderTest, PassthroughVertexWordsVaryingsAndOutputs)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    // The state-load program's register counts: a quarter of field 31 (0x4002A, 18 bits kept) and a
    // quarter of field 37 rounded up to even (0x233 -> 0x234), both rounded up.
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 0x1000A5;
    p.moduleProgram.u32[P::kBindingValue37] = 0x8CB;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * 8;
    // Spill bytes 1, a binding flag, output words 0x13 and 0x21, mask width 4, architecture flags 0-3.
    p.moduleProgram.u32[P::kSpillBytes] = 1;
    p.moduleProgram.flags[54] = true;
    TKCTableFields vs;
    vs.u32 = {{TKCMetadata::Stage::kOutputWordsA, 0x13}, {TKCMetadata::Stage::kMaskWidth, 4},
              {TKCMetadata::Stage::kOutputWordsB, 0x21}};
    p.stageTable = vs;
    TKCTableFields arch;
    arch.flags = {{0, true}, {1, true}, {2, true}, {3, true}};
    p.archLimits = arch;
    // Two driver arguments: only the first (any kind) is mapped.
    TKCTableFields first, second;
    first.u8[TKCMetadata::SpecialBinding::kKind] = 9;
    first.u32[TKCMetadata::SpecialBinding::kPosition] = 3;
    second.u8[TKCMetadata::SpecialBinding::kKind] = ClearVisibilityArgumentTable::kCounterKind;
    second.u32[TKCMetadata::SpecialBinding::kPosition] = 6;
    p.moduleProgram.tableVectors[TKCMetadata::Program::kSpecialBindings] = {first, second};
    // Varying counts f0-f7 = 0x10..0x17 (f1 a u32 of which the low byte counts).
    TKCTableFields f;
    for (unsigned n = 0; n < 8; ++n) f.u32[n] = 0x10 + n;
    f.u32[1] = 0x311;
    p.stageVaryings = f;
    TKCTableFields out0, out1;
    out0.u8[TKCMetadata::VertexOutput::kPresent] = 1;
    out0.u32[TKCMetadata::VertexOutput::kFirst] = 0xAABBCCDD;
    out0.u32[TKCMetadata::VertexOutput::kSecond] = 7;
    out0.i8[TKCMetadata::VertexOutput::kKind] = -3;
    out1.u32[TKCMetadata::VertexOutput::kSecond] = 9;
    p.vertexOutputs = std::vector<TKCTableFields>{out0, out1};
    service->registerProgram(TKCStreamTokenPassthroughVertexProgram, p);
    setUp();

    const auto* v = loader().passthroughVertexVariant.get();
    ASSERT_NE(v, nullptr);
    // Words by hand: 0x234 << 8; (0x4002A cut to 18 bits) << 3; (0x13 | 0x35 << 8 | 0x21 << 16); the binding flag's 4 without the 32.
    const uint32_t words[7] = {0x4000002E, 0x23400, 0x150, 0, 0x213513, 0x4, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v->vertexShaderWords[i], words[i]) << i;
    // Output selects: low 4 bits, flags 2 and 3 at 24 and 25, bit 9 clear: 19 and 20 from bits 0 and 1.
    EXPECT_EQ(v->outputSelectWord, (uint64_t{0x00210013} << 32) | 0xF | (1u << 24) | (1u << 25) | (1u << 19) | (1u << 20));
    // Driver words 0 and 1 at entries 3 and 4, in the one segment of section 0.
    EXPECT_EQ(gatheredEntryWords(v->gatherer), (std::vector<uint32_t>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(v->gatherer.entries.empty());

    // The varying-words block in the indirect-command-buffer code heap.
    const Heap<true>::Allocation& block = v->varyingWords.allocation;
    ASSERT_NE(block.cpuAddress, nullptr);
    EXPECT_EQ(block.heap, &device->_heaps->icbCode());
    uint32_t b[5];
    std::memcpy(b, block.cpuAddress, sizeof b);
    EXPECT_EQ(b[0], 0x10100000u);
    EXPECT_EQ(b[1], 0x17151413u);  // f3 | f4 << 8 | f5 << 16 | f7 << 24
    EXPECT_EQ(b[2], 0x16121110u);  // f0 | (f1 & 0xff) << 8 | f2 << 16 | f6 << 24
    EXPECT_EQ(b[3] | b[4], 0u);
    const uint64_t a = block.gpuAddress;
    EXPECT_EQ(v->varyingWordsAddress, ((a & 0xFFFFFFFC) << 32) | 0x500 | ((a >> 32) & 0xFF));
    // Its resource in slot 1, the code's in slot 2.
    EXPECT_EQ(v->esl->resources[1], block.chunk);
    EXPECT_EQ(v->esl->resources[2], v->text_resource);

    ASSERT_EQ(v->outputRecords.size(), 2u);
    EXPECT_TRUE(v->outputRecords[0].present);
    EXPECT_EQ(v->outputRecords[0].first, 0xAABBCCDDu);
    EXPECT_EQ(v->outputRecords[0].second, 7u);
    EXPECT_EQ(v->outputRecords[0].kind, -3);
    EXPECT_FALSE(v->outputRecords[1].present);
    EXPECT_EQ(v->outputRecords[1].second, 9u);
    EXPECT_EQ(v->outputRecords[1].kind, 0);
}

// Without a stage table: no outputs, zero varying words; a first argument without a position maps at 0.
TEST_F(StateLoaderTest, PassthroughWithoutStageTableOrArgumentPosition)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * 4;
    p.moduleProgram.u32[P::kTemporaryRegisters] = 0;
    TKCTableFields noPosition;
    noPosition.u8[TKCMetadata::SpecialBinding::kKind] = 1;
    p.moduleProgram.tableVectors[TKCMetadata::Program::kSpecialBindings] = {noPosition};
    service->registerProgram(TKCStreamTokenPassthroughVertexProgram, p);
    setUp();
    const auto* v = loader().passthroughVertexVariant.get();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->outputRecords.empty());
    EXPECT_EQ(gatheredEntryWords(v->gatherer), (std::vector<uint32_t>{0, 1, 0, 0}));
    uint32_t b[5];
    std::memcpy(b, v->varyingWords.allocation.cpuAddress, sizeof b);
    EXPECT_EQ(b[0], 0x10100000u);
    EXPECT_EQ(b[1] | b[2] | b[3] | b[4], 0u);
}

TEST_F(StateLoaderTest, DummyFeedbackFragmentWords)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 0xA5;  // register count 0x2A
    p.moduleProgram.u32[P::kBindingValue37] = 0x8CB;        // register count 0x234
    p.moduleProgram.u32[P::kFeedbackBits] = 0x1D;  // low 4 bits: 0xD
    service->registerProgram(TKCStreamTokenDummyFeedbackFragmentProgram, p);
    setUp();
    const auto* v = loader().dummyFeedbackFragmentVariant.get();
    ASSERT_NE(v, nullptr);
    const uint32_t words[7] = {0x1000000, 0, 0, 0x234, 0x150, 0, 0xD};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v->fragmentShaderWords[i], words[i]) << i;
    EXPECT_EQ(v->fragmentStateWord, 0x60000000u);
    EXPECT_EQ(v->fragmentControlWord, 0x10000u);
    EXPECT_EQ(v->esl->encoder.variantType(), ProgramVariantType::DummyFeedbackFragment);
    // Its code section is in the code heap and among the state-load resources.
    ASSERT_NE(v->code.allocation.chunk, nullptr);
    EXPECT_NE(std::find(v->esl->resources.begin(), v->esl->resources.end(), v->code.allocation.chunk),
              v->esl->resources.end());
    EXPECT_TRUE(v->gatherer.optimized);
}

TEST_F(StateLoaderTest, FailedCompilesEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        TKCCompileFault fault;
        const char* expected;
    };
    TKCCompileFault timeout;
    timeout.error = KLNCompilerErrorTimeout;
    timeout.message = "slow";
    TKCCompileFault empty;
    empty.noObject = true;
    const Case cases[] = {
        {"timeout", timeout, "slow \\(KLNCompilerErrorTimeout\\)\\. "},
        {"no reply data", empty, "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                service->injectFault(c.fault);
                setUp();
            },
            c.expected);
    }
}

// Replies the two programs cannot be built from stop the process as failed compiles: a texture
// binding (their tables have no texture words), a bind point outside the reply's tables, a driver
// argument whose words end past the gatherer.
TEST_F(StateLoaderTest, RepliesOutsideTheTablesEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace B = TKCMetadata::Binding;
    TKCTableFields texture;
    texture.i32[B::kBindPoint] = 1;
    texture.u32[B::kIndex] = 0;
    TKCTableFields record;
    record.u8[TKCMetadata::SpecialBinding::kKind] = 1;
    record.u32[TKCMetadata::SpecialBinding::kPosition] = 3;  // words 3 and 4 of four
    struct Case {
        const char* name;
        uint8_t token;
        TKCCannedProgram program;
    };
    std::vector<Case> cases;
    for (const uint8_t token : {TKCStreamTokenPassthroughVertexProgram, TKCStreamTokenDummyFeedbackFragmentProgram}) {
        TKCCannedProgram bound;
        bound.code.assign(16, 0);
        bound.moduleProgram.u32[P::kTextureAreaSize] = 32;
        bound.moduleProgram.tableVectors[P::kTextureBindings] = {texture};
        cases.push_back({"texture binding", token, bound});
        TKCCannedProgram unindexed = bound;
        unindexed.moduleProgram.u32.erase(P::kTextureAreaSize);
        cases.push_back({"binding outside the areas", token, unindexed});
    }
    TKCCannedProgram late;
    late.code.assign(16, 0);
    late.moduleProgram.u32[P::kDriverArgumentAreaSize] = 16;
    late.moduleProgram.tableVectors[P::kSpecialBindings] = {record};
    cases.push_back({"passthrough argument past the gatherer", TKCStreamTokenPassthroughVertexProgram, late});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                service->registerProgram(c.token, c.program);
                setUp();
            },
            "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
    }
}

// ---- The fragment-sync library

TEST(FragmentSyncLibraryText, EntriesDecodeToWaitsReleasesAndAReturn)
{
    const std::vector<uint8_t> text = buildFragmentSyncLibraryText();
    ASSERT_EQ(text.size(), 57358u);
    struct Case {
        size_t entry;
        const char* form;
        const char* fields;  // a field the disassembly must show
    };
    const Case cases[] = {
        {0, "PIXWAIT_0", "index=0 "},     {5, "PIXWAIT_0", "index=5 "},    {1023, "PIXWAIT_0", "index=1023 "},
        {1024, "PIXWAIT_0", "index=0 "},  {2047, "PIXWAIT_0", "index=1023 "}, {2048, "PIXREL_0", "index=0"},
        {3000, "PIXREL_0", "index=952"},  {3072, "PIXREL_0", "index=0"},   {4095, "PIXREL_0", "index=1023"},
        {4096, "CNDRET_0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const uint8_t* entry = text.data() + 14 * c.entry;
        const QuillDisassembler::Instruction ins = QuillDisassembler::disassembleOne(entry, 14);
        ASSERT_NE(ins.entry, nullptr) << ins.text;
        EXPECT_STREQ(ins.entry->form, c.form);
        EXPECT_NE((ins.text + " ").find(c.fields), std::string::npos) << ins.text;
        if (c.entry < 4096) {
            EXPECT_EQ(ins.bytes, 6u);
            // The word after the instruction, by hand: 0x0AA5002000040027 little-endian.
            const uint8_t word[8] = {0x27, 0x00, 0x04, 0x00, 0x20, 0x00, 0xA5, 0x0A};
            EXPECT_EQ(std::memcmp(entry + 6, word, 8), 0);
        } else {
            EXPECT_EQ(ins.bytes, 8u);
            for (size_t i = 8; i < 14; ++i) EXPECT_EQ(entry[i], 0) << i;
        }
    }
    // The two wait halves differ in the wait's first option only.
    const QuillDisassembler::Instruction a = QuillDisassembler::disassembleOne(text.data() + 14 * 7, 14);
    const QuillDisassembler::Instruction b = QuillDisassembler::disassembleOne(text.data() + 14 * (1024 + 7), 14);
    EXPECT_NE(a.text, b.text);
    EXPECT_NE(std::memcmp(text.data() + 14 * 7, text.data() + 14 * (1024 + 7), 6), 0);
    // Releases of entries i and i + 1024 are the same instruction.
    EXPECT_EQ(std::memcmp(text.data() + 14 * 2100, text.data() + 14 * 3124, 14), 0);
}

TEST_F(StateLoaderTest, FragmentSyncLibraryOnlyInModes2And7AndOnce)
{
    for (uint32_t mode : {0u, 1u, 3u}) {
        device->_renderTargetViewMode = mode;
        EXPECT_FALSE(setupDriverFragmentSyncLibrary(*device)) << mode;
        EXPECT_EQ(device->driverPrograms().fragmentSyncLibrary, nullptr) << mode;
    }
    for (uint32_t mode : {2u, 7u}) {
        SCOPED_TRACE(mode);
        Ref<TarnSorrelFamilyDevice> other = createDevice();
        ASSERT_TRUE(other);
        Device& d = *other->_impl;
        d._renderTargetViewMode = mode;
        const uint64_t nextId = d._nextUniqueId.load();
        ASSERT_TRUE(setupDriverFragmentSyncLibrary(d));
        HAL300::DynamicLibrary* library = d.driverPrograms().fragmentSyncLibrary.get();
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->uniqueId, nextId);
        EXPECT_EQ(library->moduleId, 0xBADF00Du);
        EXPECT_EQ(library->name, "driver-fragment-sync");
        EXPECT_EQ(library->typeName, "driver");
        EXPECT_EQ(library->useCountForTesting(), 1);
        // Placed in the indirect-command-buffer code heap, the text copied in whole.
        const DynamicLibrary::Region text = library->regionForTesting(DynamicLibrary::kText);
        EXPECT_EQ(text.heap, &d._heaps->icbCode());
        ASSERT_EQ(text.size, 57358u);
        ASSERT_NE(text.cpuAddress, nullptr);
        EXPECT_EQ(std::memcmp(text.cpuAddress, buildFragmentSyncLibraryText().data(), 57358), 0);
        EXPECT_EQ(text.gpuAddress, text.placement.gpuAddress + DynamicLibrary::kTextAddressOffset);
        EXPECT_EQ(library->regionForTesting(DynamicLibrary::kData).heap, &d._heaps->icbGeneric());
        // A second call keeps the library it has.
        EXPECT_TRUE(setupDriverFragmentSyncLibrary(d));
        EXPECT_EQ(d.driverPrograms().fragmentSyncLibrary.get(), library);
    }
}

// Two threads making the library at once: one library, placed once.
TEST_F(StateLoaderTest, FragmentSyncLibraryMadeOnceByConcurrentCallers)
{
    device->_renderTargetViewMode = 7;
    std::atomic<int> ready{0};
    auto run = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        EXPECT_TRUE(setupDriverFragmentSyncLibrary(*device));
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    ASSERT_NE(device->driverPrograms().fragmentSyncLibrary, nullptr);
    EXPECT_EQ(device->driverPrograms().fragmentSyncLibrary->useCountForTesting(), 1);
}

}  // namespace
