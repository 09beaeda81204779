// The encoder core's kicks as the kernel receives them: a restart splits the work into a second record
// of the same kind, a suspension closes the record until the core resumes, and what a closing kick
// carries stays with it.
#include "tests/submission/compute_sizing_raiser.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

class EncoderCoreTest : public SubmissionTest {
public:
    // The records the kernel received, each with its raw words at the header offsets: size (4),
    // flags (136), skip (140), fence block size (144) and kind (168).
    struct Kick {
        uint32_t size, flags, skip, fenceBlockSize, kind;
        bool operator==(const Kick&) const = default;
    };
    std::vector<Kick> kicks(const DockyardSubmission& s)
    {
        std::vector<Kick> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            out.push_back({u32At(r, 4), u32At(r, 136), u32At(r, 140), u32At(r, 144), u32At(r, 168)});
        return out;
    }

protected:
    const Tarn::DataBufferPoolConfig* computeConfigs() { return Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig); }
};

void PrintTo(const EncoderCoreTest::Kick& k, std::ostream* os)
{
    *os << "{size " << k.size << ", flags " << k.flags << ", skip " << k.skip << ", fences " << k.fenceBlockSize
        << ", kind " << k.kind << "}";
}

TEST_F(EncoderCoreTest, ARestartClosesTheKickWithItsFencesAndOpensAnEmptyOneOfTheSameKind)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> wait = KLNFence::create(), update = KLNFence::create();
    std::span<const uint8_t> fences;
    {
        Tarn::EncoderCore c(cb.get(), computeConfigs(), nullptr);
        EXPECT_FALSE(c.restartKick());  // no kick open yet
        c.openKick(kDockyardKickCompute);
        c.waitForFence(wait->fenceID());
        c.updateFence(update->fenceID());
        c.kickHasWork = true;
        ASSERT_TRUE(c.restartKick());
        EXPECT_TRUE(c.kickOpen());
        EXPECT_EQ(c.kickKind, kDockyardKickCompute);
        // The fences went with the first kick; the encoder still counts as one that updated a fence.
        EXPECT_EQ(c.updatedFenceCount(), 0u);
        EXPECT_TRUE(c.updatesFence);
        c.closeKick();
    }
    const DockyardSubmission s = commitAndTake(cb.get());
    // 816-byte compute records; the second has no work, so it is skipped; the fence block of one wait
    // and one update is 16 + 8 bytes.
    EXPECT_EQ(kicks(s), (std::vector<Kick>{{816, 4, 0, 24, 3}, {816, 0, 1, 0, 3}}));
    std::span<const uint8_t> first = recordsOfType(s, kDockyardRecordDriverCommand).at(0);
    const uint8_t* block = cb->commandBufferStorage()->sideband.base + u32At(first, 148);
    uint16_t ids[2];
    std::memcpy(ids, block + 16, 4);
    EXPECT_EQ(ids[0], wait->fenceID());
    EXPECT_EQ(ids[1], update->fenceID());
}

TEST_F(EncoderCoreTest, AnEmptyKickThatIsSplitGivesThePendingMarkerToTheNextOne)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    {
        Tarn::EncoderCore c(cb.get(), computeConfigs(), nullptr);
        c.openKick(kDockyardKickCompute);
        ASSERT_TRUE(c.restartKick());
        c.kickHasWork = true;
        c.closeKick();
    }
    EXPECT_EQ(kicks(commitAndTake(cb.get())), (std::vector<Kick>{{816, 4, 1, 0, 3}, {816, 4, 0, 0, 3}}));
}

TEST_F(EncoderCoreTest, ASuspendedKickIsClosedUntilTheCoreResumesIt)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    {
        Tarn::EncoderCore c(cb.get(), Tarn::RenderUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig, 0, 0, 0, 0),
                            nullptr);
        EXPECT_FALSE(c.suspendKick());
        EXPECT_FALSE(c.resumeKick());
        c.openKick(kDockyardKickRender);
        c.kickHasWork = true;
        ASSERT_TRUE(c.suspendKick());
        EXPECT_FALSE(c.kickOpen());
        EXPECT_TRUE(c.kickSuspended());
        // Suspended is not open: neither a second suspension nor a restart has a kick to close.
        EXPECT_FALSE(c.suspendKick());
        EXPECT_FALSE(c.restartKick());
        ASSERT_TRUE(c.resumeKick());
        EXPECT_TRUE(c.kickOpen());
        EXPECT_FALSE(c.kickSuspended());
        EXPECT_FALSE(c.resumeKick());
        c.kickHasWork = true;
        c.closeKick();
    }
    // Two 2712-byte render records; only the first takes the pending marker.
    EXPECT_EQ(kicks(commitAndTake(cb.get())), (std::vector<Kick>{{2712, 4, 0, 0, 1}, {2712, 0, 0, 0, 1}}));
}

// A compute kick with no programs of its own writes its spill descriptor from the device's compute
// sizing, which another thread raises between the kick's open and its close: the close reads the sizing
// under the device's lock.
TEST_F(EncoderCoreTest, AComputeKickReadsTheDeviceSizingUnderItsLock)
{
    ASSERT_TRUE(core->_computeSpillInfo);
    ComputeSizingRaiser raiser(*core);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    {
        Tarn::EncoderCore c(cb.get(), computeConfigs(), nullptr);
        for (int kick = 0; kick < 8; ++kick) {
            c.openKick(kDockyardKickCompute);
            c.kickHasWork = true;
            EXPECT_TRUE(raiser.raise());
            c.closeKick();
        }
    }
    EXPECT_EQ(kicks(commitAndTake(cb.get())).size(), 8u);
}

}  // namespace
}  // namespace TarnTest
