// GPU-side control flow on the classic compute encoder: the conditional links, links and patched
// targets of if/else, while and do-while blocks, read back from the pass's control stream and decoded
// by field; the answers of the End methods, the kicks the blocks restart, and the blocks still open
// when the pass ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "compute/compute_context.h"
#include "compute/compute_encoder.h"
#include "platform/gantry/gpu_memory.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using R = Tarn::TarnComputeCommandRec;
using C = Tarn::TarnCDMConditionalLinkLayout;
using L = DockyardCDMStreamLinkLayout;
using Kind = Tarn::ControlFlowBlockKind;
constexpr uint32_t kPool = Tarn::kDataBufferPoolComputeControlStream;

uint64_t field(std::span<const uint8_t> record, const SysRecordField& f)
{
    return sysRecordGet(record, f).value_or(~uint64_t{0});
}

std::span<const uint8_t> bytesAt(uint64_t gpu, size_t n)
{
    const void* p = GantryGPUMemoryTranslate(gpu);
    return p ? std::span<const uint8_t>(static_cast<const uint8_t*>(p), n) : std::span<const uint8_t>();
}

uint32_t wordAt(uint64_t gpu)
{
    uint32_t w = 0;
    if (const void* p = GantryGPUMemoryTranslate(gpu)) std::memcpy(&w, p, 4);
    return w;
}

// The target of a link or conditional link (the same two fields in both).
uint64_t targetAt(uint64_t gpu)
{
    const std::span<const uint8_t> l = bytesAt(gpu, L::kSizeWithoutHostPointer);
    return field(l, L::addressHigh) << 32 | field(l, L::addressLow);
}

// Public members: the table-driven tests act on the fixture from their cases.
class ComputeControlFlowTest : public SubmissionTest {
public:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        openEncoder();
        buffer = newBuffer(4096);
    }
    // A compute encoder on a new command buffer (after finish()).
    void openEncoder()
    {
        cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> enc = cb->computeCommandEncoder();
        e = Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(enc.get()));
        c = e->_impl.get();
    }
    void TearDown() override
    {
        if (e) e->endEncoding();
        if (cb) cb->commit();
        e = nullptr;
        cb = nullptr;
        buffer = nullptr;
        SubmissionTest::TearDown();
    }
    uint64_t position() { return c->dataBufferAllocator.getGPUAddress(kPool); }
    // Ends the encoder and commits: the compute kicks the kernel received.
    std::vector<std::vector<uint8_t>> finish()
    {
        e->endEncoding();
        e = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::vector<uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (field(r, DockyardDriverCommandLayout::kind) == kDockyardKickCompute) kicks.emplace_back(r.begin(), r.end());
        return kicks;
    }
    void startIf(uint64_t comparison = 1, uint64_t offset = 8, uint32_t reference = 7)
    {
        e->encodeStartIf_offset_comparison_referenceValue(buffer.get(), offset, comparison, reference);
    }
    void startWhile() { e->encodeStartWhile_offset_comparison_referenceValue(buffer.get(), 8, 0, 7); }
    uint64_t condition(uint64_t offset = 8) const { return (buffer->_res.gpuAddress + offset) & ~uint64_t{3}; }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> e;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
    Ref<TarnSorrelFamilyBuffer> buffer;
};

// ---- the condition's words ----

