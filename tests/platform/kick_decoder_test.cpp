#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "platform/dockyard/dockyard.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"

namespace {

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A kernel record of the given kind whose control stream starts at `stream`: the header fields and the
// stream address at the body's first word, written as raw bytes.
std::vector<uint8_t> kickRecord(uint32_t kind, uint32_t size, uint64_t stream)
{
    std::vector<uint8_t> r(size, 0);
    put32(r.data(), kDockyardRecordDriverCommand);
    put32(r.data() + 4, size);
    put32(r.data() + 168, kind);
    put64(r.data() + 200, stream);
    return r;
}

// GPU memory of the simulated address space, freed with the test.
struct Block {
    explicit Block(uint64_t bytes) : b(GantryGPUMemoryAllocate(bytes)) {}
    ~Block() { GantryGPUMemoryFree(b); }
    uint8_t* cpu(uint64_t offset = 0) const { return static_cast<uint8_t*>(b.cpuAddress) + offset; }
    uint64_t gpu(uint64_t offset = 0) const { return b.gpuAddress + offset; }
    void words(uint64_t offset, std::initializer_list<uint32_t> ws) const
    {
        for (uint32_t w : ws) put32(cpu(offset), w), offset += 4;
    }
    GantryGPUMemoryBlock b;
};

// The state update of a block: size in words at bits 8-15, address bits 32-39 at bits 0-7, then
// address bits 0-31 (4-byte aligned).
std::pair<uint32_t, uint32_t> stateUpdateWords(uint64_t address, uint32_t words)
{
    return {words << 8 | static_cast<uint32_t>((address >> 32) & 0xFF), static_cast<uint32_t>(address & 0xFFFFFFFC)};
}

TEST(KickDecoder, RenderKickFollowsStateUpdatesDrawsAndLinks)
{
    Block stream(16384), next(16384), ppp(16384);
    // The fixed depth-only block: header with the pass-object control, common control, both face
    // controls and the visibility word; then a pipeline control block.
    ppp.words(0, {0x02000062, 0x00200200, 0x17E00000, 0x17E00000, 0});
    ppp.words(64, {0x00840001, 0x200, 0, 0x00020080});
    const auto [a0, a1] = stateUpdateWords(ppp.gpu(0), 5);
    const auto [b0, b1] = stateUpdateWords(ppp.gpu(64), 4);
    stream.words(0, {a0, a1, b0, b1,
                     0x61C40600, 3, 2, 7,  // direct draw of triangles: 3 vertices, 2 instances, from vertex 7
                     0x20000160,
                     0x80000000u | static_cast<uint32_t>((next.gpu() >> 32) & 0xFF), static_cast<uint32_t>(next.gpu())});
    next.words(0, {0x40000001, 0xFFFF, 0x28000000});
    const std::vector<uint8_t> record = kickRecord(kDockyardKickRender, kDockyardRenderCommandSize, stream.gpu());

    const DockyardKickDump d = DockyardDecodeKick(record);
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.streamAddress, stream.gpu());
    EXPECT_EQ(d.field("vdm.stateUpdate", "sizeInWords"), 5u);
    EXPECT_EQ(d.field("vdm.stateUpdate", "addressLow"), (ppp.gpu() & 0xFFFFFFFF) >> 2);
    // The block, field by field.
    const DockyardDecodedToken* header = d.find("ppp.header");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->gpuAddress, ppp.gpu());
    EXPECT_EQ(d.field("ppp.header", "PsoNpsoCtrl"), 1u);
    EXPECT_EQ(d.field("ppp.header", "PresFrgCommonCtl"), 1u);
    EXPECT_EQ(d.field("ppp.header", "PresFrgFaceCtl"), 1u);
    EXPECT_EQ(d.field("ppp.header", "PresFrgVisQueryTagFlush"), 1u);
    EXPECT_EQ(d.field("ppp.header", "PresPppctrl"), 0u);
    EXPECT_EQ(d.field("ppp.frgCommonCtl", "TagsortFlushCtl"), 2u);
    EXPECT_EQ(d.field("ppp.frgCommonCtl", "Tagwritedisable"), 1u);
    for (size_t face = 0; face < 2; ++face) {
        EXPECT_EQ(d.field("ppp.frgFaceCtl", "Dwritedisable", face), 1u);
        EXPECT_EQ(d.field("ppp.frgFaceCtl", "FsDepthDirQual", face), 3u);
        EXPECT_EQ(d.field("ppp.frgFaceCtl", "Dcmpmode", face), 7u);
        EXPECT_EQ(d.field("ppp.frgFaceCtl", "Objtype", face), 1u);
    }
    EXPECT_EQ(d.field("ppp.frgVisQueryTagFlush", "VisQueryIndex"), 0u);
    // The second block: header extension word, w clamp, pipeline control.
    ASSERT_NE(d.find("ppp.headerExtension"), nullptr);
    EXPECT_EQ(d.find("ppp.headerExtension")->words, std::vector<uint32_t>{0x200});
    EXPECT_EQ(d.field("ppp.pppctrl", "FlatshadeVtx"), 1u);
    EXPECT_EQ(d.field("ppp.pppctrl", "RasterizerDiscard"), 1u);
    EXPECT_EQ(d.field("ppp.pppctrl", "Cullmode"), 0u);
    // The draw and its control word.
    EXPECT_EQ(d.field("vdm.draw", "vertexCount"), 3u);
    EXPECT_EQ(d.field("vdm.draw", "instanceCount"), 2u);
    EXPECT_EQ(d.field("vdm.draw", "vertexStart"), 7u);
    EXPECT_EQ(d.field("vdm.drawControl", "primitiveCode"), 6u);
    EXPECT_EQ(d.field("vdm.drawControl", "restartEnable"), 0u);
    EXPECT_EQ(d.field("vdm.control", "code"), 0x160u);
    // The link, and the tokens of the buffer it leads to up to the end word.
    EXPECT_EQ(d.field("vdm.streamLink", "addressLow"), next.gpu() & 0xFFFFFFFF);
    EXPECT_EQ(d.field("vdm.indexState", "restartIndex"), 0xFFFFu);
    ASSERT_NE(d.find("vdm.control", 1), nullptr);
    EXPECT_EQ(d.find("vdm.control", 1)->gpuAddress, next.gpu(8));
    EXPECT_EQ(d.field("vdm.control", "end", 1), 1u);
    EXPECT_EQ(d.tokens.back().name, "vdm.control");
    EXPECT_NE(d.text().find("vdm.draw control=0x61c40600 vertexCount=0x3 instanceCount=0x2 vertexStart=0x7"), std::string::npos) << d.text();
}

