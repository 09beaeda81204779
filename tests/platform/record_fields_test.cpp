#include <gtest/gtest.h>

#include <cstring>

#include "platform/dockyard/records.h"
#include "platform/system/record_fields.h"

namespace {

struct SampleLayout {
    static constexpr size_t kSize = 16;
#define SAMPLE_FIELDS(F)      \
    F(tag, 0, 0, 8)           \
    F(flag, 1, 0, 1)          \
    F(mode, 1, 1, 3)          \
    F(straddling, 3, 5, 20)   \
    F(stride, 7, 4, 64)
    SYS_RECORD_FIELDS(SAMPLE_FIELDS)
#undef SAMPLE_FIELDS
};
using Sample = SysRecord<SampleLayout>;

// The overlap and size checks refuse bad tables at compile time.
constexpr SysRecordField kOverlapping[] = {{"a", 0, 0, 12}, {"b", 1, 3, 4}};
constexpr SysRecordField kTouching[] = {{"a", 0, 0, 12}, {"b", 1, 4, 4}};
constexpr SysRecordField kPastEnd[] = {{"a", 6, 1, 16}};
constexpr SysRecordField kEmptyWidth[] = {{"a", 0, 0, 0}};
static_assert(!sysRecordFieldsValid(kOverlapping, 8));
static_assert(sysRecordFieldsValid(kTouching, 8));
static_assert(!sysRecordFieldsValid(kPastEnd, 8));
static_assert(sysRecordFieldsValid(kPastEnd, 9));
static_assert(!sysRecordFieldsValid(kEmptyWidth, 8));

TEST(RecordFields, FieldsLandOnTheBitsComputedByHand)
{
    Sample r;
    std::memset(r.bytes, 0xFF, sizeof r.bytes);
    // 0x2BCDE at bit 29: shifted by 5 it is 0x579BC0, bytes C0 9B 57 00 from byte 3; the low five bits
    // of byte 3 and the top seven of byte 6 keep their 1s.
    ASSERT_TRUE(r.set(SampleLayout::straddling, 0x2BCDE));
    EXPECT_EQ(r.bytes[3], 0xDF);
    EXPECT_EQ(r.bytes[4], 0x9B);
    EXPECT_EQ(r.bytes[5], 0x57);
    EXPECT_EQ(r.bytes[6], 0xFE);
    EXPECT_EQ(r.bytes[2], 0xFF);
    EXPECT_EQ(r.bytes[7], 0xFF);
    EXPECT_EQ(r.get(SampleLayout::straddling), 0x2BCDEu);

    // A 64-bit field at bit 60 covers nine bytes: 0xF123456789ABCDEF << 4 is F0 DE BC 9A 78 56 34 12 0F.
    std::memset(r.bytes, 0, sizeof r.bytes);
    ASSERT_TRUE(r.set(SampleLayout::stride, 0xF123456789ABCDEFull));
    const uint8_t expected[9] = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x0F};
    EXPECT_EQ(std::memcmp(r.bytes + 7, expected, 9), 0);
    EXPECT_EQ(r.get(SampleLayout::stride), 0xF123456789ABCDEFull);

    // Neighbouring small fields of one byte.
    std::memset(r.bytes, 0, sizeof r.bytes);
    r.set(SampleLayout::flag, 1);
    r.set(SampleLayout::mode, 5);
    EXPECT_EQ(r.bytes[1], 0x0B);
}

TEST(RecordFields, RefusalsWriteNothing)
{
    Sample r;
    std::memset(r.bytes, 0xA5, sizeof r.bytes);
    const Sample before = r;
    EXPECT_FALSE(r.set(SampleLayout::mode, 8));  // 3 bits hold at most 7
    EXPECT_FALSE(r.set("nosuchfield", 1));
    EXPECT_TRUE(r == before);

    // Outside the span given: a field of a longer record read over a short buffer.
    uint8_t shortBuffer[8] = {};
    EXPECT_FALSE(sysRecordGet(shortBuffer, SampleLayout::stride).has_value());
    EXPECT_FALSE(sysRecordSet(shortBuffer, SampleLayout::stride, 1));
    EXPECT_TRUE(sysRecordGet(shortBuffer, SampleLayout::straddling).has_value());
    // Decoding lists only what lies inside.
    auto decoded = sysRecordDecode(shortBuffer, SampleLayout::fields);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_STREQ(decoded.back().name, "straddling");
}

TEST(RecordFields, MismatchTextNamesEachWrongField)
{
    Sample r;
    r.set(SampleLayout::stride, 96);
    r.set(SampleLayout::tag, 7);
    EXPECT_EQ(r.mismatches({{"stride", 64}, {"tag", 7}}), "field `stride` is 96, expected 64");
    EXPECT_EQ(r.mismatches({{"stride", 96}, {"tag", 7}}), "");
    EXPECT_EQ(r.mismatches({{"mode", 1}, {"bogus", 0}}), "field `mode` is 0, expected 1\nno field `bogus`");
}

// The kernel records at the offsets the kernel interface gives, pinned as raw bytes.
TEST(KernelRecords, DeviceConfigAndProfileControlWordsAtTheirOffsets)
{
    DockyardDeviceConfigRecord c;
    c.set(DockyardDeviceConfigLayout::dieCount, 0x01020304);
    c.set(DockyardDeviceConfigLayout::coresPerDie, 8);
    c.set(DockyardDeviceConfigLayout::coreMaskValid, 1);
    c.set(DockyardDeviceConfigLayout::secondaryCoreMaskHigh, 0x8000000000000001ull);
    EXPECT_EQ(c.bytes[100], 0x04);
    EXPECT_EQ(c.bytes[103], 0x01);
    EXPECT_EQ(c.bytes[120], 8);
    EXPECT_EQ(c.bytes[134], 1);
    EXPECT_EQ(c.bytes[24], 0x01);
    EXPECT_EQ(c.bytes[31], 0x80);

    DockyardProfileControlRecord p;
    using P = DockyardProfileControlLayout;
    p.set(P::requestCode, P::kRequestCode);
    p.set(P::branchBlock(15), 0xBEEF);
    p.set(P::secondTraceLevel, 3);
    p.set(P::secondEmitThreadControlFlow, 1);
    p.set(P::firstEmitPosition, 1);
    EXPECT_EQ(p.bytes[0], 11);
    EXPECT_EQ(p.bytes[38], 0xEF);
    EXPECT_EQ(p.bytes[39], 0xBE);
    EXPECT_EQ(p.bytes[48], 0x04);
    EXPECT_EQ(p.bytes[49], 0x0B);
    EXPECT_EQ(p.get(P::settingWord), 0x0B04u);

    DockyardDriverInfoRecord info;
    info.setFeatures("release sorrel");
    EXPECT_EQ(std::memcmp(info.bytes + 232, "release sorrel", 15), 0);
    // A features string filling all 224 bytes without a NUL is cut at their end.
    std::memset(info.bytes + 232, 'x', 224);
    EXPECT_EQ(info.features().size(), 224u);
}

}  // namespace