TEST_F(ComputeControlFlowTest, AConditionIsABarrierAndAConditionalLinkThatSkipsTheBodyWhenItFails)
{
    // The branch is taken on the negated comparison; a value past the API's comparisons is equality.
    // Comparison 1 (not-equal) branches on code 2 (equal): the body is skipped when the value equals
    // the reference.
    struct Case {
        uint64_t comparison;
        uint32_t code, word0;
    };
    for (Case k : {Case{0, 5, 0x2d0000de}, Case{1, 2, 0x2a0000de}, Case{2, 3, 0x2b0000de}, Case{3, 1, 0x290000de},
                   Case{4, 6, 0x2e0000de}, Case{5, 4, 0x2c0000de}, Case{6, 5, 0x2d0000de}, Case{0xffffffff, 5, 0x2d0000de}}) {
        SCOPED_TRACE(k.comparison);
        const uint64_t at = position();
        startIf(k.comparison, 6, 0xcafe);
        ASSERT_EQ(position(), at + 4 + C::kSize);
        EXPECT_EQ(wordAt(at), 0x60000160u);
        const std::span<const uint8_t> r = bytesAt(at + 4, C::kSize);
        EXPECT_EQ(field(r, C::tokenKind), 2u);
        EXPECT_EQ(field(r, C::conditional), 1u);
        EXPECT_EQ(field(r, C::condition), k.code);
        EXPECT_EQ(field(r, C::testedAddress), condition(6));
        EXPECT_EQ(field(r, C::reference), 0xcafeu);
        // Until the block closes the target is the placeholder.
        EXPECT_EQ(wordAt(at + 4), k.word0);
        EXPECT_EQ(wordAt(at + 8), 0xade17d00u);
        EXPECT_TRUE(e->encodeEndIf());
    }
}

TEST_F(ComputeControlFlowTest, APredicateProgramComparesByItsOwnCodes)
{
    struct Case {
        uint32_t function, compareOp;
    };
    for (Case k : {Case{0, 0}, Case{1, 4}, Case{2, 0}, Case{3, 5}, Case{4, 2}, Case{5, 1}, Case{6, 3}, Case{7, 0}, Case{9, 0}}) {
        SCOPED_TRACE(k.function);
        EXPECT_EQ(Tarn::controlFlowPredicateCompareOp(static_cast<Tarn::eTarnCompareFunction>(k.function)), k.compareOp);
    }
}

// ---- targets ----

TEST_F(ComputeControlFlowTest, AnIfWithoutElseSkipsToTheStreamEndAtItsEnd)
{
    const uint64_t at = position();
    startIf();
    e->dispatchThreadgroups_threadsPerThreadgroup(std::array<uint32_t, 3>{1, 1, 1}.data(), std::array<uint32_t, 3>{1, 1, 1}.data());
    c->appendWords(kPool, {Tarn::cdmNoopWord()});  // a body word
    const uint64_t end = position();
    EXPECT_TRUE(e->encodeEndIf());
    EXPECT_EQ(position(), end);  // closing writes nothing
    EXPECT_EQ(targetAt(at + 4), end);
    EXPECT_EQ(field(bytesAt(at + 4, C::kSize), C::condition), 2u);
    EXPECT_TRUE(c->controlFlow.blocks.empty());
}

TEST_F(ComputeControlFlowTest, AnElseLinkSkipsTheElsePartAndTheConditionSkipsToIt)
{
    const uint64_t at = position();
    startIf();
    c->appendWords(kPool, {Tarn::cdmNoopWord()});
    // Without substreams none is selected (-1): the link sits between two deselect words.
    const uint64_t from = position();
    e->encodeStartElse();
    const uint64_t link = from + 4;
    ASSERT_EQ(position(), link + 12);
    EXPECT_EQ(wordAt(from), 0xa0000000u);
    EXPECT_EQ(wordAt(link + 8), 0xa0000000u);
    EXPECT_EQ(wordAt(link), 0x200000deu);
    EXPECT_EQ(wordAt(link + 4), 0xade17d00u);
    ASSERT_EQ(c->controlFlow.blocks.size(), 1u);
    EXPECT_EQ(c->controlFlow.blocks.back().kind, Kind::Else);
    // The failed condition continues with the else part's first word.
    EXPECT_EQ(targetAt(at + 4), link + 8);
    c->appendWords(kPool, {Tarn::cdmNoopWord()});
    const uint64_t end = position();
    EXPECT_TRUE(e->encodeEndIf());
    EXPECT_EQ(position(), end);
    EXPECT_EQ(field(bytesAt(link, 8), L::tokenKind), 2u);
    EXPECT_EQ(targetAt(link), end);
    EXPECT_EQ(targetAt(at + 4), link + 8);
}