// The driver's indexed point draw (its draw type 0x61F3) decodes as an indexed draw, and the newer
// generation's end word 0xC0000000 ends the stream.
TEST(KickDecoder, DriverIndexedPointDrawAndTheNewerEndWord)
{
    Block stream(16384);
    stream.words(0, {0x40000001, 0xFFFF, 0x61F30312, 0x00345678, 2, 1, 0, 7, 0x9A, 0xC0000000, 0x28000000});
    const DockyardKickDump d = DockyardDecodeVDMStream(stream.gpu());
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("vdm.drawIndexed", "indexCount"), 2u);
    EXPECT_EQ(d.field("vdm.drawIndexed", "indexAddressLow"), 0x00345678u);
    EXPECT_EQ(d.field("vdm.drawIndexed", "indexAddressTop"), 0x9Au);
    EXPECT_EQ(d.field("vdm.drawControl", "indexAddressHigh"), 0x12u);
    EXPECT_EQ(d.field("vdm.drawControl", "restartEnable"), 1u);
    ASSERT_FALSE(d.tokens.empty());
    EXPECT_EQ(d.tokens.back().name, "vdm.end");
    EXPECT_EQ(d.tokens.back().gpuAddress, stream.gpu(36));
}

// A classic draw writes its vertex shader-state record (header 0x4000002E, seven words) before the draw:
// the decoder takes all seven words as one record, not as an index state and five stray words.
TEST(KickDecoder, VertexShaderStateRecordBeforeADraw)
{
    Block stream(16384);
    // Word 1: second count 0x123 at byte 5 (bits 8-19); word 2: first count 5 at bits 3-20 and program
    // address bits 32-41 (0x12) at bits 22-31; word 3: address bits 0-31; word 4: output words 4, 9, 5;
    // word 5: selector 2 with the output flag; word 6: the amplification word.
    stream.words(0, {0x4000002E, 0x00012300, 5u << 3 | 0x12u << 22, 0x00400000, 0x00050904, 0x06, 1,
                     0x61C40600, 3, 1, 0, 0xC0000000});
    const DockyardKickDump d = DockyardDecodeVDMStream(stream.gpu());
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.find("vdm.indexState"), nullptr) << d.text();
    EXPECT_EQ(d.field("vdm.vertexShaderState", "secondCount"), 0x123u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "firstCount"), 5u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "programAddressHigh"), 0x12u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "programAddressLow"), 0x00400000u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "outputWordsTotal"), 9u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "selectIndex"), 2u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "outputFlag"), 1u);
    EXPECT_EQ(d.field("vdm.vertexShaderState", "word6"), 1u);
    ASSERT_NE(d.find("vdm.draw"), nullptr) << d.text();
    EXPECT_EQ(d.find("vdm.draw")->gpuAddress, stream.gpu(28));
    EXPECT_EQ(d.field("vdm.draw", "vertexCount"), 3u);
    EXPECT_EQ(d.tokens.back().name, "vdm.end");
}

