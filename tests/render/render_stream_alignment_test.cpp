// The pass's control stream stays one contiguous run of words when its writers mix 4-byte words with
// tokens placed at 8 bytes: a skipped word is the stream's no-op, never what the pool held before. The
// pool ahead of the writers is filled with 0xFFFFFFFF, a word the kick decoder cannot read as a token.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "render/render_context.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace {

constexpr uint32_t kBarrier = 0x21000960;  // the vertex memory barrier word
constexpr uint32_t kNoop = 0x20000000;
constexpr uint32_t kStale = 0xFFFFFFFF;
// An 8-byte PPP block; its state update is the token written at 8 bytes.
constexpr uint32_t kBlock[2] = {0x00800000, 0x00000480};

class RenderStreamAlignment : public TarnTest::ClassicPassTest {
protected:
    void SetUp() override
    {
        TarnTest::ClassicPassTest::SetUp();
        if (HasFatalFailure()) return;
        poison();
    }
    void poison()
    {
        ASSERT_TRUE(rc->dataBufferAllocator.reserve(Tarn::kPoolVDM, 16384, 8));
        uint8_t* ahead = rc->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM);
        for (size_t i = 0; i < 4096; i += 4) std::memcpy(ahead + i, &kStale, 4);
    }
    // A fresh pass in a fresh command buffer once the previous one was taken.
    void reopen()
    {
        if (cb) return;
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoderRef);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        ASSERT_NE(rc, nullptr);
        poison();
    }
    void barrier() { api->memoryBarrierWithScope_afterStages_beforeStages(1, 1, 1); }
    uint64_t cursor() { return rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM); }
    // Brings the stream cursor to an 8-byte boundary with a barrier word when it is 4 bytes past one.
    void alignWithBarrier()
    {
        if (cursor() % 8) barrier();
        ASSERT_EQ(cursor() % 8, 0u);
    }
    // Writes the PPP block; returns the words its state update must have.
    std::vector<uint32_t> emitBlock()
    {
        const uint64_t block = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolPPP);
        EXPECT_EQ(block % 4, 0u);
        EXPECT_TRUE(rc->emitPPPBlock(kBlock, sizeof kBlock));
        // Bits 32-39 of the address and the size in words; bits 2-31 of the address.
        return {uint32_t((block >> 32) & 0xFF) | (2u << 8), uint32_t(block) & ~3u};
    }
    // Ends the pass and commits; the render kicks' records.
    std::vector<std::vector<uint8_t>> endAndTake()
    {
        encoderRef->endEncoding();
        encoderRef = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::vector<uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, 168) == kDockyardKickRender) kicks.emplace_back(r.begin(), r.end());
        return kicks;
    }
    static std::vector<uint32_t> words(uint64_t gpuAddress, size_t count)
    {
        std::vector<uint32_t> out(count);
        const void* p = GantryGPUMemoryTranslate(gpuAddress);
        EXPECT_NE(p, nullptr);
        if (p) std::memcpy(out.data(), p, count * 4);
        return out;
    }
    static const DockyardDecodedToken* tokenAt(const DockyardKickDump& dump, uint64_t gpuAddress)
    {
        for (const DockyardDecodedToken& t : dump.tokens)
            if (t.gpuAddress == gpuAddress && t.name.rfind("vdm.", 0) == 0) return &t;
        return nullptr;
    }
};