TEST_F(ComputeControlFlowTest, AWhileLoopLinksBackToItsConditionWhichLeavesBehindThatLink)
{
    const uint64_t at = position();
    startWhile();
    c->appendWords(kPool, {Tarn::cdmNoopWord()});
    const uint64_t link = position() + 4;  // behind the deselect word
    EXPECT_TRUE(e->encodeEndWhile());
    ASSERT_EQ(position(), link + 12);
    EXPECT_EQ(wordAt(at), 0x60000160u);
    EXPECT_EQ(field(bytesAt(link, 8), L::tokenKind), 2u);
    EXPECT_EQ(targetAt(link), at);
    EXPECT_EQ(targetAt(at + 4), link + 8);
    // Comparison 0 (equal): the loop is left when the value is not equal.
    EXPECT_EQ(field(bytesAt(at + 4, C::kSize), C::condition), 5u);
}

TEST_F(ComputeControlFlowTest, ADoWhileWithEqualLoopsBackOnConditionCodeEqual)
{
    e->encodeStartDoWhile();
    const uint64_t body = position();
    c->appendWords(kPool, {Tarn::cdmNoopWord()});
    const uint64_t at = position();
    EXPECT_TRUE(e->encodeEndDoWhile_offset_comparison_referenceValue(buffer.get(), 8, 0, 7));
    ASSERT_EQ(position(), at + 4 + C::kSize);
    EXPECT_EQ(wordAt(at), 0x60000160u);
    const std::span<const uint8_t> r = bytesAt(at + 4, C::kSize);
    EXPECT_EQ(field(r, C::condition), 2u);
    EXPECT_EQ(field(r, C::testedAddress), condition());
    EXPECT_EQ(field(r, C::reference), 7u);
    EXPECT_EQ(targetAt(at + 4), body);
    EXPECT_TRUE(c->controlFlow.blocks.empty());
}

TEST_F(ComputeControlFlowTest, NestedBlocksCloseInnermostFirst)
{
    const uint64_t outer = position();
    startIf();
    const uint64_t inner = position();
    startWhile();
    ASSERT_EQ(c->controlFlow.blocks.size(), 2u);
    const uint64_t link = position() + 4;
    EXPECT_TRUE(e->encodeEndWhile());
    EXPECT_EQ(targetAt(link), inner);
    EXPECT_EQ(targetAt(inner + 4), link + 8);
    EXPECT_EQ(targetAt(outer + 4), Tarn::kControlFlowPlaceholderTarget);
    const uint64_t end = position();
    EXPECT_TRUE(e->encodeEndIf());
    EXPECT_EQ(targetAt(outer + 4), end);
}

TEST_F(ComputeControlFlowTest, LinksOfElseAndWhileDeselectAndReselectASubstreamOtherThanZero)
{
    // n = -1 deselects with both words; n = 0 writes the link alone; the condition has no select words.
    struct Case {
        int32_t substream;
        std::vector<uint32_t> before, after;
    };
    const Case cases[] = {{-1, {0xa0000000}, {0xa0000000}}, {0, {}, {}}, {1, {0xa0000000}, {0xa0000002}}, {6, {0xa0000000}, {0xa0000007}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.substream);
        c->currentSubstream = k.substream;
        for (bool useWhile : {false, true}) {
            SCOPED_TRACE(useWhile);
            const uint64_t at = position();
            if (useWhile) startWhile();
            else startIf();
            ASSERT_EQ(position(), at + 4 + C::kSize);
            const uint64_t from = position();
            if (useWhile) EXPECT_TRUE(e->encodeEndWhile());
            else e->encodeStartElse();
            const uint64_t link = from + 4 * k.before.size();
            ASSERT_EQ(position(), link + 8 + 4 * k.after.size());
            for (size_t i = 0; i < k.before.size(); ++i) EXPECT_EQ(wordAt(from + 4 * i), k.before[i]);
            for (size_t i = 0; i < k.after.size(); ++i) EXPECT_EQ(wordAt(link + 8 + 4 * i), k.after[i]);
            EXPECT_EQ(field(bytesAt(link, 8), L::tokenKind), 2u);
            // The condition's target is the word right behind the link.
            EXPECT_EQ(targetAt(at + 4), link + 8);
            if (!useWhile) {
                EXPECT_TRUE(e->encodeEndIf());
            }
        }
    }
    c->currentSubstream = 0;
}