// A call (a link with bit 28 set, as an indirect command buffer's range is run) decodes the called words
// up to their end word and continues after the call; the called draw's vertex program words (0x40000040
// and the two address words) are one record.
TEST(KickDecoder, ACallRunsTheCalledWordsToTheirEndAndComesBack)
{
    Block stream(16384), commands(16384);
    // Program address 0x4A1234567840: bits 38-47 (0x128) at bits 22-31 of word 1, bits 6-37 in word 2.
    commands.words(0, {0x20000000, 0x40000040, 0x4A000000, 0x48D159E1, 0x61C40600, 3, 2, 0, 0x20000000, 0x28000000});
    stream.words(0, {0x90000000u | static_cast<uint32_t>((commands.gpu() >> 32) & 0xFF), static_cast<uint32_t>(commands.gpu()),
                     0xC0000000});
    const DockyardKickDump d = DockyardDecodeVDMStream(stream.gpu());
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.find("vdm.streamLink"), nullptr) << d.text();
    EXPECT_EQ(d.field("vdm.streamCall", "call"), 1u);
    EXPECT_EQ(d.field("vdm.streamCall", "addressLow"), commands.gpu() & 0xFFFFFFFF);
    EXPECT_EQ(d.find("vdm.indexState"), nullptr) << d.text();
    ASSERT_NE(d.find("vdm.vertexProgram"), nullptr) << d.text();
    EXPECT_EQ(d.find("vdm.vertexProgram")->gpuAddress, commands.gpu(4));
    EXPECT_EQ(d.field("vdm.vertexProgram", "programAddressHigh"), 0x128u);
    EXPECT_EQ(d.field("vdm.vertexProgram", "programAddressLow"), 0x48D159E1u);
    ASSERT_NE(d.find("vdm.draw"), nullptr) << d.text();
    EXPECT_EQ(d.find("vdm.draw")->gpuAddress, commands.gpu(16));
    EXPECT_EQ(d.field("vdm.draw", "instanceCount"), 2u);
    EXPECT_EQ(d.field("vdm.control", "end", 2), 1u);
    // Back after the call: the stream's own end word.
    ASSERT_FALSE(d.tokens.empty());
    EXPECT_EQ(d.tokens.back().name, "vdm.end");
    EXPECT_EQ(d.tokens.back().gpuAddress, stream.gpu(8));
}

// Calls that cannot be followed are reported and end the walk: one into memory that is not mapped, one
// back into words already decoded, and calls nested five deep.
TEST(KickDecoder, CallsThatCannotBeFollowedAreReported)
{
    Block to(16384), self(16384), nested(16384);
    // Below the simulated address range.
    const uint64_t nowhere = 0x00EE001000ull;
    ASSERT_EQ(GantryGPUMemoryTranslate(nowhere), nullptr);
    const auto call = [](uint64_t target) {
        return std::pair<uint32_t, uint32_t>{0x90000000u | static_cast<uint32_t>((target >> 32) & 0xFF),
                                             static_cast<uint32_t>(target)};
    };
    const auto [n0, n1] = call(nowhere);
    to.words(0, {n0, n1, 0xC0000000});
    const auto [s0, s1] = call(self.gpu());
    self.words(0, {s0, s1, 0xC0000000});
    for (uint64_t level = 0; level < 5; ++level) {
        const auto [c0, c1] = call(nested.gpu(64 * (level + 1)));
        nested.words(64 * level, {c0, c1, 0x28000000});
    }
    nested.words(64 * 5, {0x28000000});
    struct Case {
        const char* name;
        uint64_t stream;
        const char* error;
    };
    const Case cases[] = {
        {"into unmapped memory", to.gpu(), "does not translate"},
        {"into decoded words", self.gpu(), "which was decoded already"},
        {"five deep", nested.gpu(), "nests deeper than 4 calls"},
    };
    for (const Case& c : cases) {
        const DockyardKickDump d = DockyardDecodeVDMStream(c.stream);
        EXPECT_FALSE(d.ok()) << c.name;
        EXPECT_NE(d.text().find(c.error), std::string::npos) << c.name << "\n" << d.text();
        EXPECT_EQ(d.find("vdm.end"), nullptr) << c.name;
    }
}