// Barrier words from an 8-byte boundary, then the state update: after one barrier it skips a word,
// which holds the no-op; after two it follows directly. The whole kick decodes with no stray word.
TEST_F(RenderStreamAlignment, ABarrierWordThenAnEightByteTokenLeavesNoStaleWord)
{
    struct Case {
        const char* name;
        int barriers;
        bool gap;
    };
    const Case cases[] = {
        {"one barrier: the skipped word is the no-op", 1, true},
        {"two barriers: no word skipped", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        alignWithBarrier();
        const uint64_t at = cursor();
        for (int i = 0; i < c.barriers; ++i) barrier();
        const std::vector<uint32_t> update = emitBlock();
        std::vector<uint32_t> expected(size_t(c.barriers), kBarrier);
        if (c.gap) expected.push_back(kNoop);
        expected.insert(expected.end(), update.begin(), update.end());
        EXPECT_EQ(words(at, expected.size()), expected);
        EXPECT_EQ(cursor(), at + 4 * expected.size());

        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.find("vdm.word"), nullptr) << dump.text();
        EXPECT_EQ(dump.text().find(" 0xffffffff"), std::string::npos) << dump.text();
        const uint64_t updateAt = at + 4 * (expected.size() - 2);
        const DockyardDecodedToken* token = tokenAt(dump, updateAt);
        ASSERT_NE(token, nullptr) << dump.text();
        EXPECT_EQ(token->name, "vdm.stateUpdate");
        if (c.gap) {
            const DockyardDecodedToken* noop = tokenAt(dump, updateAt - 4);
            ASSERT_NE(noop, nullptr) << dump.text();
            EXPECT_EQ(noop->name, "vdm.control");
        }
    }
}

// An execution of indirect commands writes its placeholder, state and call word at 4 bytes; the
// tokens after it (with or without a barrier word between) continue without a stale word, and the
// stream from the word after the call decodes to the pass's end.
TEST_F(RenderStreamAlignment, AnIndirectExecutionThenAnEightByteTokenLeavesNoStaleWord)
{
    const bool withBarrier[] = {false, true};
    for (const bool b : withBarrier) {
        SCOPED_TRACE(b ? "execution, barrier, token" : "execution, token");
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        KLNIndirectCommandBufferDescriptor d;
        d.inheritViewports = true;
        d.commandTypes = KLNIndirectCommandTypeDraw;
        d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 4;
        Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
        ASSERT_TRUE(icb);
        api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 2});
        const uint64_t after = cursor();
        ASSERT_EQ(after % 4, 0u);
        if (b) barrier();
        std::vector<uint32_t> expected;
        if (b) expected.push_back(kBarrier);
        if ((after + 4 * expected.size()) % 8) expected.push_back(kNoop);
        const std::vector<uint32_t> update = emitBlock();
        expected.insert(expected.end(), update.begin(), update.end());
        EXPECT_EQ(words(after, expected.size()), expected);

        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        icb = nullptr;
        const DockyardKickDump dump = DockyardDecodeVDMStream(after, {});
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.find("vdm.word"), nullptr) << dump.text();
        EXPECT_EQ(dump.text().find(" 0xffffffff"), std::string::npos) << dump.text();
        ASSERT_NE(dump.find("vdm.stateUpdate"), nullptr) << dump.text();
        EXPECT_EQ(dump.find("vdm.stateUpdate")->gpuAddress, after + 4 * (expected.size() - 2));
    }
}

