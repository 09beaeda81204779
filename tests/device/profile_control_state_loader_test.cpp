/*
 * Checks the instructions that a program variant receives to set up profile control, and how the
 * loader's code is published to profiling tools. Without a pipeline configuration, a variant calls
 * one of the loader's two programs, chosen by variant type; with one, a single instruction sets it
 * directly. The fixture's device owns the loader, and the tests append its instructions to empty
 * encoders and compare raw units and disassembly. The last test copies the published code while
 * the kernel setting keeps changing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "device_fixture.h"
#include "isa/esl_builder.h"
#include "isa/quill_disassembler.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "tests/isa/esl_test_util.h"

using namespace TarnTest;

namespace {

using Tarn::ProgramVariantType;
using Tarn::USCProfileControlGen1;
using Tarn::USCProfileControlStateLoaderGen1;
using Encoder = Tarn::ESLStateLoadEncoderGen2;
using Units = std::vector<uint16_t>;

// Lower case and without leading zeros, as the disassembler prints immediates and targets.
std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Holds a device with four cores on each of two dies and a borrowed pointer to its loader. That
// pointer is valid only while the device reference lives.
class ProfileControlStateLoaderTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Two dies of four cores, all eight present.
        setConfig({{"dieCount", 2}, {"coresPerDie", 4}, {"primaryCoreMaskLow", 0xFF}, {"coreMaskValid", 1}});
        dev = createDevice();
        ASSERT_TRUE(dev);
        loader = dev->_impl->_profileControlLoader.get();
        ASSERT_NE(loader, nullptr);
        // The tests rely on this number: the first configuration sequence comes after four 16-byte
        // core slots, at offset 16 * 4.
        ASSERT_EQ(dev->_impl->maxActiveUSCsInMGPU(), 4u);
    }

    // The profile set-up appended to an empty program of the type.
    Encoder appended(ProgramVariantType type, const USCProfileControlGen1* configuration)
    {
        // A null configuration means that the pipeline has none, which selects the call into the
        // loader's program.
        Encoder e(type);
        EXPECT_TRUE(loader->appendStateLoaderInstructions(configuration, &e));
        return e;
    }

    // The per-core call sequence into program P.
    static void expectPerCoreCall(const Encoder& e, uint64_t p)
    {
        using namespace Tarn::EslTest;
        // Six instructions, 52 bytes in all, starting at offsets 0, 8, 16, 24, 36 and 44. The
        // program address does not fit one immediate, so its low 32 bits are loaded at 16 and its
        // high 32 bits at 36, before the call at 44 uses them.
        ASSERT_EQ(e.program().size(), 8u + 8 + 8 + 12 + 8 + 8);
        const auto lines = listing(e);
        expectLines(lines, 0, {"0000: LDIMM_2 destination=k2:2/s2/q8 immediate=0x0",
                               "0008: RLD_1 classFlag=1 operandA=k2:2/s1/q0 operandB=k7:14/s1/q8",
                               "0010: LDIMM_2 destination=k2:0/s2/q8 immediate=" + hex(p & 0xFFFFFFFF)});
        EXPECT_EQ(unitsAt(e, 8, 4), (Units{0x8134, 0x0001, 0x0020, 0x02A0}));
        EXPECT_EQ(unitsAt(e, 24, 6), (Units{0x0427, 0x1A04, 0x0021, 0x02A3, 0x8088, 0x0000}));
        EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(e.program().data() + 36, 8).text,
                  "LDIMM_2 destination=k2:2/s2/q8 immediate=" + hex(p >> 32));
        EXPECT_EQ(unitsAt(e, 44, 4), (Units{0x0427, 0x0004, 0x0030, 0x12A4}));
        EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(e.program().data() + 44, 8).text,
                  "CNDCALL_0 controlMask=0x1 classFlag=1 targetOperand=k2:0/s3/q8");
    }

    Ref<TarnSorrelFamilyDevice> dev;
    USCProfileControlStateLoaderGen1* loader = nullptr;
};

TEST_F(ProfileControlStateLoaderTest, ProgramByVariantType)
{
    // Program 1 (no position emission) for these types and for 0 and above 20.
    for (uint32_t t = 0; t <= 24; ++t) {
        // The loop runs past 20 to 24, so the fallback for values above the listed types is
        // covered as well as the types themselves.
        const bool second = t == 0 || t == 2 || t == 12 || t == 13 || t == 16 || t == 17 || t == 18 || t > 20;
        EXPECT_EQ(USCProfileControlStateLoaderGen1::programForVariantType(static_cast<ProgramVariantType>(t)), second ? 1 : 0)
            << t;
    }
}

TEST_F(ProfileControlStateLoaderTest, WithoutAPipelineConfigurationEachVariantTypeCallsItsProgram)
{
    const ProgramVariantType types[] = {ProgramVariantType::Fragment, ProgramVariantType::TileDispatchVertex,
                                        ProgramVariantType::Compute, ProgramVariantType::Intersection,
                                        ProgramVariantType::Vertex, ProgramVariantType::NoLoadShaderHeader};
    // The list mixes types that use program 0 with types that use program 1, and the expected
    // address follows the choice made by programForVariantType().
    for (ProgramVariantType type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        const int program = USCProfileControlStateLoaderGen1::programForVariantType(type);
        expectPerCoreCall(appended(type, nullptr), loader->programGPUAddress(program));
    }
    // A configuration the pipeline did not set (not initialised) is no configuration.
    USCProfileControlGen1 unset(*dev->_impl, 2, 4);
    // Passing an object whose initialized flag is unset must give the same call as passing null.
    expectPerCoreCall(appended(ProgramVariantType::Fragment, &unset), loader->programGPUAddress(0));
}

// Only the value 1 replaces the call sequence by a single branch; 0 and 2 leave it as it is.
TEST_F(ProfileControlStateLoaderTest, BootArgumentOneBranchesPastTheCoreSlots)
{
    struct Case {
        int64_t value;
        bool branch;
    };
    for (Case c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
        SCOPED_TRACE(c.value);
        // The device already exists here, so the loader has to look at the argument when it
        // appends, not only when it is created.
        SysBootArgSetForTesting("tarn_disable_per_usc_profilectl", c.value);
        for (ProgramVariantType type : {ProgramVariantType::Fragment, ProgramVariantType::TileDispatchVertex}) {
            const uint64_t p = loader->programGPUAddress(USCProfileControlStateLoaderGen1::programForVariantType(type));
            const Encoder e = appended(type, nullptr);
            if (!c.branch) {
                expectPerCoreCall(e, p);
                continue;
            }
            // The target lies 64 bytes into the program, past the four core slots, so every core
            // runs the first sequence whatever the per-core table says.
            EXPECT_EQ(Tarn::EslTest::listing(e),
                      std::vector<std::string>{"0000: BL_1 classFlag=1 target=" + hex(p + 16 * 4)});
        }
    }
    // Removes the override, so that tests running later in the process do not see it.
    SysBootArgSetForTesting("tarn_disable_per_usc_profilectl", std::nullopt);
}

TEST_F(ProfileControlStateLoaderTest, APipelineConfigurationIsSetDirectly)
{
    // The object starts out unset, so the flag has to be raised by hand before the loader will use
    // its configurations.
    USCProfileControlGen1 pipeline(*dev->_impl, 2, 4);
    pipeline.initialized = true;
    pipeline.configurations[0] = {2, true, true};
    pipeline.configurations[1] = {3, true, true};  // never used by a pipeline
    using namespace Tarn::EslTest;
    Encoder fragment = appended(ProgramVariantType::Fragment, &pipeline);
    // The whole set-up is one 6-byte instruction. It differs from the tile variant's below only in
    // the second unit, 0x1F90 against 0x1F10, which is the position setting that the tile type
    // drops.
    EXPECT_EQ(unitsAt(fragment, 0, 3), (Units{0x0007, 0x1F90, 0x0000}));
    EXPECT_EQ(fragment.program().size(), 6u);
    // No position emission where the variant type does not allow it.
    Encoder tile = appended(ProgramVariantType::TileDispatchVertex, &pipeline);
    EXPECT_EQ(unitsAt(tile, 0, 3), (Units{0x0007, 0x1F10, 0x0000}));

    // Level 0 appends nothing at all, even with both other settings on, and appending still
    // reports success.
    pipeline.configurations[0] = {0, true, true};
    EXPECT_TRUE(appended(ProgramVariantType::Fragment, &pipeline).program().empty());
}

TEST_F(ProfileControlStateLoaderTest, StateLoadProgramsCallTheirOwnDevicesCode)
{
    // Created after the fixture's device, so its loader becomes the process-wide instance. Code
    // that used that instance instead of the loader it was given would call into the wrong
    // device's program.
    Ref<TarnSorrelFamilyDevice> other = createDevice();
    ASSERT_TRUE(other);
    USCProfileControlStateLoaderGen1* otherLoader = other->_impl->_profileControlLoader.get();
    ASSERT_NE(otherLoader->programGPUAddress(0), loader->programGPUAddress(0));
    {
        // The process instance is read under its lock, and the inner scope releases the lock
        // before the builder runs.
        std::lock_guard<std::mutex> g(USCProfileControlStateLoaderGen1::processLock());
        ASSERT_EQ(USCProfileControlStateLoaderGen1::processInstance(), otherLoader);
    }
    Encoder e(ProgramVariantType::Compute);
    Encoder::EslBuilder b(&e, nullptr, loader);
    ASSERT_TRUE(b.loadFromGatherBuffer(0, 1, 0, 0, 0));
    ASSERT_TRUE(b.finishRound(true));
    ASSERT_TRUE(e.finish());
    // The call sequence starts at 16 + 8 + 28 = 52. Within it the low half of the address is at 16
    // and the call at 44, the same offsets as in expectPerCoreCall(). The header starts after the
    // first 24 bytes.
    const uint64_t p = loader->programGPUAddress(0);
    // Gather pair, device load, header, then the call sequence.
    const size_t call = 16 + 8 + 28;
    EXPECT_EQ(e.ldshdrOffset(), 24);
    EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(e.program().data() + call + 16, 8).text,
              "LDIMM_2 destination=k2:0/s2/q8 immediate=" + hex(p & 0xFFFFFFFF));
    EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(e.program().data() + call + 44, 8).text,
              "CNDCALL_0 controlMask=0x1 classFlag=1 targetOperand=k2:0/s3/q8");
}

TEST_F(ProfileControlStateLoaderTest, ProgramAddressTablesPublishTheCode)
{
    KLNProgramAddressTableMappedBinaries mapped;
    KLNPipelineStateBinariesByType byType;
    // An entry already under the type must stay first and unchanged, with the loader's own binary
    // appended after it.
    auto earlier = _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier({1, 2}, 77, 5);
    byType["usc-profile-ctl-sl"].push_back(earlier);
    // Indexing creates an empty array under a second key, which the loader must leave alone; the
    // map therefore still has two keys afterwards.
    byType["other"];
    loader->appendProgramAddressTables(mapped, byType);

    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0]->mappedAddress(), loader->allocation.gpuAddress);
    EXPECT_EQ(mapped[0]->mappedSize(), loader->allocation.length);
    EXPECT_EQ(mapped[0]->binaryUniqueId(), loader->uniqueId);
    EXPECT_EQ(mapped[0]->type(), "usc-profile-ctl-sl");

    const auto& binaries = byType["usc-profile-ctl-sl"];
    ASSERT_EQ(binaries.size(), 2u);
    EXPECT_EQ(binaries[0], earlier);
    EXPECT_EQ(binaries[1]->uniqueIdentifier(), loader->uniqueId);
    EXPECT_EQ(binaries[1]->debugIdentifier(), 0u);
    ASSERT_EQ(binaries[1]->binary().size(), loader->allocation.length);
    // The published binary covers the whole allocation from its start, including any bytes before
    // the aligned code.
    EXPECT_EQ(std::memcmp(binaries[1]->binary().data(), loader->allocation.cpuAddress, loader->allocation.length), 0);
    EXPECT_EQ(byType.size(), 2u);

    // A table without the type gets a new array under it.
    KLNPipelineStateBinariesByType fresh;
    // The mapped list is reused on purpose: it grows to two entries, because each call appends.
    loader->appendProgramAddressTables(mapped, fresh);
    EXPECT_EQ(mapped.size(), 2u);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.begin()->first, "usc-profile-ctl-sl");
    EXPECT_EQ(fresh.begin()->second.size(), 1u);
}

// Profiling tools copy the code while the kernel changes the setting: every copy holds a whole
// program of one setting or the other in its first sequence.
TEST_F(ProfileControlStateLoaderTest, CopiesForProfilingWhileTheSettingChanges)
{
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // The kernel's answer alternates between words 0x0003 and 0x0001, and each delivery makes
        // the loader rewrite its code while the main thread copies it.
        for (int i = 0; i < 40; ++i) {
            const uint16_t word = i % 2 ? 0x0001 : 0x0003;
            kernel->setStructHandler(261, [word](const uint8_t*, size_t, uint8_t* out, size_t* size) {
                std::memset(out, 0, 72);
                std::memcpy(out + 48, &word, 2);
                *size = 72;
                return kDockyardSuccess;
            });
            kernel->deliverNotification(1, 0);
        }
        done = true;
    });
    int copies = 0;
    // Takes at least five copies even if the changer finishes before the copying has started.
    while (!done || copies < 5) {
        // Fresh tables in each round, so index 0 below is the copy just taken.
        KLNProgramAddressTableMappedBinaries mapped;
        KLNPipelineStateBinariesByType byType;
        loader->appendProgramAddressTables(mapped, byType);
        const auto& bytes = byType["usc-profile-ctl-sl"][0]->binary();
        // The copy begins at the allocation's start, so the code is found alignmentOffset bytes
        // in. Slot 4 then holds the first sequence, whose instruction is 6 bytes long.
        const std::string sequence =
            Tarn::QuillDisassembler::disassembleOne(bytes.data() + loader->alignmentOffset + 16 * 4, 6).text;
        // The space after the digit is part of the search, so the level has to match as a whole
        // number.
        EXPECT_TRUE(sequence.find("uscCliqueTraceLevel=1 ") != std::string::npos ||
                    sequence.find("uscCliqueTraceLevel=3 ") != std::string::npos ||
                    sequence.find("uscCliqueTraceLevel=2 ") != std::string::npos)
            << sequence;
        ++copies;
    }
    // The loop can end only once the changer has set its flag, so this join does not wait for
    // further changes.
    changer.join();
}

}  // namespace