TEST(KickDecoder, ComputeKickDecodesLaunchWordsBarriersAndEnd)
{
    Block stream(16384);
    const uint64_t program = 0x0000123456789AC0ull;  // 64-byte aligned
    stream.words(0, {0x00000123,
                     0x00000005u | static_cast<uint32_t>((program >> 16) & 0xFFC00000u),
                     static_cast<uint32_t>(program >> 6),
                     0x40000001,
                     64, 32, 1, 16, 8, 1,
                     0x60001160,  // barrier with flush
                     0xA0000002,  // substream 1
                     0x40000000});
    const DockyardKickDump d = DockyardDecodeKick(kickRecord(kDockyardKickCompute, kDockyardComputeCommandSize, stream.gpu()));
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "template0"), 0x123u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "template1"), 5u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "programAddressHigh"), (program >> 38) & 0x3FF);
    EXPECT_EQ(d.field("cdm.instanceDirect", "programAddressLow"), (program >> 6) & 0xFFFFFFFF);
    EXPECT_EQ(d.field("cdm.instanceDirect", "distribution"), 1u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 64u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsY"), 8u);
    EXPECT_EQ(d.field("cdm.control", "barrierFlush"), 1u);
    EXPECT_EQ(d.field("cdm.control", "operation"), 0x160u);
    EXPECT_EQ(d.field("cdm.substreamSelect", "sequence"), 2u);
    EXPECT_EQ(d.tokens.back().name, "cdm.end");
}

// A GPU address space of a few chosen ranges, for streams placed at the edge of an allocation.
struct FakeMemory {
    std::map<uint64_t, std::vector<uint8_t>> ranges;
    DockyardTranslate translate()
    {
        return [this](uint64_t a) -> const void* {
            auto it = ranges.upper_bound(a);
            if (it == ranges.begin()) return nullptr;
            --it;
            if (a - it->first >= it->second.size()) return nullptr;
            return it->second.data() + (a - it->first);
        };
    }
    void words(uint64_t at, std::initializer_list<uint32_t> ws)
    {
        std::vector<uint8_t>& r = ranges[at];
        for (uint32_t w : ws) {
            r.resize(r.size() + 4);
            put32(r.data() + r.size() - 4, w);
        }
    }
};

TEST(KickDecoder, BadAddressesAndTruncatedStreamsAreReportedNotRead)
{
    struct Case {
        const char* what;
        void (*build)(FakeMemory&);
        const char* error;
    };
    const Case cases[] = {
        {"stream address does not translate", [](FakeMemory&) {}, "the control stream at 0x10000 does not translate"},
        {"state update cut by the allocation's end", [](FakeMemory& m) { m.words(0x10000, {0x00000512}); },
         "the control stream runs off its allocation at 0x10004 (token at 0x10000)"},
        {"draw cut by the allocation's end", [](FakeMemory& m) { m.words(0x10000, {0x61C40600, 3}); },
         "the control stream runs off its allocation at 0x10008 (token at 0x10000)"},
        {"stream without an end", [](FakeMemory& m) { m.words(0x10000, {0x20000000, 0x20000000}); },
         "the control stream runs off its allocation at 0x10008 (token at 0x10008)"},
        {"state update to unmapped memory", [](FakeMemory& m) { m.words(0x10000, {0x00000512, 0x40000000, 0x28000000}); },
         "the PPP state block at 0x1240000000 (5 words) does not translate"},
        {"state block shorter than its size", [](FakeMemory& m) {
             m.words(0x10000, {0x00000500, 0x20000, 0x28000000});
             m.words(0x20000, {0x02000062, 0});
         }, "the PPP state block at 0x20000 (5 words) runs off its allocation at 0x20008"},
        {"header announces more than the block holds", [](FakeMemory& m) {
             m.words(0x10000, {0x00000200, 0x20000, 0x28000000});
             m.words(0x20000, {0x00000040, 0});  // face control F and B: 2 words, only 1 follows
         }, "the PPP state block at 0x20000 holds 2 words, fewer than its header announces (group ppp.frgFaceCtl)"},
        {"link to unmapped memory", [](FakeMemory& m) { m.words(0x10000, {0x80000000, 0x30000}); },
         "the control stream at 0x30000 does not translate"},
        {"link back into the stream", [](FakeMemory& m) { m.words(0x10000, {0x20000000, 0x80000000, 0x10000}); },
         "the stream link at 0x10004 returns to 0x10000, which was decoded already"},
    };
    for (const Case& c : cases) {
        FakeMemory m;
        c.build(m);
        const DockyardKickDump d = DockyardDecodeVDMStream(0x10000, m.translate());
        ASSERT_EQ(d.errors.size(), 1u) << c.what << "\n" << d.text();
        EXPECT_EQ(d.errors[0], c.error) << c.what;
    }
}