// ---- mismatches and failures ----

TEST_F(ComputeControlFlowTest, AMismatchedEndAnswersNoAndKeepsTheBlock)
{
    struct Case {
        const char* name;
        std::function<void(ComputeControlFlowTest&)> open;
        std::optional<Kind> kept;
        std::function<bool(ComputeControlFlowTest&)> close;  // false: the method answered NO or has no answer
    };
    auto endIf = [](ComputeControlFlowTest& t) { return t.e->encodeEndIf(); };
    auto endWhile = [](ComputeControlFlowTest& t) { return t.e->encodeEndWhile(); };
    auto endDoWhile = [](ComputeControlFlowTest& t) {
        return t.e->encodeEndDoWhile_offset_comparison_referenceValue(t.buffer.get(), 0, 0, 0);
    };
    auto startElse = [](ComputeControlFlowTest& t) {
        t.e->encodeStartElse();
        return false;
    };
    auto none = [](ComputeControlFlowTest&) {};
    auto openIf = [](ComputeControlFlowTest& t) { t.startIf(); };
    auto openWhile = [](ComputeControlFlowTest& t) { t.startWhile(); };
    auto openDoWhile = [](ComputeControlFlowTest& t) { t.e->encodeStartDoWhile(); };
    auto openElse = [](ComputeControlFlowTest& t) {
        t.startIf();
        t.e->encodeStartElse();
    };
    const Case cases[] = {
        {"empty EndIf", none, std::nullopt, endIf},          {"empty EndWhile", none, std::nullopt, endWhile},
        {"empty EndDoWhile", none, std::nullopt, endDoWhile}, {"empty Else", none, std::nullopt, startElse},
        {"If EndWhile", openIf, Kind::If, endWhile},          {"If EndDoWhile", openIf, Kind::If, endDoWhile},
        {"While EndIf", openWhile, Kind::While, endIf},       {"While Else", openWhile, Kind::While, startElse},
        {"DoWhile EndWhile", openDoWhile, Kind::DoWhile, endWhile}, {"DoWhile EndIf", openDoWhile, Kind::DoWhile, endIf},
        {"Else Else", openElse, Kind::Else, startElse},       {"Else EndWhile", openElse, Kind::Else, endWhile},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->passFlags &= static_cast<uint8_t>(~2);
        c->controlFlow.blocks.clear();
        k.open(*this);
        ASSERT_FALSE(c->failed());
        const uint64_t at = position();
        EXPECT_FALSE(k.close(*this));
        EXPECT_TRUE(c->failed());
        EXPECT_EQ(position(), at);  // nothing emitted
        if (k.kept) {
            ASSERT_EQ(c->controlFlow.blocks.size(), 1u);
            EXPECT_EQ(c->controlFlow.blocks.back().kind, *k.kept);
        } else {
            EXPECT_TRUE(c->controlFlow.blocks.empty());
        }
    }
    c->controlFlow.blocks.clear();
}

TEST_F(ComputeControlFlowTest, ANilConditionBufferFailsThePassAndEmitsNothing)
{
    const uint64_t at = position();
    e->encodeStartIf_offset_comparison_referenceValue(nullptr, 0, 0, 0);
    e->encodeStartWhile_offset_comparison_referenceValue(nullptr, 0, 0, 0);
    EXPECT_TRUE(c->controlFlow.blocks.empty());
    EXPECT_TRUE(c->failed());
    EXPECT_EQ(position(), at);
    // The do-while stays open.
    e->encodeStartDoWhile();
    EXPECT_FALSE(e->encodeEndDoWhile_offset_comparison_referenceValue(nullptr, 0, 0, 0));
    ASSERT_EQ(c->controlFlow.blocks.size(), 1u);
    EXPECT_EQ(c->controlFlow.blocks.back().kind, Kind::DoWhile);
}

