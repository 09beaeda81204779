// The BVH kernels' debug log as the reader prints it: value formatters, the label table, and whole logs
// built byte by byte (assertion, counts, filter, skipped and unlabeled entries, lane masks) read back from
// standard error and the system log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/system/log.h"
#include "raytracing/bvh_debug_log.h"

namespace TarnTest {
namespace {

using namespace Tarn;

// Checks the text that the debug log reader and its formatters produce, character by character,
// padding included. The first two tests call the formatters and the label table directly; the rest
// share a fixture whose byte buffer stands in for the log the GPU would fill. A fixture test first
// writes an assertion into the header, then the entry counts, then single entries, and last runs
// the reader over the buffer while standard error is captured. The assertion matters most, since
// without one the reader stays silent whatever the entries hold. The system log is shared by the
// whole process, so it is cleared around each fixture test.
TEST(BvhDebugLogFormatters, ValuesAsText)
{
    struct Case {
        std::string (*formatter)(uint64_t);
        uint64_t value;
        const char* text;
    };
    // Packed formatters print the high bits first: 0xFFFFFFFF00000005 gives -1, then 5. For the
    // bounds, the top 16 bits are an integer and the other three fields are half floats: 0007,
    // 3C00, 0000, 4000 read as 7, 1, 0, 2. The 32-bit formatters use the low half only, so
    // 0x4FFFFFFF47C35000 still prints 100000.
    const Case cases[] = {
        {int32x2Formatter, 0xFFFFFFFF00000005ull, "      -1,       5"},
        {int32_hex32_Formatter, 0xFFFFFFFF00000005ull, "4294967295,0x00000005"},
        {hex16x4Formatter, 0x0001FFFF00100000ull, "0x(0001,ffff,0010,0000)"},
        {boundsFormatter, 0x00073C0000004000ull, "   7,       1,       0,       2"},
        {nothingFormatter, 0x1234, ""},
        {intFormatter, 0xFFFFFFFFFFFFFFFEull, "-2"},
        {uintFormatter, 0xFFFFFFFFFFFFFFFEull, "18446744073709551614"},
        {hex64Formatter, 0xABCull, "0x0000000000000abc"},
        {hex32Formatter, 0x12345678DEADBEEFull, "0xdeadbeef"},
        {uint16x4Formatter, 0xFFFF000100020003ull, "65535,   1,   2,   3"},
        {int16x4Formatter, 0xFFFF8000000A0003ull, "  -1,-32768,  10,   3"},
        {float32Formatter, 0x3FC00000ull, "     1.5"},
        {float32Formatter, 0x4FFFFFFF47C35000ull, "  100000"},
        {float32Formatter, 0x49742400ull, "   1e+06"},
        // Half precision: the smallest subnormal (2^-24), negative zero, infinity, a quiet NaN.
        {boundsFormatter, 0x0000000180007C00ull, "   0,5.96046e-08,      -0,     inf"},
        {boundsFormatter, 0xFFFF7E0035553C01ull, "65535,     nan,0.333252, 1.00098"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.formatter(c.value), c.text) << std::hex << c.value;
}

TEST(BvhDebugLogLabels, TableRowsAndFormatters)
{
    const auto rows = bvhDebugLogLabels();
    // The counts per formatter below add up to exactly 234, so a row with a formatter outside that
    // list would fail here or in one of them. A new row means changing this total and the count of
    // its formatter.
    EXPECT_EQ(rows.size(), 234u);
    std::set<uint32_t> ids;
    std::map<std::string (*)(uint64_t), size_t> perFormatter;
    for (const BVHDebugLogLabel& r : rows) {
        // insert reports false for an ID already present, so a duplicate row fails here. This also
        // makes the first match returned by find below the only one.
        EXPECT_TRUE(ids.insert(r.logID).second) << std::hex << r.logID;
        ++perFormatter[r.formatter];
    }
    EXPECT_EQ(perFormatter[nothingFormatter], 15u);
    EXPECT_EQ(perFormatter[intFormatter], 42u);
    EXPECT_EQ(perFormatter[uintFormatter], 14u);
    EXPECT_EQ(perFormatter[int32x2Formatter], 121u);
    EXPECT_EQ(perFormatter[int32_hex32_Formatter], 8u);
    EXPECT_EQ(perFormatter[hex64Formatter], 5u);
    EXPECT_EQ(perFormatter[hex32Formatter], 6u);
    EXPECT_EQ(perFormatter[uint16x4Formatter], 2u);
    EXPECT_EQ(perFormatter[int16x4Formatter], 13u);
    EXPECT_EQ(perFormatter[hex16x4Formatter], 1u);
    EXPECT_EQ(perFormatter[boundsFormatter], 4u);
    EXPECT_EQ(perFormatter[float32Formatter], 3u);

    // Linear search that gives null for an ID without a row; the pointer refers into rows and must
    // not outlive it.
    auto find = [&](uint32_t id) -> const BVHDebugLogLabel* {
        for (const BVHDebugLogLabel& r : rows)
            if (r.logID == id) return &r;
        return nullptr;
    };
    struct Row {
        uint32_t id;
        const char* label;
        std::string (*formatter)(uint64_t);
    };
    // Several pairs give two IDs the same label, such as 0x0400 and 0x0500, so a label does not
    // identify a row; the ID does.
    const Row pinned[] = {
        {0x0000, "UNINITIALIZED", nothingFormatter},
        {0x0704, "Complete PLOC", nothingFormatter},
        {0x0400, "BVH8 Level,NodeCount", int32x2Formatter},
        {0x0500, "BVH8 Level,NodeCount", int32x2Formatter},
        {0x0607, "LeafIndex,PrimIndex", int32x2Formatter},
        {0x0C00, "LeafIndex,PrimIndex", int32x2Formatter},
        {0x0846, "NodeID", intFormatter},
        {0x0848, "NodeID", intFormatter},
        {0x4F01, "numLeavesInQtb", intFormatter},
        {0x4F10, "numLeavesInQtb", intFormatter},
        {0xFF09, "Level,NodeCountInLevel", int32x2Formatter},
        {0xFF29, "Level,NodeCountInLevel", int32x2Formatter},
        {0x0322, "LeafIndex,LowerX,LowerY,LowerZ", boundsFormatter},
        {0x4F25, "quantizedPosition", hex16x4Formatter},
        {0x4F1B, "fullPositionFP2", float32Formatter},
        {0xFF79, "isCompactTree", uintFormatter},
        {0xFF96, "kGenericSLeaves,innerChildSpaceSize,lhbSize,swLeafSpaceSize", int16x4Formatter},
        {0x0D07, "PartitionsTooSmall: NextPartitionValue", hex32Formatter},
    };
    for (const Row& p : pinned) {
        const BVHDebugLogLabel* r = find(p.id);
        // ASSERT rather than EXPECT, because the next lines dereference r.
        ASSERT_NE(r, nullptr) << std::hex << p.id;
        EXPECT_STREQ(r->label, p.label) << std::hex << p.id;
        EXPECT_EQ(r->formatter, p.formatter) << std::hex << p.id;
    }
    // The filter test below writes these same IDs, so they have to stay without a row.
    for (uint32_t missing : {0x0001u, 0x0301u, 0xFFFFu}) EXPECT_EQ(find(missing), nullptr) << std::hex << missing;
}

// A log as the builder creates it, with the writes of a failing kernel.
class BvhDebugLogReader : public ::testing::Test {
protected:
    // Also called by hand in the middle of a test to start again from an initialized log, so it
    // must stay repeatable.
    void SetUp() override
    {
        // The fixed-extent span on the next line needs exactly kSize bytes, so the resize has to
        // come first.
        log.resize(BVHDebugLog::kSize);
        BVHDebugLog::initialize(std::span<uint8_t, BVHDebugLog::kSize>(log.data(), BVHDebugLog::kSize));
        // Tests compare the exact number of system log entries; records left from earlier work
        // would break those counts.
        SysLogClear();
    }
    void TearDown() override { SysLogClear(); }

    // A failed ASSERT returns from this helper only. The calling test is marked failed but runs
    // on.
    void set(const SysRecordField& f, uint64_t v) { ASSERT_TRUE(sysRecordSet(log, f, v)); }
    // The line numbers pass through uint32_t so that -1 is stored as 0xFFFFFFFF and not widened to
    // 64 bits with the sign.
    void assertion(int32_t line0, int32_t line1, const char* file)
    {
        using H = BVHDebugLogHeaderLayout;
        set(H::assertLine0, uint32_t(line0));
        set(H::assertLine1, uint32_t(line1));
        // Copies no terminating zero, so a short name ends at the zero bytes of the initialized
        // log. The copy is not bounded by the name field either: a long name runs over the fields
        // behind it, which is why dispatch, threadgroup and thread are set only afterwards.
        std::memcpy(log.data() + H::kAssertFileOffset, file, std::strlen(file));
        set(H::assertDispatch, 3);
        set(H::assertThreadgroupX, 7);
        set(H::assertThreadgroupY, 1);
        set(H::assertThreadgroupZ, 0);
        set(H::assertThreadX, 33);
        set(H::assertThreadY, 0);
        set(H::assertThreadZ, 0);
        set(H::assertSimdInThreadgroup, 1);
    }
    void counts(uint32_t entries, uint32_t nontemporal)
    {
        set(BVHDebugLogHeaderLayout::entryCount, entries);
        set(BVHDebugLogHeaderLayout::nontemporalEntryCount, nontemporal);
    }
    // The view points into log, so it is valid only until log is resized, and slot must be below
    // kEntrySlots.
    std::span<uint8_t> entry(size_t slot)
    {
        return std::span<uint8_t>(log).subspan(BVHDebugLogHeaderLayout::kSize + slot * BVHDebugLogEntryLayout::kSize,
                                               BVHDebugLogEntryLayout::kSize);
    }
    // An entry of the failing dispatch 3 and threadgroup x 7 unless told otherwise.
    void write(size_t slot, uint32_t id, uint32_t mask = 0, uint32_t tgX = 7, uint32_t tgY = 1, uint32_t dispatch = 3)
    {
        using E = BVHDebugLogEntryLayout;
        // Threadgroup z is not written; the 0 in the expected TG[7,1,0] comes from the initialized
        // log.
        std::span<uint8_t> e = entry(slot);
        sysRecordSet(e, E::dispatch, dispatch);
        sysRecordSet(e, E::threadgroupX, tgX);
        sysRecordSet(e, E::threadgroupY, tgY);
        sysRecordSet(e, E::wave, 2);
        sysRecordSet(e, E::logID, id);
        sysRecordSet(e, E::mask, mask);
    }
    // Values are 8 bytes per lane, so lane 5 starts 40 bytes after kValuesOffset. The mask is not
    // touched: a lane counts as written only if write() set its bit.
    void value(size_t slot, size_t lane, uint64_t v)
    {
        sysRecordSet(entry(slot), sysByteField("value", uint32_t(BVHDebugLogEntryLayout::kValuesOffset + 8 * lane), 8), v);
    }
    // Returns standard error only; the copies in the system log are read through SysLogEntries().
    // A null name drops the FOR part of the first line.
    std::string print(const char* name)
    {
        ::testing::internal::CaptureStderr();
        // Only a pointer is passed, without a length, so log has to be full size here.
        // ShortLogsReadOnlyTheirBytes uses the span form.
        bvhPrintDebugBufferContents(log.data(), name);
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<uint8_t> log;
};

// What follows the hexadecimal digits of a zero context value: the value as two integers and as a
// float.
constexpr char kCtxZero[] = ", 0, 0, 0.000000\n";

std::string ctxLines(const char* first)
{
    std::string s = first;
    for (int i = 1; i < 10; ++i) s += "ctx " + std::to_string(i) + ": 0x               0" + kCtxZero;
    return s;
}

// One output row of eight lanes, each 23 columns and a separator; an entry's 32 lanes take four
// such rows.
std::string blankLanes()
{
    std::string line;
    for (int i = 0; i < 8; ++i) line += std::string(23, ' ') + "; ";
    return line + "\n";
}

TEST_F(BvhDebugLogReader, NilLogPrintsOneLineEverywhere)
{
    ::testing::internal::CaptureStderr();
    bvhPrintDebugBufferContents(nullptr, "Refit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "*** BVH Build Debug Log == nil ***\n");
    const std::vector<SysLogEntry> logged = SysLogEntries();
    // One printed line makes two system log entries, error first and then info.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, SysLogLevel::Error);
    EXPECT_EQ(logged[1].level, SysLogLevel::Info);
    EXPECT_EQ(logged[0].message, "Tarn: *** BVH Build Debug Log == nil ***\n");
    EXPECT_EQ(logged[1].message, logged[0].message);
}

TEST_F(BvhDebugLogReader, NothingWithoutAnAssertionEvenWithEntries)
{
    // Entries and counts are present, but the assertion lines keep their initialized values, and
    // that alone must silence the reader.
    counts(2, 2);
    write(0, 0x0100, 1);
    EXPECT_EQ(print("Small BVH Builder"), "");
    EXPECT_TRUE(SysLogEntries().empty());
}

TEST_F(BvhDebugLogReader, AssertionWithNoEntries)
{
    // Only the first line number set: an assertion.
    assertion(12, -1, "bvh_build.kern");
    set(BVHDebugLogHeaderLayout::assertLine1, 0xffffffffu);
    // Context 0 shows all the forms of one value: 0x40490FDB is 1078530011 as an integer and
    // 3.141593 as a float.
    sysRecordSet(log, sysByteField("ctx", BVHDebugLogHeaderLayout::kCtxOffset, 8), 0x40490FDB);
    // The assertion line comes twice, first with the builder's name and at the end without it, so
    // that it can be found from either end of a long log.
    const std::string expected = std::string("**** BVH ASSERTION FAILED FOR \"Medium BVH Builder\" ON FILE bvh_build.kern LINE 12 or -1 *** \n") +
                                 "Dispatch 3, TG {7, 1, 0}, Thread In TG {33, 0, 0}, Simd In TG 1\n" +
                                 ctxLines("ctx 0: 0x        40490fdb, 1078530011, 1078530011, 3.141593\n") +
                                 "*** Debug Log ***\n"
                                 "0 entries (0 nontemporal)\n"
                                 "**** BVH ASSERTION FAILED ON FILE bvh_build.kern LINE 12 or -1 *** \n";
    EXPECT_EQ(print("Medium BVH Builder"), expected);
    // Each line also in the system log, at error then info level, with the prefix.
    const std::vector<SysLogEntry> logged = SysLogEntries();
    // 15 lines: assertion, dispatch, ten contexts, the log title, the counts and the closing
    // assertion. Each is logged twice, so the last line has indices 28 and 29.
    ASSERT_EQ(logged.size(), 2u * 15);
    EXPECT_EQ(logged[0].message,
              "Tarn: **** BVH ASSERTION FAILED FOR \"Medium BVH Builder\" ON FILE bvh_build.kern LINE 12 or -1 *** \n");
    EXPECT_EQ(logged[28].level, SysLogLevel::Error);
    EXPECT_EQ(logged[29].level, SysLogLevel::Info);
    EXPECT_EQ(logged[29].message, "Tarn: **** BVH ASSERTION FAILED ON FILE bvh_build.kern LINE 12 or -1 *** \n");
}

TEST_F(BvhDebugLogReader, NamelessAssertionAndItsBoundedFileName)
{
    // The GPU wrote 300 bytes of name, through the fields after it: 256 are printed.
    const std::string longName(300, 'f');
    assertion(40, 41, longName.c_str());
    const std::string out = print(nullptr);
    const std::string line = "**** BVH ASSERTION FAILED ON FILE " + std::string(256, 'f') + " LINE 40 or 41 *** \n";
    // Guards the subtraction below: with shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(out.size(), line.size());
    EXPECT_EQ(out.substr(0, line.size()), line);
    // Without a builder name the opening and closing lines are identical, so one string serves for
    // both.
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
}

TEST_F(BvhDebugLogReader, CountsChooseTheSlotsRead)
{
    struct Case {
        uint32_t entries, nontemporal;
        std::vector<size_t> printed;
    };
    // Unequal counts: the larger plus 4. Equal: that count, at most every slot.
    const Case cases[] = {
        {5, 3, {0, 8}},
        {9, 9, {0, 8}},
        {20000, 20000, {0, 8, 9, 16383}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        assertion(1, 2, "a");
        counts(c.entries, c.nontemporal);
        // Slots 8 and 9 lie on either side of the nine-slot limit, and the last slot shows that
        // the cap still reaches the end.
        for (size_t slot : {size_t{0}, size_t{8}, size_t{9}, BVHDebugLog::kEntrySlots - 1}) write(slot, 0x0704);
        const std::string out = print("CopyAndCompact");
        std::vector<size_t> printed;
        for (size_t at = out.find("Complete PLOC, "); at != std::string::npos; at = out.find("Complete PLOC, ", at + 1)) {
            // 8 is the length of "logSlot "; stoul stops at the comma after the number.
            const size_t s = out.find("logSlot ", at) + 8;
            printed.push_back(std::stoul(out.substr(s)));
        }
        EXPECT_EQ(printed, c.printed) << c.entries << " and " << c.nontemporal;
        // Slots 1 to 7 are read but were never written, and they must not be reported as
        // unlabeled.
        EXPECT_EQ(out.find("UNLABELED"), std::string::npos);
    }
}

TEST_F(BvhDebugLogReader, FilterSkippedAndUnlabeledEntries)
{
    assertion(5, 6, "k");
    counts(8, 8);
    write(0, 0x0F03, 0, 7, 9);        // other threadgroup y: printed
    write(1, 0x0F03, 0, 8);           // other threadgroup x: neither printed nor counted
    write(2, 0x0001);                 // skipped marker
    write(3, 0x0301);                 // three IDs without a row
    write(4, 0xFFFF);
    write(5, 0x0001, 0, 8);
    write(6, 0x7777);
    write(7, 0x9999, 0, 7, 1, 4);     // other dispatch: not counted
    const std::string out = print("Refit");
    EXPECT_NE(out.find("LowerSubtreeCount, logID 0x00000f03, logSlot 0, Dispatch[3], TG[7,9,0], Wave2, Mask0000000000\n"),
              std::string::npos)
        << out;
    // Eight entries are read, so slot numbers have one digit and this text cannot match a slot
    // such as 10.
    EXPECT_EQ(out.find("logSlot 1"), std::string::npos);
    EXPECT_EQ(out.find("logSlot 2"), std::string::npos);
    // Slots 3, 4 and 6 make the three. Slots 2 and 5 hold the marker 0x0001, and slot 7 belongs to
    // another dispatch.
    EXPECT_NE(out.find("**** 3 UNLABELED LOG MESSAGES SKIPPED \n"), std::string::npos);
}

TEST_F(BvhDebugLogReader, LaneMasksAndFormatters)
{
    assertion(5, 6, "k");
    counts(3, 3);
    write(0, 0x0704, 0xFFFFFFFF);  // nothing formatter: every lane blank
    write(1, 0x0200, 0x80000001);  // lanes 0 and 31 only
    value(1, 0, 0x0000000200000010ull);
    // Bit 5 is not in the mask, so this value must not show up in the output.
    value(1, 5, 0x1234);
    value(1, 31, 0xFFFFFFFF0000000Aull);
    write(2, 0x0F03, 0);
    const std::string out = print("Refit");

    const std::string blank = blankLanes();
    const std::string complete = "Complete PLOC, logID 0x00000704, logSlot 0, Dispatch[3], TG[7,1,0], Wave2, Mask0xffffffff\n" +
                                 blank + blank + blank + blank + "\n";
    EXPECT_NE(out.find(complete), std::string::npos) << out;

    std::string lanes;
    // Text is right-aligned in 23 columns: lane 0 has 19 characters and gets 4 spaces, lane 31 has
    // 21 and gets 2. The min keeps the unsigned subtraction from wrapping for longer text.
    for (int lane = 0; lane < 32; ++lane) {
        const std::string text = lane == 0 ? "       2,0x00000010" : lane == 31 ? "4294967295,0x0000000a" : "";
        lanes += std::string(23 - std::min<size_t>(23, text.size()), ' ') + text + "; ";
        if (lane % 8 == 7) lanes += "\n";
    }
    const std::string sorted =
        "Sort(PassCount,Mask), logID 0x00000200, logSlot 1, Dispatch[3], TG[7,1,0], Wave2, Mask0x80000001\n" + lanes + "\n";
    EXPECT_NE(out.find(sorted), std::string::npos) << out;

    // A zero mask shows as ten zeros without 0x, the way printf's %#010x treats zero.
    const std::string empty = "LowerSubtreeCount, logID 0x00000f03, logSlot 2, Dispatch[3], TG[7,1,0], Wave2, Mask0000000000\n" +
                              blank + blank + blank + blank + "\n";
    EXPECT_NE(out.find(empty), std::string::npos) << out;

    // The block reaches the system log whole, with the prefix.
    bool logged = false;
    // Compares a whole message, so a block split over several system log entries would fail.
    for (const SysLogEntry& e : SysLogEntries()) logged = logged || e.message == "Tarn: " + sorted;
    EXPECT_TRUE(logged);
}

TEST_F(BvhDebugLogReader, ShortLogsReadOnlyTheirBytes)
{
    assertion(5, 6, "k");
    counts(100, 100);
    write(0, 0x0704);
    // This entry is really in the buffer behind the span, so a reader that trusted the count of
    // 100 would print it.
    write(1, 0x0704);
    // Header and one slot: slot 1 lies past the end.
    ::testing::internal::CaptureStderr();
    bvhPrintDebugBufferContents(std::span<const uint8_t>(log.data(), BVHDebugLogHeaderLayout::kSize + BVHDebugLogEntryLayout::kSize),
                                "Refit");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("logSlot 0"), std::string::npos);
    EXPECT_EQ(out.find("logSlot 1"), std::string::npos);

    ::testing::internal::CaptureStderr();
    // At 399 bytes nothing of the log is interpreted: the truncation line is the whole output,
    // despite the assertion in the header.
    bvhPrintDebugBufferContents(std::span<const uint8_t>(log.data(), 399), "Refit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "*** BVH Build Debug Log truncated (399 of 4718992 bytes) ***\n");
}

}  // namespace
}  // namespace TarnTest
