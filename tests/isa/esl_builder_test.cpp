/*
 * Drives the builder that turns state loads into instructions and compares the outcome with
 * disassembled listings and recorded patch positions. A load call writes the immediates for its
 * base address at once but queues the load itself; finishRound(false) writes the queued loads, and
 * finishRound(true) goes on to copy the loaded words from temporaries to their destinations. The
 * tests see the queue through inflight() and nextTemp(), and the written code through listing(e).
 * Call order matters: the first finished round also reserves the program header, and the encoder's
 * finish() comes after the last round. Registers are printed in 16-bit halves, so constant
 * register 4 shows as k3:8 and temporary 18 as k2:36.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "isa/esl_builder.h"
#include "tests/isa/esl_test_util.h"

namespace Tarn {
namespace {

using namespace EslTest;
using Encoder = ESLStateLoadEncoderGen2;
using Builder = Encoder::EslBuilder;
using Register = ESLInstructionEncoderGen3::Register;

// Marks a table number as a user buffer. The encoder strips the bit when it records the pointer,
// so 3 | kUser is expected back as plain 3 in userBufferPointers().
constexpr uint32_t kUser = Encoder::kUserTableBit;

// Matches by substring, so a short mnemonic covers several forms: "LDIMM" counts both LDIMM_2 and
// LDIMM.short0, while "LDIMM_2" leaves the short form out.
size_t countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Cuts off the hex offset up to the first ": ", so instructions can be compared without fixing
// where in the program they land. A matching line must contain that separator.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find(": ") + 2));
    return out;
}

// A fragment program in the calling order of the per-variant state: memory loads of every kind, a
// non-flushing round, immediates and a driver argument, flushing rounds until nothing is queued,
// then the constant-calculation code. Read back instruction by instruction.
TEST(EslBuilder, ProgramInTheCallingOrderOfTheVariantState)
{
    Encoder e(ProgramVariantType::Fragment);
    Builder b(&e, nullptr, nullptr);
    // Both absolute loads share one base, since 0x100010 is 0x10 above 0x100000. The base sits in
    // k2:36, which is also where this load's data goes, so the second load has to be written
    // before this one overwrites the address.
    ASSERT_TRUE(b.loadAbsolute(4, 2, 0x100000, 0, 0));
    ASSERT_TRUE(b.loadAbsolute(6, 1, 0x100010, 0, 0));
    // The shared base of a user buffer points at address + 0x8000, so byte 16 becomes offset 16 -
    // 0x8000, printed as 0x8010. The last two arguments also send both halves of the first word to
    // cprog byte 8, which is k4 index 8 + 8 / 2 = 12.
    ASSERT_TRUE(b.loadFromUserBuffer(8, 4, 16, 3 | kUser, 0b11, 8));
    // Queues a two-step load: two words at offset 0 of buffer 1 form a pointer, then one word is
    // read at pointer + 4. The second step depends on the result of the first, so they cannot go
    // into the same round.
    ASSERT_TRUE(b.loadFromIndirectUserBuffer(12, 1, 0, 4, 1 | kUser, 0, 0));
    ASSERT_TRUE(b.loadFromSCS(13, 1, 4, 0, 0));
    // Writes the queued loads and reserves the header but leaves the loads in flight, so their
    // copies to constant registers come after the immediates below.
    ASSERT_TRUE(b.finishRound(false));
    // The low word comes first: 0x55667788 goes to constant 20 (k3:40) and 0x11223344 to constant
    // 21 (k3:42).
    ASSERT_TRUE(b.loadImmediate(20, 2, 0x1122334455667788ull));
    // A zero stands in for the argument's value, and the position of its LDIMM_2, 0xA8, is
    // recorded for patching.
    ASSERT_TRUE(b.loadImmediateDriverArgument(22, 3, 0, 0));
    // Bounds the loop: if the queue never drained, the third round would fail the assertion
    // instead of hanging the test.
    int rounds = 0;
    while (!b.inflight().empty()) {
        ASSERT_TRUE(b.finishRound(true));
        ASSERT_LT(++rounds, 3);
    }
    EXPECT_EQ(rounds, 2);  // the load through a pointer takes a second round
    // The last unit, 0x0006, is a no-operation and is trimmed when the code is inlined, so the
    // listing ends with just 0x1111 and 0x2222.
    const uint8_t constCalc[] = {0x11, 0x11, 0x22, 0x22, 0x06, 0x00};
    ASSERT_TRUE(e.setConstantCalculationProgramInfo(0, sizeof constCalc, 0, 0x4000, constCalc, sizeof constCalc, false));
    ASSERT_TRUE(e.finish());

    expectLines(listing(e), 0, {
        // Bases: the absolute address, the two user buffers (address + 0x8000, patched per use), the
        // SCS offset register.
        "0000: LDIMM_2 destination=k2:36/s2/q8 immediate=0x100000",
        "0008: LDIMM_2 destination=k2:38/s2/q8 immediate=0x0",
        "0010: LDIMM_2 destination=k2:44/s2/q8 immediate=0x0",
        "0018: LDIMM_2 destination=k2:46/s2/q8 immediate=0x0",
        "0020: LDIMM_2 destination=k2:52/s2/q8 immediate=0x0",
        "0028: LDIMM_2 destination=k2:54/s2/q8 immediate=0x0",
        "0030: LDIMM_2 destination=k2:8/s2/q8 immediate=0x6000",
        // First round, sorted by base; the load that built a base uses it last.
        "0038: SCSLOAD dataIndex=56 dataClass=3 dataSlot=1 addressIndex=8 addressClass=3 addressQualifier=8 lastUse=0 "
        "immediateOffset=0x4 wordMask=0x1",
        "0048: LDDEV_0 componentMask=0x1 address=k2:36/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x10 "
        "thirdOperand=k1:15/s1/q8 data=k2:40/s2/q1 mode=0",
        "0050: LDDEV_0 componentMask=0x3 address=k2:36/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x0 "
        "thirdOperand=k1:15/s1/q8 data=k2:36/s2/q1 mode=0",
        "0058: LDDEV_2 componentMask=0xf address=k2:44/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x8010 "
        "thirdOperand=k1:15/s1/q8 data=k2:44/s2/q1 mode=0",
        "0066: LDDEV_2 componentMask=0x3 address=k2:52/s3/q8 offset=k1:0/s1/q8 format=2 immediateOffset=0x8000 "
        "thirdOperand=k1:15/s1/q8 data=k2:52/s2/q1 mode=0",
        // The header, reserved by the first round.
        "0074: SPECLM_0 localMemoryEnable=0 localMemorySize=0 imageBlockEnable=0 imageBlockWidthLog2=0 "
        "imageBlockHeightLog2=0 sampleCountCode=0 bytesPerSample=0",
        "007c: LDSHDR codeSizeClass=3 codeAddress=0x0 loadFlag=1 extraFlag=0",
        "0086: REGALLOC allocationWord=0x0 allocationMode=0 allocationFlag=0",
        // Immediates and the driver argument.
        "0090: LDIMM_2 destination=k2:0/s2/q8 immediate=0x55667788",
        "0098: COPY_0 destination=k3:40/s2/q8 source=k2:0/s2/q8",
        "009c: LDIMM_2 destination=k2:0/s2/q8 immediate=0x11223344",
        "00a4: COPY_0 destination=k3:42/s2/q8 source=k2:0/s2/q8",
        "00a8: LDIMM_2 destination=k2:0/s2/q8 immediate=0x0",
        "00b0: COPY_0 destination=k3:44/s2/q8 source=k2:0/s2/q8",
        // First flushing round: copies; only the first waits for completion slot 1.
        "00b4: COPY_0 controlMask=0x2 destination=k3:26/s2/q8 source=k2:56/s2/q8/b1",
        "00b8: COPY_0 destination=k3:12/s2/q8 source=k2:40/s2/q8/b1",
        "00bc: COPY_0 destination=k3:8/s2/q8 source=k2:36/s2/q8/b1",
        "00c0: COPY_0 destination=k3:10/s2/q8 source=k2:38/s2/q8/b1",
        "00c4: COPY_0 destination=k3:16/s2/q8 source=k2:44/s2/q8",
        "00c8: COPY_1 destination=k4:12/s2/q5 source=k2:44/s2/q8/b1",
        "00d0: COPY_0 destination=k3:18/s2/q8 source=k2:46/s2/q8/b1",
        "00d4: COPY_0 destination=k3:20/s2/q8 source=k2:48/s2/q8/b1",
        "00d8: COPY_0 destination=k3:22/s2/q8 source=k2:50/s2/q8/b1",
        // Second round: the load through the pointer waits for it, then its copy.
        "00dc: LDDEV_0 controlMask=0x2 componentMask=0x1 address=k2:52/s3/q8 offset=k1:0/s1/q8 format=2 "
        "immediateOffset=0x4 thirdOperand=k1:15/s1/q8 data=k2:52/s2/q1 mode=0",
        "00e4: COPY_0 controlMask=0x2 destination=k3:24/s2/q8 source=k2:52/s2/q8/b1",
        "00e8: PIXREL_0 index=0",
        "00ee: .unit 0x1111",
        "00f0: .unit 0x2222",
    });
    // The last unit sits at 0xF0 and takes two bytes; no end word follows inlined code.
    EXPECT_EQ(e.program().size(), 0xF2u);
    EXPECT_EQ(e.ldshdrOffset(), 0x74);
    // The third field is the program offset of the LDIMM pair that holds the address: 0x10 for
    // buffer 3 and 0x20 for buffer 1. A change in the order or size of earlier instructions moves
    // these values as well.
    EXPECT_EQ(e.userBufferPointers(), (std::vector<Encoder::BufferPointer>{{0x8000, 3, 0x10}, {0x8000, 1, 0x20}}));
    EXPECT_EQ(e.driverArgumentLoads(), (std::vector<Encoder::DriverArgumentLoad>{{3, 0xA8}}));
}

// A base is reused while second - first fits a signed 16-bit offset, -0x8000 to 0x7FFF. The range
// is lopsided, so the order of the two addresses matters: 0x18000 then 0x10000 share a base,
// 0x10000 then 0x18000 do not. Negative distances appear in two's complement, so -0x7FFF is
// 0x8001.
TEST(EslBuilder, AbsoluteLoadsShareABaseWithinSignedSixteenBitsOfIt)
{
    struct Case {
        const char* name;
        uint64_t first, second;
        bool shared;
        uint16_t secondOffset;
    };
    const Case cases[] = {
        {"0x7FFF above", 0x10000, 0x17FFF, true, 0x7FFF},
        {"0x7FFF below", 0x17FFF, 0x10000, true, 0x8001},
        {"0x8000 below the base", 0x18000, 0x10000, true, 0x8000},
        {"0x8000 above the base", 0x10000, 0x18000, false, 0},
        {"0x10000 below", 0x20000, 0x10000, false, 0},
        {"0x10000 above", 0x10000, 0x20000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(ProgramVariantType::Vertex);
        Builder b(&e, nullptr, nullptr);
        ASSERT_TRUE(b.loadAbsolute(0, 1, c.first, 0, 0));
        ASSERT_TRUE(b.loadAbsolute(1, 1, c.second, 0, 0));
        ASSERT_EQ(b.inflight().size(), 2u);
        const auto& second = b.inflight()[1];
        EXPECT_EQ(second.address == b.inflight()[0].address, c.shared);
        // A load that gets its own base has offset 0, because that base is its exact address.
        EXPECT_EQ(second.offset, c.secondOffset);
        // A base is a 64-bit address built from two LDIMMs, one per word. They are in the listing
        // already, although no round has been finished.
        EXPECT_EQ(countLines(listing(e), "LDIMM"), c.shared ? 2u : 4u);
    }
}

TEST(EslBuilder, UserBufferOffsetsBeyondSixteenBitsTakeAFreshBase)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // 0x10000 does not fit in 16 bits, so the whole offset goes into the recorded pointer,
    // {0x10000, 2, 0}, and the load itself uses offset 0.
    ASSERT_TRUE(b.loadFromUserBuffer(0, 1, 0x10000, 2 | kUser, 0, 0));
    ASSERT_TRUE(b.loadFromUserBuffer(1, 1, 0x20, 2 | kUser, 0, 0));
    ASSERT_TRUE(b.loadFromUserBuffer(2, 1, 0xFFFF, 2 | kUser, 0, 0));
    ASSERT_EQ(b.inflight().size(), 3u);
    EXPECT_EQ(b.inflight()[0].offset, 0);
    // The far base did not enter the map: the next load builds the shared base at + 0x8000.
    EXPECT_FALSE(b.inflight()[1].address == b.inflight()[0].address);
    // Offsets count from the middle of the 64 KiB window: 0x20 - 0x8000 is 0x8020 in 16 bits, and
    // 0xFFFF - 0x8000 is 0x7FFF, the largest positive offset.
    EXPECT_EQ(b.inflight()[1].offset, 0x8020);
    EXPECT_TRUE(b.inflight()[2].address == b.inflight()[1].address);
    EXPECT_EQ(b.inflight()[2].offset, 0x7FFF);
    // The second pair starts at byte 16 because the first took two 8-byte LDIMMs.
    EXPECT_EQ(e.userBufferPointers(), (std::vector<Encoder::BufferPointer>{{0x10000, 2, 0}, {0x8000, 2, 16}}));
}

// Temporaries are handed out from 18 upwards, so 27 loads of four words end at 18 + 27 * 4 = 126,
// and the last one's data starts at temporary 122. Four more would reach 130, which makes the
// builder flush the queue rather than fail.
TEST(EslBuilder, TemporariesRunOutAfterTwentySevenFourWordLoads)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    for (uint32_t i = 0; i < 27; ++i) ASSERT_TRUE(b.loadFromGatherBuffer(4 * i % 200, 4, static_cast<uint16_t>(16 * i), 0, 0));
    EXPECT_EQ(b.nextTemp(), 126);
    EXPECT_EQ(b.inflight().back().data.index, 2u * 122);
    // Running up to the limit writes no loads; they are still queued.
    EXPECT_EQ(countLines(listing(e), "LDDEV"), 0u);
    ASSERT_TRUE(b.loadFromGatherBuffer(0, 4, 0x400, 0, 0));
    // The 28th flushed the 27 first and starts over at the first temporary.
    EXPECT_EQ(countLines(listing(e), "LDDEV"), 27u);
    ASSERT_EQ(b.inflight().size(), 1u);
    EXPECT_EQ(b.inflight()[0].data.index, 36u);
    // 18 + 4: the new load alone holds temporaries after the flush.
    EXPECT_EQ(b.nextTemp(), 22);
}

// The shared base lives in k2:40, the data registers of the load that built it. That load must
// come last in its group, or the others would read an address already overwritten by data; writing
// from the highest data register down (48, 44, 40) ensures this.
TEST(EslBuilder, LoadsThroughOneTemporaryBaseAreWrittenHighestDataFirstWithoutLastUse)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // Too far from 0x100000 for a 16-bit offset, so this load forms a group of its own and comes
    // first by its lower base register, 36.
    ASSERT_TRUE(b.loadAbsolute(0, 2, 0x900000, 0, 0));  // data 36, its own base
    ASSERT_TRUE(b.loadAbsolute(2, 2, 0x100000, 0, 0));  // data 40, builds the shared base
    ASSERT_TRUE(b.loadAbsolute(4, 2, 0x100008, 0, 0));  // data 44
    ASSERT_TRUE(b.loadAbsolute(6, 2, 0x100010, 0, 0));  // data 48
    ASSERT_TRUE(b.finishRound(false));
    const auto loads = linesWith(listing(e), "LDDEV");
    ASSERT_EQ(loads.size(), 4u);
    EXPECT_NE(loads[0].find("address=k2:36/s3/q8 "), std::string::npos) << loads[0];
    for (size_t i = 1; i < 4; ++i) EXPECT_NE(loads[i].find("address=k2:40/s3/q8 "), std::string::npos) << loads[i];
    EXPECT_NE(loads[1].find("data=k2:48/"), std::string::npos) << loads[1];
    EXPECT_NE(loads[2].find("data=k2:44/"), std::string::npos) << loads[2];
    EXPECT_NE(loads[3].find("data=k2:40/"), std::string::npos) << loads[3];
    // /b1 marks the last read of a register, as seen on the copies. The loads do not carry it, not
    // even the final one that overwrites its own base.
    for (const std::string& l : loads) EXPECT_EQ(l.find("/b1"), std::string::npos) << l;
}

// The SCS offset 0x6000 is kept in k2:8, the same register as ABI register 4. The first two SCS
// loads share one LDIMM; using ABI register 4 drops the remembered value, so the next SCS load
// writes it again. ABI register 6 is k2:12 and does not disturb it, which gives two LDIMMs in
// total.
TEST(EslBuilder, TheScsOffsetIsLoadedAgainAfterAbiRegisterFourIsUsed)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    ASSERT_TRUE(b.loadFromSCS(0, 1, 0, 0, 0));
    ASSERT_TRUE(b.loadFromSCS(1, 1, 4, 0, 0));
    ASSERT_TRUE(b.loadFromABIBuffer(2, 1, 8, 4, 0, 0));
    ASSERT_TRUE(b.loadFromSCS(3, 1, 8, 0, 0));
    ASSERT_TRUE(b.loadFromABIBuffer(4, 1, 8, 6, 0, 0));
    ASSERT_TRUE(b.loadFromSCS(5, 1, 12, 0, 0));
    EXPECT_EQ(countLines(listing(e), "LDIMM_2 destination=k2:8/s2/q8 immediate=0x6000"), 2u);
    EXPECT_TRUE(b.inflight()[2].address == (Register{8, 4, 8}));
    EXPECT_TRUE(b.inflight()[4].address == (Register{12, 4, 8}));
}

TEST(EslBuilder, AbiRegistersByNumber)
{
    // Pairs of ABI register number and expected index in halves. The index is twice the number
    // except for 10, which lands on 4, the same as number 2.
    const std::pair<uint32_t, uint32_t> table[] = {{4, 8}, {6, 12}, {8, 16}, {12, 24}, {14, 28}, {16, 32}, {2, 4}, {10, 4}};
    for (auto [abi, index] : table) {
        SCOPED_TRACE(abi);
        Encoder e(ProgramVariantType::Compute);
        Builder b(&e, nullptr, nullptr);
        ASSERT_TRUE(b.loadFromABIBuffer(0, 1, 0, abi, 0, 0));
        EXPECT_TRUE(b.inflight()[0].address == (Register{index, 4, 8}));
        // This copy is written at once while the load above is still queued, so it starts at
        // offset 0. The indices are multiples of four, so index | 2 names the upper word of the
        // pair, for example 24 | 2 = 26.
        ASSERT_TRUE(b.loadABIBufferBase(10, abi));
        expectLines(listing(e), 0,
                    {"0000: COPY_0 destination=k3:20/s2/q8 source=k2:" + std::to_string(index) + "/s2/q8",
                     "0004: COPY_0 destination=k3:22/s2/q8 source=k2:" + std::to_string(index | 2) + "/s2/q8"});
    }
}

TEST(EslBuilder, IndirectLoadReadsThePointerThenLoadsThroughIt)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // Reads a pointer at byte 0x40 of buffer 5, then three words at pointer + 0x24 into constants
    // 10 to 12.
    ASSERT_TRUE(b.loadFromIndirectUserBuffer(10, 3, 0x40, 0x24, 5 | kUser, 0, 0));
    ASSERT_TRUE(b.finishRound(true));
    auto lines = listing(e);
    EXPECT_EQ(countLines(lines, "COPY"), 0u);  // the pointer is not copied anywhere
    auto loads = linesWith(lines, "LDDEV");
    ASSERT_EQ(loads.size(), 1u);
    // Two components make up the 64-bit pointer, whatever the number of words wanted in the end.
    EXPECT_NE(loads[0].find("componentMask=0x3 "), std::string::npos) << loads[0];
    ASSERT_EQ(b.inflight().size(), 1u);
    // The follow-up load addresses memory straight through the registers the pointer was read
    // into. The third member is the completion slot to wait for, here 1; a value of 8 means no
    // wait.
    EXPECT_TRUE(b.inflight()[0].address == (Register{36, 4, 1}));
    EXPECT_EQ(b.nextTemp(), 21);  // the second step keeps its three data registers

    ASSERT_TRUE(b.finishRound(true));
    EXPECT_TRUE(b.inflight().empty());
    lines = listing(e);
    loads = linesWith(lines, "LDDEV");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1], "LDDEV_0 controlMask=0x2 componentMask=0x7 address=k2:36/s3/q8 offset=k1:0/s1/q8 format=2 "
                        "immediateOffset=0x24 thirdOperand=k1:15/s1/q8 data=k2:36/s2/q1 mode=0");
    // One wait on the first copy (controlMask 1 << 1 = 0x2) is enough for the three, since a
    // single load filled their sources.
    EXPECT_EQ(linesWith(lines, "COPY"),
              (std::vector<std::string>{"COPY_0 controlMask=0x2 destination=k3:20/s2/q8 source=k2:36/s2/q8/b1",
                                        "COPY_0 destination=k3:22/s2/q8 source=k2:38/s2/q8/b1",
                                        "COPY_0 destination=k3:24/s2/q8 source=k2:40/s2/q8/b1"}));
}

// Mask bit 0 selects the low half of the word and bit 1 the high half. The target index is 8 +
// offset / 2, so offset 4 gives k4:10. Two halves merge into one s2 copy when that index is even;
// offset 6 gives the odd index 11 and takes two s1 copies.
TEST(EslBuilder, CprogCopiesByMaskAndOffset)
{
    struct Case {
        const char* name;
        // filled is the expected return value: the number of cprog bytes written, two per selected
        // half.
        uint32_t mask, offset, filled;
        std::vector<std::string> copies;
    };
    const std::vector<Case> cases = {
        {"high half only", 0b10, 0, 2, {"COPY_1 destination=k4:8/s1/q5 source=k2:21/s1/q8/b1"}},
        {"low half only", 0b01, 4, 2, {"COPY_1 destination=k4:10/s1/q5 source=k2:20/s1/q8/b1"}},
        {"both halves at an offset with bit 1 set", 0b11, 6, 4,
         {"COPY_1 destination=k4:11/s1/q5 source=k2:20/s1/q8/b1", "COPY_1 destination=k4:12/s1/q5 source=k2:21/s1/q8/b1"}},
        {"both halves as one word", 0b11, 8, 4, {"COPY_1 destination=k4:12/s2/q5 source=k2:20/s2/q8/b1"}},
        {"nothing selected", 0b00, 8, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(ProgramVariantType::Vertex);
        Builder b(&e, nullptr, nullptr);
        EXPECT_EQ(b.copyGprToCprog({20, 3, 8}, c.mask, c.offset), c.filled);
        EXPECT_EQ(linesWith(listing(e), "COPY"), c.copies);
    }
}

TEST(EslBuilder, CprogCopiesWaitForTheSourcesSlot)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // The source's slot 3 becomes controlMask 1 << 3 = 0x8.
    EXPECT_EQ(b.copyGprToCprog({20, 3, 3}, 0b11, 0), 4u);
    EXPECT_EQ(linesWith(listing(e), "COPY"),
              (std::vector<std::string>{"COPY_1 controlMask=0x8 destination=k4:8/s2/q5 source=k2:20/s2/q8/b1"}));
}

TEST(EslBuilder, ImmediateBufferAddressesAndDriverArgumentsArePatchable)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // The mask spans the four halves of the two address words. 0b0111 leaves out the topmost, so
    // the low word goes whole to k4:8 and the low half of the high word to k4:10.
    ASSERT_TRUE(b.loadImmediateUserBuffer(30, 7 | kUser, 0b0111, 0));
    ASSERT_TRUE(b.loadImmediateDriverArgument(40, 9, 0b01, 12));
    EXPECT_EQ(e.userBufferPointers(), (std::vector<Encoder::BufferPointer>{{0, 7, 0}}));
    // 0x28 is what the buffer address took before it: two 8-byte LDIMMs, two 4-byte copies and two
    // 8-byte copies.
    EXPECT_EQ(e.driverArgumentLoads(), (std::vector<Encoder::DriverArgumentLoad>{{9, 0x28}}));
    expectLines(listing(e), 0, {
        "0000: LDIMM_2 destination=k2:0/s2/q8 immediate=0x0",
        "0008: LDIMM_2 destination=k2:2/s2/q8 immediate=0x0",
        "0010: COPY_0 destination=k3:60/s2/q8 source=k2:0/s2/q8",
        "0014: COPY_0 destination=k3:62/s2/q8 source=k2:2/s2/q8",
        // Low word whole into the first cprog word, then the low half of the high word.
        "0018: COPY_1 destination=k4:8/s2/q5 source=k2:0/s2/q8/b1",
        "0020: COPY_1 destination=k4:10/s1/q5 source=k2:2/s1/q8/b1",
        "0028: LDIMM_2 destination=k2:0/s2/q8 immediate=0x0",
    });
}

TEST(EslBuilder, ImmediateWordsGoThroughTheScratchRegister)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // Three words are asked of a 64-bit value: 7, 5, then 0 once it is used up. The words share
    // k2:0, so each has to be copied out before the next LDIMM overwrites it. Known small values
    // take the two-byte short form, unlike the zero of a driver argument, which keeps the
    // eight-byte form for its patch.
    ASSERT_TRUE(b.loadImmediate(3, 3, 0x0000000500000007ull));
    EXPECT_EQ(listing(e), (std::vector<std::string>{
                              "0000: LDIMM.short0 destination=k2:0/s2/q8 immediate=0x7",
                              "0002: COPY_0 destination=k3:6/s2/q8 source=k2:0/s2/q8",
                              "0006: LDIMM.short0 destination=k2:0/s2/q8 immediate=0x5",
                              "0008: COPY_0 destination=k3:8/s2/q8 source=k2:0/s2/q8",
                              "000c: LDIMM.short0 destination=k2:0/s2/q8 immediate=0x0",
                              "000e: COPY_0 destination=k3:10/s2/q8 source=k2:0/s2/q8",
                          }));
}

TEST(EslBuilder, HeaderAndProfileSetUpComeOnceAfterTheFirstRound)
{
    Encoder e(ProgramVariantType::Compute);
    // Has to be set before the first finished round, because that round reserves the header in the
    // form chosen by then.
    e.ldshdrForm = LoadShaderEmitShort;
    Builder b(&e, nullptr, nullptr);
    ASSERT_TRUE(b.loadFromGatherBuffer(0, 1, 8, 0, 0));
    ASSERT_TRUE(b.finishRound(true));
    ASSERT_TRUE(b.loadFromGatherBuffer(1, 1, 12, 0, 0));
    ASSERT_TRUE(b.finishRound(true));
    ASSERT_TRUE(b.appendLdshdrAndProfile());  // already done: nothing more
    ASSERT_TRUE(e.finish());
    const auto lines = listing(e);
    EXPECT_EQ(countLines(lines, "LDSHDR"), 1u);
    EXPECT_EQ(e.ldshdrOffset(), 0x18);  // gather base pair, one device load
    // The gather base is written once, for the per-use patch.
    EXPECT_EQ(countLines(lines, "LDIMM_2"), 2u);
    EXPECT_TRUE(e.gatherBaseLoaded());
    // 0 is a valid position here, so gatherBaseLoaded() is needed to tell a base at the start of
    // the program from none.
    EXPECT_EQ(e.gatherBaseOffset(), 0u);
}

TEST(EslBuilder, UnencodableLoadsFailTheProgram)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. A case can chain
        // calls with && and return false at whichever step is refused.
        bool (*issue)(Builder&);
    };
    // A load takes one to four words, so the neighbours 0 and 5 are tried. The register cases use
    // constant 300, past the end of the file.
    const Case cases[] = {
        {"no words", [](Builder& b) { return b.loadAbsolute(0, 0, 0x1000, 0, 0); }},
        {"five words", [](Builder& b) { return b.loadFromGatherBuffer(0, 5, 0, 0, 0); }},
        {"immediate of no words", [](Builder& b) { return b.loadImmediate(0, 0, 1); }},
        {"constant register beyond the file", [](Builder& b) { return b.loadImmediate(300, 1, 1); }},
        {"copy to a constant register beyond the file",
         [](Builder& b) { return b.loadFromGatherBuffer(300, 1, 0, 0, 0) && b.finishRound(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(ProgramVariantType::Vertex);
        Builder b(&e, nullptr, nullptr);
        EXPECT_FALSE(c.issue(b));
        EXPECT_FALSE(e.ok());
        // Failure sticks: after one refused load, later rounds and finish() fail too, so a caller
        // that overlooks one result still does not get a finished program.
        EXPECT_FALSE(b.finishRound(true));
        EXPECT_FALSE(e.finish());
    }
}

}  // namespace
}  // namespace Tarn