TEST_F(ComputeControlFlowTest, TheConditionsValueMustLieInsideItsBuffer)
{
    // A 4096-byte buffer: the value is read at the offset rounded down to 4 bytes.
    struct Case {
        uint64_t offset;
        bool accepted;
    };
    for (Case k : {Case{0, true}, Case{4092, true}, Case{4095, true}, Case{4096, false}, Case{~uint64_t{0}, false}}) {
        SCOPED_TRACE(k.offset);
        c->passFlags &= static_cast<uint8_t>(~2);
        const uint64_t at = position();
        startIf(0, k.offset);
        EXPECT_EQ(c->failed(), !k.accepted);
        EXPECT_EQ(c->controlFlow.blocks.size(), k.accepted ? 1u : 0u);
        if (!k.accepted) {
            EXPECT_EQ(position(), at);
            continue;
        }
        EXPECT_EQ(field(bytesAt(at + 4, C::kSize), C::testedAddress), buffer->_res.gpuAddress + (k.offset & ~uint64_t{3}));
        EXPECT_TRUE(e->encodeEndIf());
    }
}

TEST_F(ComputeControlFlowTest, TheConditionsBufferJoinsTheKickAsRead)
{
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto flagsOf = [&]() -> int64_t {
        for (const GantryResourceListEntry& entry : list->entries)
            if (entry.record == &buffer->_res) return entry.flags;
        return -1;
    };
    ASSERT_EQ(flagsOf(), -1);
    startWhile();
    EXPECT_EQ(flagsOf(), 1);
    EXPECT_TRUE(e->encodeEndWhile());
}

TEST_F(ComputeControlFlowTest, AConditionThePoolHasNoRoomForFailsThePassAndKeepsTheBlocksPaired)
{
    // The stream's buffer is all but full and no new buffer can be had: the conditional link is not
    // written, the pass fails, and the End still closes the If (not an outer block), answering NO; the
    // End of the outermost block restarts the pass and answers YES.
    startWhile();
    Tarn::HAL300::DataBufferAllocator::PoolState& pool = c->dataBufferAllocator.state(kPool);
    pool.position = pool.limit - 8;
    GantryResourceFailNextCreationsForTesting(1);
    startIf();
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(c->failed());
    ASSERT_EQ(c->controlFlow.blocks.size(), 2u);
    EXPECT_EQ(c->controlFlow.blocks.back().kind, Kind::If);
    EXPECT_FALSE(e->encodeEndIf());
    ASSERT_EQ(c->controlFlow.blocks.size(), 1u);
    EXPECT_EQ(c->controlFlow.blocks.back().kind, Kind::While);
    EXPECT_TRUE(e->encodeEndWhile());
    EXPECT_TRUE(c->controlFlow.blocks.empty());
}

// ---- kicks ----

TEST_F(ComputeControlFlowTest, AnOutermostBlockBeginsAKickOfItsOwnUnlessThePassIsStillEmpty)
{
    const uint32_t one[3] = {1, 1, 1};
    for (bool dispatched : {false, true}) {
        SCOPED_TRACE(dispatched);
        if (!e) openEncoder();
        if (dispatched) e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
        startIf();
        startWhile();  // an inner block starts no kick
        e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
        EXPECT_TRUE(e->encodeEndWhile());
        EXPECT_TRUE(e->encodeEndIf());
        const auto kicks = finish();
        ASSERT_EQ(kicks.size(), dispatched ? 2u : 1u);
        // The block's kick starts with its condition.
        const uint64_t first = field(kicks.back(), R::controlStreamAddress);
        EXPECT_EQ(wordAt(first), 0x60000160u);
        EXPECT_EQ(field(bytesAt(first + 4, C::kSize), C::tokenKind), 2u);
        for (const auto& k : kicks) EXPECT_EQ(field(k, R::skip), 0u);
    }
}