TEST(KickDecoder, RecordsWithoutAStreamAreRefused)
{
    std::vector<uint8_t> notDriver = kickRecord(kDockyardKickRender, kDockyardRenderCommandSize, 0x10000);
    put32(notDriver.data(), kDockyardRecordResourceGroupDrop);
    EXPECT_EQ(DockyardDecodeKick(notDriver).errors, std::vector<std::string>{"the record is not a driver command record"});
    const auto ml = kickRecord(kDockyardKickMachineLearning, kDockyardMachineLearningCommandSize, 0);
    EXPECT_EQ(DockyardDecodeKick(ml).errors, std::vector<std::string>{"kick kind 6 has no control stream to decode"});
    auto shortRecord = kickRecord(kDockyardKickCompute, kDockyardComputeCommandSize, 0x10000);
    shortRecord.resize(204);
    EXPECT_EQ(DockyardDecodeKick(shortRecord).errors,
              std::vector<std::string>{"the record is too short to hold its control-stream address"});
}

// A kick without a stream is fine only when it is skipped: one that runs must point at its stream.
TEST(KickDecoder, OnlyASkippedKickMayHaveNoStream)
{
    for (uint32_t kind : {kDockyardKickRender, kDockyardKickCompute}) {
        const uint32_t size = kind == kDockyardKickRender ? kDockyardRenderCommandSize : kDockyardComputeCommandSize;
        std::vector<uint8_t> record = kickRecord(kind, size, 0);
        const DockyardKickDump runs = DockyardDecodeKick(record);
        EXPECT_EQ(runs.errors, std::vector<std::string>{"the kick runs but has no control stream"}) << kind;
        EXPECT_FALSE(runs.skippedWithoutStream);
        put32(record.data() + 140, 1);
        const DockyardKickDump skipped = DockyardDecodeKick(record);
        EXPECT_TRUE(skipped.ok()) << skipped.text();
        EXPECT_TRUE(skipped.skippedWithoutStream);
        EXPECT_EQ(skipped.kind, kind);
        EXPECT_EQ(skipped.text(), "skipped kick, no control stream\n");
    }
}

// The kicks of a submission are its driver command records, in order, each with its label; other
// records are passed over.
TEST(KickDecoder, ASubmissionsKicksAreItsDriverCommandRecords)
{
    Block stream(4096);
    stream.words(0, {0x40000000});  // a compute stream that ends at once
    std::vector<uint8_t> compute = kickRecord(kDockyardKickCompute, kDockyardComputeCommandSize, stream.gpu());
    std::memcpy(compute.data() + 8, "first", 6);
    std::vector<uint8_t> skipped = kickRecord(kDockyardKickRender, kDockyardRenderCommandSize, 0);
    put32(skipped.data() + 140, 1);
    std::memcpy(skipped.data() + 8, "second", 7);
    std::vector<uint8_t> drop(16, 0);
    put32(drop.data(), kDockyardRecordResourceGroupDrop);
    put32(drop.data() + 4, 16);

    DockyardSubmission submission;
    for (const std::vector<uint8_t>* r : {&compute, &drop, &skipped}) {
        submission.records.push_back({static_cast<uint32_t>(sysRecordGet(*r, DockyardRecordHeaderLayout::type).value_or(0)),
                                      static_cast<uint32_t>(r->size()), submission.stream.size()});
        submission.stream.insert(submission.stream.end(), r->begin(), r->end());
    }
    const std::vector<DockyardSubmittedKick> kicks = DockyardDecodeKicks(submission);
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(kicks[0].label, "first");
    EXPECT_EQ(kicks[0].recordOffset, 0u);
    EXPECT_TRUE(kicks[0].dump.ok()) << kicks[0].dump.text();
    EXPECT_EQ(kicks[0].dump.streamAddress, stream.gpu());
    EXPECT_NE(kicks[0].dump.find("cdm.end"), nullptr) << kicks[0].dump.text();
    EXPECT_EQ(kicks[1].label, "second");
    EXPECT_EQ(kicks[1].recordOffset, compute.size() + drop.size());
    EXPECT_TRUE(kicks[1].dump.skippedWithoutStream);
}

