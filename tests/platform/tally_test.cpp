// The stand-in counter framework's ring buffers and post-processor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/tally/tally.h"

namespace {

// Written ahead of each sample, which is why a sample of b bytes takes b + 8 bytes of the ring and
// why its payload starts at the word after the marker.
constexpr uint64_t kMarker = 0x1111222233334444ull;

std::vector<uint8_t> sample(uint8_t fill, size_t bytes)
{
    return std::vector<uint8_t>(bytes, fill);
}

// Copies the first n bytes out as 64-bit words. n must be a multiple of 8 and no larger than the
// block: the vector holds n / 8 words, while the copy writes n bytes.
std::vector<uint64_t> words(const std::vector<uint8_t>& bytes, uint64_t n)
{
    std::vector<uint64_t> out(n / 8);
    std::memcpy(out.data(), bytes.data(), n);
    return out;
}

TEST(Tally, RingInfoAndPostProcessingFromTheReadPosition)
{
    Ref<TallyCounterSource> s = TallyCounterSource::create("Firmware", 1, 128);
    Ref<TallyCounterSourceGroup> g = TallyCounterSourceGroup::create({s}, kMarker);
    s->appendRawSampleForTesting(sample(0xA1, 32));
    s->appendRawSampleForTesting(sample(0xB2, 40));
    TallyRingBufferInfo info;
    ASSERT_TRUE(s->getRingBufferInfo(0, &info));
    EXPECT_EQ(info.size, 128u);
    EXPECT_EQ(info.dataSize, 88u);  // two markers and 72 sample bytes
    EXPECT_EQ(info.dataOffset, 0u);
    EXPECT_FALSE(s->getRingBufferInfo(1, &info));

    std::vector<uint8_t> out(256, 0);
    bool more = true;
    s->resetPostProcessor();
    // The start position lies one word past the newest data, (88 + 8) % 128 = 96. The bytes from
    // there to the end of the ring hold no sample, so the output begins with the first marker at
    // offset 0.
    const uint64_t n = s->postProcess((info.dataSize + 8) % info.size, out.data(), out.size(), &more);
    EXPECT_EQ(n, 88u);
    EXPECT_FALSE(more);
    std::vector<uint64_t> w = words(out, n);
    EXPECT_EQ(w[0], kMarker);
    EXPECT_EQ(w[1], 0xA1A1A1A1A1A1A1A1ull);
    // The first sample's 32 bytes fill words 1 to 4, so the second marker is word 5.
    EXPECT_EQ(w[5], kMarker);
    EXPECT_EQ(w[6], 0xB2B2B2B2B2B2B2B2ull);
}

// After the ring wrapped, the partly overwritten oldest sample is dropped; a small output block takes
// whole samples and says that more remain.
TEST(Tally, WrappedRingAndSmallOutputBlocks)
{
    Ref<TallyCounterSource> s = TallyCounterSource::create("Firmware", 1, 96);
    Ref<TallyCounterSourceGroup> g = TallyCounterSourceGroup::create({s}, kMarker);
    for (uint8_t i = 1; i <= 4; ++i) s->appendRawSampleForTesting(sample(i, 24));  // 32 bytes each
    TallyRingBufferInfo info;
    ASSERT_TRUE(s->getRingBufferInfo(0, &info));
    EXPECT_EQ(info.dataSize, 32u);  // 128 bytes written into 96
    EXPECT_EQ(info.dataOffset, 32u);
    s->resetPostProcessor();
    std::vector<uint8_t> out(40, 0);
    bool more = false;
    uint64_t n = s->postProcess((info.dataSize + 8) % info.size, out.data(), out.size(), &more);
    ASSERT_EQ(n, 32u);  // sample 3: sample 2 was read from its second word on and dropped
    EXPECT_TRUE(more);
    EXPECT_EQ(words(out, n)[1], 0x0303030303030303ull);
    // The post-processor keeps its place between calls. This call and the last one both pass 0,
    // yet this one returns sample 4 and the last one nothing.
    n = s->postProcess(0, out.data(), out.size(), &more);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(words(out, n)[1], 0x0404040404040404ull);
    EXPECT_FALSE(more);
    EXPECT_EQ(s->postProcess(0, out.data(), out.size(), &more), 0u);
}

TEST(Tally, SystemGroupsAndRelease)
{
    Ref<TallyCounterSourceGroup> g = TallyCounterSourceGroup::create({TallyCounterSource::create("RDE", 1, 64)}, 7);
    TallySetCounterSourceGroupsForTesting({g});
    EXPECT_EQ(TallyCopyAllCounterSourceGroups().size(), 1u);
    TallyReleaseAllCounterSourceGroups();
    EXPECT_EQ(TallyReleaseCountForTesting(), 1u);
    g->failStartSamplingForTesting(true);
    EXPECT_FALSE(g->startSampling());
    // Empties the system-wide list again, so that tests run later do not find this group.
    TallySetCounterSourceGroupsForTesting({});
}

}  // namespace