TEST_F(ComputeControlFlowTest, AFailureInsideABlockAnswersNoAtInnerEndsAndYesWhenTheOutermostRestarts)
{
    // A nil condition inside the block fails the pass; the inner End answers NO, the End that closes the
    // outermost block restarts the pass (clearing the flag) and answers YES; the failed kick is skipped.
    startIf();
    e->encodeStartDoWhile();
    e->encodeStartIf_offset_comparison_referenceValue(nullptr, 0, 0, 0);
    EXPECT_FALSE(e->encodeEndDoWhile_offset_comparison_referenceValue(buffer.get(), 0, 0, 0));
    EXPECT_TRUE(e->encodeEndIf());
    EXPECT_FALSE(c->failed());
    const auto kicks = finish();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(field(kicks[0], R::skip), 1u);
    EXPECT_EQ(field(kicks[1], R::controlStreamAddress), field(kicks[0], R::controlStreamAddress) + 2 * (4 + C::kSize));
}

TEST_F(ComputeControlFlowTest, AFullResourceListAtABlocksEndFailsItsKick)
{
    const uint32_t one[3] = {1, 1, 1};
    startIf();
    e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
    // The list is full when the outermost block closes: the block's kick fails, and the restart that
    // closing it makes starts a kick with a list of its own, which clears the failure: the End answers YES.
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    list->capacity = list->entries.size();
    EXPECT_TRUE(e->encodeEndIf());
    list->capacity = GantryResourceList::kDefaultCapacity;
    const auto kicks = finish();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(field(kicks[0], R::skip), 1u);
}

// ---- blocks open at the end of the pass ----

TEST_F(ComputeControlFlowTest, BlocksStillOpenWhenThePassEndsBranchToTheStreamsEnd)
{
    struct Case {
        const char* name;
        std::function<void(ComputeControlFlowTest&)> open;
    };
    const Case cases[] = {
        {"If", [](ComputeControlFlowTest& t) { t.startIf(); }},
        {"Else", [](ComputeControlFlowTest& t) { t.startIf(); t.e->encodeStartElse(); }},
        {"While", [](ComputeControlFlowTest& t) { t.startWhile(); }},
        {"If in While", [](ComputeControlFlowTest& t) { t.startWhile(); t.startIf(); }},
        {"DoWhile", [](ComputeControlFlowTest& t) { t.e->encodeStartDoWhile(); }},
    };
    const uint32_t one[3] = {1, 1, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!e) openEncoder();
        k.open(*this);
        e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
        const auto kicks = finish();
        ASSERT_EQ(kicks.size(), 1u);
        ASSERT_EQ(field(kicks[0], R::skip), 0u);
        const uint64_t first = field(kicks[0], R::controlStreamAddress);
        const uint64_t end = field(kicks[0], R::terminatorAddress);
        ASSERT_GE(end, first);
        EXPECT_EQ(wordAt(end), 0x40000000u);
        // No placeholder is left anywhere in the stream; every branch and link goes to the end word or
        // inside the stream.
        for (uint64_t a = first; a + 8 <= end; a += 4) {
            const uint32_t w = wordAt(a);
            EXPECT_FALSE((w & 0xf000ffff) == 0x200000de && wordAt(a + 4) == 0xade17d00u) << std::hex << a;
            if ((w & 0xf0000000) == 0x20000000) {
                const uint64_t t = targetAt(a);
                EXPECT_TRUE(t >= first && t <= end) << std::hex << a << " -> " << t;
                a += 4;
                if (w & 0x08000000) a += C::kSize - 8;
            }
        }
    }
}

TEST_F(ComputeControlFlowTest, AnOpenIfAndAnOpenElseAtTheEndTargetTheEndWord)
{
    const uint32_t one[3] = {1, 1, 1};
    const uint64_t outer = position();
    startIf();
    const uint64_t inner = position();
    startIf();
    const uint64_t from = position();
    e->encodeStartElse();
    const uint64_t link = from + 4;
    e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
    const auto kicks = finish();
    ASSERT_EQ(kicks.size(), 1u);
    const uint64_t end = field(kicks[0], R::terminatorAddress);
    EXPECT_EQ(field(kicks[0], R::controlStreamAddress), outer);
    EXPECT_EQ(wordAt(end), 0x40000000u);
    EXPECT_EQ(targetAt(outer + 4), end);
    EXPECT_EQ(targetAt(link), end);
    EXPECT_EQ(targetAt(inner + 4), link + 8);
}

}  // namespace
}  // namespace TarnTest
