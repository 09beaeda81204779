// Buffer blits of the kernel engine on a blit encoder's compute context: the pieces launched, the fill
// pattern and argument record bound, and the barriers between dependent blits as the kick shows them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "blit/tarna_blit_context.h"
#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/stage_variant_properties.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/submission/submission_fixture.h"
#include "tests/blit/kernel_blit_fixture.h"

namespace TarnTest {
namespace {

TEST_F(KernelBlitDispatchTest, DependentCopiesAreOrderedAndIndependentOnesAreNot)
{
    ASSERT_EQ(a->_res.gpuAddress % 16, 0u);
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    ASSERT_TRUE(copy(4, 4, 100));          // head, body and tail
    ASSERT_TRUE(copy(0x1000, 0x2000, 64)); // disjoint: no barrier
    ASSERT_TRUE(copy(0x104, 0x104, 0));    // nothing
    // Reads the source range of the first copy again but writes where the first copy wrote: a barrier.
    ASSERT_TRUE(copy(16, 0x3000, 16));
    EXPECT_EQ(finish(), "LLLLBL");
}

TEST_F(KernelBlitDispatchTest, WithoutTrackingEveryBlitIsFollowedByABarrier)
{
    kernel_->trackDependencies = false;
    ASSERT_TRUE(copy(0, 0x100, 32));
    ASSERT_TRUE(copy(0x1000, 0x2000, 32));
    EXPECT_EQ(finish(), "LBLB");
}

TEST_F(KernelBlitDispatchTest, AOneByteFillBindsSixteenCopiesOfItsByte)
{
    const uint8_t value = 0x5A;
    ASSERT_TRUE(kernel_->blitCDMBuffer(d.get(), at(d, 3), nullptr, 0, 40, &value, 1));
    EXPECT_EQ(c->userTable.bufferLength[0], 16u);
    const auto* pattern = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(c->userTable.bufferAddress[0]));
    ASSERT_NE(pattern, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pattern[i], value) << i;
    EXPECT_EQ(c->userTable.bufferAddress[1], at(d, 3));
    // The last piece: the tail of 40 - 13 - 16 = 11 bytes from byte 29.
    const auto* record = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(c->userTable.bufferAddress[2]));
    ASSERT_NE(record, nullptr);
    std::array<uint32_t, 7> words{};
    std::memcpy(words.data(), record, sizeof words);
    EXPECT_EQ(words, (std::array<uint32_t, 7>{29, 29, 0, 1, 1, 0, 1}));
    EXPECT_EQ(finish(), "LLL");
}

TEST_F(KernelBlitDispatchTest, RefusedBlitsEncodeNothing)
{
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_FALSE(kernel_->blitCDMBuffer(d.get(), at(d, 0), nullptr, 0, 30, three, 3)) << "not a power of two";
    EXPECT_FALSE(kernel_->blitCDMBuffer(d.get(), at(d, 0), nullptr, at(a, 0), 30, nullptr, 0)) << "no source";
    EXPECT_FALSE(kernel_->blitCDMBuffer(nullptr, 0, a.get(), at(a, 0), 30, nullptr, 0)) << "no destination";
    EXPECT_EQ(finish(), "");
}

}  // namespace
}  // namespace TarnTest