// Blocks written together: each in turn in the PPP pool, each with a state update of its own, in order,
// the first after a no-op word when the cursor is 4 bytes past an 8-byte boundary. A block the pool's
// buffer no longer holds goes to the buffer the pool grows into, its update pointing there; where the
// pool cannot grow, the blocks before it stay written and nothing follows.
TEST_F(RenderStreamAlignment, BlocksWrittenTogetherTakeAStateUpdateEach)
{
    constexpr uint32_t kWide[3] = {0x01000000, 0x00000002, 0x00000003};
    using Block = Tarn::HAL300::RenderContextA::PPPBlock;
    const Block blocks[] = {{kBlock, sizeof kBlock}, {kWide, sizeof kWide}, {kBlock, sizeof kBlock}};
    struct Case {
        const char* name;
        bool gap;
        bool full;        // the PPP buffer has room for the first block only
        bool cannotGrow;  // and no new buffer can be had
        size_t written;   // blocks written
    };
    const Case cases[] = {
        {"from an 8-byte boundary", false, false, false, 3},
        {"4 bytes past a boundary", true, false, false, 3},
        {"the second block past the buffer's end", false, true, false, 3},
        {"the second block past the end of a pool that cannot grow", false, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        alignWithBarrier();
        if (c.gap) barrier();
        auto& ppp = rc->dataBufferAllocator.state(Tarn::kPoolPPP);
        // 16 bytes left: the first block's reservation (8 bytes at 4) fits, the second's (12) does not.
        if (c.full) ppp.position = ppp.limit - 16 - reinterpret_cast<uintptr_t>(ppp.limit) % 4;
        const uint64_t first = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolPPP);
        const uint64_t at = cursor();
        if (c.cannotGrow) GantryResourceFailNextCreationsForTesting(1000);
        EXPECT_EQ(rc->emitPPPBlocks(blocks), c.written == 3);
        GantryResourceFailNextCreationsForTesting(0);

        // Each update's block address (bits 32-39 of word 0, bits 2-31 of word 1) and the words it must
        // have: the address bits and the size in words, then the address.
        const size_t skip = c.gap ? 1 : 0;
        const std::vector<uint32_t> stream = words(at, skip + 2 * c.written);
        std::vector<uint32_t> expected(skip, kNoop);
        std::vector<uint64_t> addresses;
        for (size_t i = 0; i < c.written; ++i) {
            const uint32_t hi = stream[skip + 2 * i], lo = stream[skip + 2 * i + 1];
            addresses.push_back(uint64_t{hi & 0xFF} << 32 | (lo & ~3u));
            expected.push_back(uint32_t((addresses[i] >> 32) & 0xFF) | uint32_t(blocks[i].size / 4) << 8);
            expected.push_back(uint32_t(addresses[i]) & ~3u);
            const auto* held = static_cast<const uint32_t*>(blocks[i].bytes);
            EXPECT_EQ(words(addresses[i], blocks[i].size / 4), std::vector<uint32_t>(held, held + blocks[i].size / 4)) << i;
        }
        // One after the other from the pool's cursor; the second and third together in the grown buffer
        // when the first buffer held only the first.
        ASSERT_EQ(first % 4, 0u);
        EXPECT_EQ(addresses[0], first);
        if (c.written == 3) {
            if (c.full) {
                EXPECT_NE(addresses[1], first + 8);
            } else {
                EXPECT_EQ(addresses[1], first + 8);
            }
            EXPECT_EQ(addresses[2], addresses[1] + 12);
        }
        EXPECT_EQ(stream, expected);
        EXPECT_EQ(cursor(), at + 4 * expected.size());
        if (!c.full) {
            EXPECT_EQ(rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolPPP), first + 28);
        }

        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.find("vdm.word"), nullptr) << dump.text();
    }
}

// Blocks of 4 to 68 bytes written together land whole and in order, each right after the one before, with
// the pool's bytes behind the last one as they were. Byte j of block i holds 89 * i + 7 * j + 1 (mod 256), so
// a byte taken from a wrong place of its block, or of another block, shows.
TEST_F(RenderStreamAlignment, BlocksOfEverySizeLandWholeOneAfterTheOther)
{
    using Block = Tarn::HAL300::RenderContextA::PPPBlock;
    constexpr size_t kSizes[] = {20, 40, 16, 36, 64, 52, 32, 68, 4, 48, 12, 24};
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<Block> blocks;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        std::vector<uint8_t> b(kSizes[i]);
        for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(89 * i + 7 * j + 1);
        bytes.push_back(std::move(b));
    }
    for (const auto& b : bytes) blocks.push_back({b.data(), static_cast<uint32_t>(b.size())});
    size_t total = 0;
    for (size_t n : kSizes) total += n;
    alignWithBarrier();
    auto& ppp = rc->dataBufferAllocator.state(Tarn::kPoolPPP);
    ASSERT_GE(static_cast<size_t>(ppp.limit - ppp.position), total + 64);
    uint8_t* const from = ppp.position;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(from) % 4, 0u);
    std::memset(from, 0xA5, total + 16);
    const uint64_t at = cursor();
    ASSERT_TRUE(rc->emitPPPBlocks(blocks));
    // Each state update points at its block, one after the other from where the pool stood.
    const std::vector<uint32_t> stream = words(at, 2 * blocks.size());
    const uint64_t first = reinterpret_cast<uint64_t>(from) + ppp.gpuDelta;
    size_t offset = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint64_t address = first + offset;
        EXPECT_EQ(stream[2 * i], uint32_t((address >> 32) & 0xFF) | uint32_t(kSizes[i] / 4) << 8) << i;
        EXPECT_EQ(stream[2 * i + 1], uint32_t(address) & ~3u) << i;
        EXPECT_EQ(std::vector<uint8_t>(from + offset, from + offset + kSizes[i]), bytes[i]) << "block " << i;
        offset += kSizes[i];
    }
    EXPECT_EQ(std::vector<uint8_t>(from + total, from + total + 16), std::vector<uint8_t>(16, 0xA5));
    EXPECT_EQ(ppp.position, from + total);
    endAndTake();
}