// A viewport block as the raster token emits it for one viewport: header with the region clip and
// viewport groups (count - 1 = 0), the scissor pair of (0, 64, 32, 33), the overlap flag and the transform
// of (0, 0, 1920, 1080, 0, 1); then a group whose length the decoder does not know.
TEST(KickDecoder, ViewportBlocksDecodeByViewportAndUnknownGroupsShowAsWords)
{
    FakeMemory m;
    m.words(0x10000, {0x00000A00, 0x20000, 0x00000300, 0x30000, 0x28000000});
    m.words(0x20000, {0x00003000, 0x80000001, 0x00010001, 1, 0x44700000, 0x44700000, 0x44070000, 0xC4070000, 0, 0x3F800000});
    m.words(0x30000, {0x00400020, 0x00200200, 0xAAAA});  // common control, then the USC option group
    const DockyardKickDump d = DockyardDecodeVDMStream(0x10000, m.translate());
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("ppp.regionClip", "enable"), 1u);
    EXPECT_EQ(d.field("ppp.regionClip", "x0Tile"), 0u);
    EXPECT_EQ(d.field("ppp.regionClip", "x1Tile"), 1u);
    EXPECT_EQ(d.field("ppp.regionClip", "y0Tile"), 1u);
    EXPECT_EQ(d.field("ppp.regionClip", "y1Tile"), 1u);
    EXPECT_EQ(d.field("ppp.viewportFlags", "overlapFlag"), 1u);
    EXPECT_EQ(d.field("ppp.viewport", "xOffset"), 0x44700000u);  // 960.0
    EXPECT_EQ(d.field("ppp.viewport", "negHalfHeight"), 0xC4070000u);  // -540.0
    EXPECT_EQ(d.field("ppp.viewport", "depthRange"), 0x3F800000u);  // 1.0
    EXPECT_EQ(d.field("ppp.frgCommonCtl", "TagsortFlushCtl"), 2u);
    ASSERT_NE(d.find("ppp.words"), nullptr);
    EXPECT_EQ(d.find("ppp.words")->words, std::vector<uint32_t>{0xAAAA});
    EXPECT_EQ(d.find("ppp.words")->gpuAddress, 0x30008u);
}

// Every fast-render command (kind 2) decodes with one description: the sub-record from 200 begins with
// the 3D part (the depth store address word at sub-record 0x140, the load flag at 0x384), and the
// render-target block, the counter samples and the closing flag byte follow at the blits' offsets
// (width at 0x430, sample buffer at 0x388, byte 0x48c).
TEST(KickDecoder, FastRenderCommandsDecodeWithOneDescription)
{
    std::vector<uint8_t> r = kickRecord(2, 1368, 0);
    put64(r.data() + 200 + 0x140, 0x123456780ull);
    put32(r.data() + 200 + 0x384, 2);
    put32(r.data() + 200 + 0x388, 0xFFFFFFFFu);
    put32(r.data() + 200 + 0x430, 64);
    r[200 + 0x48c] = 1;
    std::map<std::string, uint64_t> fields;
    for (const SysRecordFieldValue& f : sysRecordDecode(r, DockyardCommandRecordFields(r))) fields[f.name] = f.value;
    EXPECT_EQ(fields["fastZlsDepthStoreAddress"], 0x123456780ull);
    EXPECT_EQ(fields["fastZlsLoadFlag"], 2u);
    EXPECT_EQ(fields["blitSampleBufferID"], 0xFFFFFFFFu);
    EXPECT_EQ(fields["blitWidth"], 64u);
    EXPECT_EQ(fields["blitByte48c"], 1u);
    EXPECT_EQ(fields["kind"], 2u);
}

}  // namespace