// A word given after the blocks follows their state updates in the control stream, with a reservation
// of its own (8 bytes at 8, so 7 bytes past it stay reserved), also when a block went to a grown PPP
// buffer; where the pool cannot grow it is not written.
TEST_F(RenderStreamAlignment, AWordAfterTheBlocksFollowsTheirStateUpdates)
{
    using Block = Tarn::HAL300::RenderContextA::PPPBlock;
    const Block blocks[] = {{kBlock, sizeof kBlock}, {kBlock, sizeof kBlock}};
    struct Case {
        const char* name;
        bool gap;
        bool full;        // the PPP buffer has room for the first block only
        bool cannotGrow;  // and no new buffer can be had
    };
    const Case cases[] = {
        {"from an 8-byte boundary", false, false, false},
        {"4 bytes past a boundary", true, false, false},
        {"the second block past the buffer's end", false, true, false},
        {"the second block past the end of a pool that cannot grow", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        alignWithBarrier();
        if (c.gap) barrier();
        auto& ppp = rc->dataBufferAllocator.state(Tarn::kPoolPPP);
        // 12 bytes left: the first block's reservation (8 bytes at 4) fits, the second's does not.
        if (c.full) ppp.position = ppp.limit - 12 - reinterpret_cast<uintptr_t>(ppp.limit) % 4;
        const uint64_t first = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolPPP);
        ASSERT_EQ(first % 4, 0u);
        // The word: a state update of the first block's 2 words, as the stream holds it.
        const uint32_t trailing[2] = {uint32_t((first >> 32) & 0xFF) | (2u << 8), uint32_t(first) & ~3u};
        uint64_t word = 0;
        std::memcpy(&word, trailing, 8);
        const uint64_t at = cursor();
        if (c.cannotGrow) GantryResourceFailNextCreationsForTesting(1000);
        EXPECT_EQ(rc->emitPPPBlocks(blocks, &word), !c.cannotGrow);
        GantryResourceFailNextCreationsForTesting(0);

        const size_t skip = c.gap ? 1 : 0, updates = c.cannotGrow ? 1 : 2;
        const std::vector<uint32_t> stream = words(at, skip + 2 * updates + 2);
        std::vector<uint32_t> expected(skip, kNoop);
        expected.insert(expected.end(), trailing, trailing + 2);  // the first block's own update
        if (!c.cannotGrow) {
            const uint64_t second = uint64_t{stream[skip + 2] & 0xFF} << 32 | (stream[skip + 3] & ~3u);
            if (c.full) {
                EXPECT_NE(second, first + 8);
            } else {
                EXPECT_EQ(second, first + 8);
            }
            expected.push_back(uint32_t((second >> 32) & 0xFF) | (2u << 8));
            expected.push_back(uint32_t(second) & ~3u);
            expected.insert(expected.end(), trailing, trailing + 2);
        } else {
            expected.push_back(kStale);
            expected.push_back(kStale);
        }
        EXPECT_EQ(stream, expected);
        const size_t written = c.cannotGrow ? expected.size() - 2 : expected.size();
        EXPECT_EQ(cursor(), at + 4 * written);
        if (!c.cannotGrow) {
            const auto& vdm = rc->dataBufferAllocator.state(Tarn::kPoolVDM);
            EXPECT_EQ(vdm.reservedEnd - vdm.position, 7);
            EXPECT_EQ(ppp.reservedEnd - ppp.position, 3);
        }

        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.find("vdm.word"), nullptr) << dump.text();
    }
}

}  // namespace
